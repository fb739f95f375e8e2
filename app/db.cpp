#include "app/db.h"

#include <chrono>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace qb {

const char* const SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS runs (
  id INTEGER PRIMARY KEY,
  strategy TEXT NOT NULL,
  dataset TEXT NOT NULL,
  tf TEXT NOT NULL,
  net_profit REAL,
  win_rate REAL,
  trades INTEGER,
  hash TEXT NOT NULL,
  saved INTEGER NOT NULL,
  req TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS opts (
  id INTEGER PRIMARY KEY,
  strategy TEXT NOT NULL,
  dataset TEXT NOT NULL,
  method TEXT NOT NULL,
  trials INTEGER NOT NULL,
  best REAL,
  hash TEXT NOT NULL,
  saved INTEGER NOT NULL,
  req TEXT NOT NULL,
  summary TEXT NOT NULL,
  matrix BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS chats (
  id INTEGER PRIMARY KEY,
  strategy TEXT NOT NULL,
  updated INTEGER NOT NULL,
  messages TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS glossary (
  term TEXT PRIMARY KEY COLLATE NOCASE,
  definition TEXT NOT NULL,
  call TEXT NOT NULL,
  source TEXT NOT NULL,
  date INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS prop_presets (
  id INTEGER PRIMARY KEY,
  json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS reports (
  id INTEGER PRIMARY KEY,
  title TEXT NOT NULL,
  query TEXT NOT NULL,
  result TEXT NOT NULL,
  saved INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS loops (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  status TEXT NOT NULL,
  attempts INTEGER NOT NULL,
  found INTEGER NOT NULL,
  wanted INTEGER NOT NULL,
  updated INTEGER NOT NULL,
  state TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS forward_runs (
  id INTEGER PRIMARY KEY,
  strategy TEXT NOT NULL,
  market TEXT NOT NULL,
  tf TEXT NOT NULL,
  started INTEGER NOT NULL,
  updated INTEGER NOT NULL,
  state TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS paper_accounts (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  capital REAL NOT NULL,
  created INTEGER NOT NULL
);
-- bar: Bar-Zeit (µs) der Freigabe; notice: bestätigte Fassung des Karten-Hinweises (0 = Kill-Switch); confirmed: Sekunden.
CREATE TABLE IF NOT EXISTS paper_journal (
  id INTEGER PRIMARY KEY,
  account INTEGER NOT NULL,
  market TEXT NOT NULL,
  bar INTEGER NOT NULL,
  intent TEXT NOT NULL,
  qty REAL NOT NULL,
  notice INTEGER NOT NULL,
  confirmed INTEGER NOT NULL,
  note TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS watches (
  id INTEGER PRIMARY KEY,
  def TEXT NOT NULL,
  active INTEGER NOT NULL,
  created INTEGER NOT NULL,
  fired INTEGER
);
)SQL";

int64_t unix_seconds_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s < 0 ? 0 : s;
}

// ---- Stmt ------------------------------------------------------------------------------------
Stmt::~Stmt() {
  if (s_) sqlite3_finalize(s_);
}

Stmt& Stmt::check(int rc) {
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Stmt& Stmt::bind(int idx, int64_t v) { return check(sqlite3_bind_int64(s_, idx, v)); }
Stmt& Stmt::bind(int idx, double v) {
  if (std::isnan(v)) return bind_null(idx);
  return check(sqlite3_bind_double(s_, idx, v));
}
Stmt& Stmt::bind(int idx, std::string_view v) {
  return check(sqlite3_bind_text64(s_, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Stmt& Stmt::bind_blob(int idx, const void* data, size_t n) {
  // An empty blob stays a blob, never NULL.
  static const char empty = 0;
  return check(sqlite3_bind_blob64(s_, idx, n ? data : &empty, n, SQLITE_TRANSIENT));
}
Stmt& Stmt::bind_null(int idx) { return check(sqlite3_bind_null(s_, idx)); }

Result<bool> Stmt::step() {
  if (bind_rc_ != SQLITE_OK) return err(sqlite3_errstr(bind_rc_));
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return err(db_->errmsg());
}

Result<int64_t> Stmt::run() {
  for (;;) {
    QB_TRY(more, step());
    if (!more) break;
  }
  return static_cast<int64_t>(sqlite3_changes64(db_->raw()));
}

namespace {
// What a column holds, as a message names it.
const char* held(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "eine Ganzzahl";
    case SQLITE_FLOAT: return "eine Kommazahl";
    case SQLITE_TEXT: return "einen Text";
    case SQLITE_BLOB: return "Binärdaten";
    default: return "nichts (NULL)";
  }
}
}  // namespace

Err Stmt::type_error(int col, const char* expected) const {
  const char* name = sqlite3_column_name(s_, col);
  return err(fmt::format("Datenbank: Spalte `{}` enthält {}, erwartet {}", name ? name : "",
                         held(sqlite3_column_type(s_, col)), expected));
}

bool Stmt::is_null(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }

Result<int64_t> Stmt::i64(int col) const {
  if (sqlite3_column_type(s_, col) != SQLITE_INTEGER) return type_error(col, "eine Ganzzahl");
  return static_cast<int64_t>(sqlite3_column_int64(s_, col));
}
Result<std::optional<int64_t>> Stmt::opt_i64(int col) const {
  if (is_null(col)) return std::optional<int64_t>{};
  QB_TRY(v, i64(col));
  return std::optional<int64_t>(v);
}
Result<double> Stmt::f64(int col) const {
  int t = sqlite3_column_type(s_, col);
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return type_error(col, "eine Zahl");
  return sqlite3_column_double(s_, col);
}
Result<std::optional<double>> Stmt::opt_f64(int col) const {
  if (is_null(col)) return std::optional<double>{};
  QB_TRY(v, f64(col));
  return std::optional<double>(v);
}
Result<std::string> Stmt::text(int col) const {
  if (sqlite3_column_type(s_, col) != SQLITE_TEXT) return type_error(col, "einen Text");
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, col)));
}
Result<std::vector<uint8_t>> Stmt::blob(int col) const {
  int t = sqlite3_column_type(s_, col);
  if (t != SQLITE_BLOB) return type_error(col, "Binärdaten");
  auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s_, col));
  int n = sqlite3_column_bytes(s_, col);
  return std::vector<uint8_t>(p, p + n);
}

// ---- Db --------------------------------------------------------------------------------------
Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    if (h_) sqlite3_close_v2(h_);
    h_ = o.h_;
    o.h_ = nullptr;
  }
  return *this;
}

Db::~Db() {
  if (h_) sqlite3_close_v2(h_);
}

std::string Db::errmsg() const { return h_ ? sqlite3_errmsg(h_) : "out of memory"; }
int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(h_); }

Result<Stmt> Db::prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(h_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) return err(errmsg());
  return Stmt(this, s);
}

Status Db::exec_batch(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(h_, sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string m = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return err(m);
  }
  return ok_status();
}

Result<Db> Db::open(const std::filesystem::path& file) {
  std::string path = file.string();
  if (path.find('\0') != std::string::npos) return err("path holds a NUL character");
  sqlite3* h = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &h,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                               SQLITE_OPEN_NOMUTEX,
                           nullptr);
  Db db(h);  // closes on every failure below
  if (rc != SQLITE_OK) return err(h ? sqlite3_errmsg(h) : sqlite3_errstr(rc));
  sqlite3_extended_result_codes(h, 1);
  if (sqlite3_busy_timeout(h, 5000) != SQLITE_OK) return err(db.errmsg());
  {
    QB_TRY(st, db.prepare("PRAGMA journal_mode=WAL"));
    QB_TRY(row, st.step());
    QB_TRY(mode, row ? st.text(0) : Result<std::string>(std::string()));
    if (mode != "wal") return err(fmt::format("journal mode stays {}", mode));
  }
  auto s = db.exec_batch(SCHEMA);
  if (!s) return std::move(s).take_error();
  return db;
}

}  // namespace qb
