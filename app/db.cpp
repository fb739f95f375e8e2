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

// ---- Shared queries --------------------------------------------------------------------------
Status put_setting(Db& db, std::string_view key, std::string_view value) {
  QB_TRY(st, db.prepare(
                 "INSERT INTO settings(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET "
                 "value = ?2"));
  st.bind(1, key).bind(2, value);
  QB_TRY(n, st.run());
  (void)n;
  return ok_status();
}

Result<std::optional<std::string>> setting_value(Db& db, std::string_view key) {
  QB_TRY(st, db.prepare("SELECT value FROM settings WHERE key = ?1"));
  st.bind(1, key);
  QB_TRY(row, st.step());
  if (!row) return std::optional<std::string>{};
  QB_TRY(v, st.text(0));
  return std::optional<std::string>(std::move(v));
}

const char* const GLOSSARY_SQL = "SELECT term, definition, call, source FROM glossary ORDER BY term";

Result<std::vector<GlossaryEntry>> load_glossary(Db& db) {
  QB_TRY(st, db.prepare(GLOSSARY_SQL));
  return collect_rows<GlossaryEntry>(st, glossary_row);
}

Result<int64_t> insert_opt_row(Db& db, const OptRowValues& v) {
  QB_TRY(st, db.prepare("INSERT INTO opts(strategy, dataset, method, trials, best, hash, saved, "
                        "req, summary, matrix)\n         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
                        "?9, ?10)"));
  st.bind(1, v.strategy).bind(2, v.dataset).bind(3, v.method).bind(4, v.trials).bind(5, v.best);
  st.bind(6, v.hash).bind(7, unix_seconds_now()).bind(8, v.req).bind(9, v.summary);
  st.bind_blob(10, v.matrix.data(), v.matrix.size());
  QB_TRY(n, st.run());
  (void)n;
  return db.last_insert_rowid();
}

// ---- Row readers -----------------------------------------------------------------------------
const char* const RUN_LIST_SQL =
    "SELECT id, strategy, dataset, tf, net_profit, win_rate, trades, hash, saved FROM runs ORDER "
    "BY strategy, saved DESC, id DESC";
const char* const OPT_LIST_SQL =
    "SELECT id, strategy, dataset, method, trials, best, hash, saved FROM opts ORDER BY strategy, "
    "saved DESC, id DESC";
const char* const LOOP_LIST_SQL =
    "SELECT id, name, status, attempts, found, wanted, updated FROM loops ORDER BY updated DESC, "
    "id DESC";
const char* const REPORT_LIST_SQL =
    "SELECT id, title, query, result, saved FROM reports ORDER BY saved DESC, id DESC";
const char* const WATCH_LIST_SQL =
    "SELECT id, def, active, created, fired FROM watches ORDER BY id DESC";
const char* const FORWARD_LIST_SQL =
    "SELECT id, strategy, market, tf, started, updated, state FROM forward_runs ORDER BY id DESC";
const char* const JOURNAL_LIST_SQL =
    "SELECT market, bar, intent, qty, notice, confirmed, note FROM paper_journal WHERE account = "
    "?1 ORDER BY id DESC LIMIT 200";
const char* const JOURNAL_INTENT_SQL =
    "SELECT market, bar, intent, qty FROM paper_journal WHERE account = ?1 ORDER BY id";
const char* const PAPER_ACCOUNT_SQL = "SELECT id, name, capital FROM paper_accounts ORDER BY id";
const char* const ACTIVE_WATCHES_SQL = "SELECT id, def FROM watches WHERE active = 1";
const char* const PROP_PRESETS_SQL = "SELECT id, json FROM prop_presets ORDER BY id";

namespace {

Json opt_number(const std::optional<double>& v) {
  if (v && std::isfinite(*v)) return *v;
  return nullptr;
}

Json parsed_or_null(const std::string& text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return nullptr;
  return j;
}

}  // namespace

Result<Json> run_list_rows(const Stmt& st) {
  QB_TRY(id, st.i64(0));
  QB_TRY(strategy, st.text(1));
  QB_TRY(dataset, st.text(2));
  QB_TRY(tf, st.text(3));
  QB_TRY(net, st.opt_f64(4));
  QB_TRY(win, st.opt_f64(5));
  QB_TRY(trades, st.i64(6));
  QB_TRY(hash, st.text(7));
  QB_TRY(saved, st.i64(8));
  Json o = Json::object();
  o["id"] = id;
  o["strategy"] = strategy;
  o["dataset"] = dataset;
  o["tf"] = tf;
  o["netProfit"] = opt_number(net);
  o["winRate"] = opt_number(win);
  o["trades"] = trades;
  o["hash"] = hash;
  o["saved"] = saved;
  return o;
}

Result<Json> opt_list_rows(const Stmt& st) {
  QB_TRY(id, st.i64(0));
  QB_TRY(strategy, st.text(1));
  QB_TRY(dataset, st.text(2));
  QB_TRY(method, st.text(3));
  QB_TRY(trials, st.i64(4));
  QB_TRY(best, st.opt_f64(5));
  QB_TRY(hash, st.text(6));
  QB_TRY(saved, st.i64(7));
  Json o = Json::object();
  o["id"] = id;
  o["strategy"] = strategy;
  o["dataset"] = dataset;
  o["method"] = method;
  o["trials"] = trials;
  o["best"] = opt_number(best);
  o["hash"] = hash;
  o["saved"] = saved;
  return o;
}

Result<Json> loop_list_rows(const Stmt& st) {
  QB_TRY(id, st.i64(0));
  QB_TRY(name, st.text(1));
  QB_TRY(status, st.text(2));
  QB_TRY(attempts, st.i64(3));
  QB_TRY(found, st.i64(4));
  QB_TRY(wanted, st.i64(5));
  QB_TRY(updated, st.i64(6));
  Json o = Json::object();
  o["id"] = id;
  o["name"] = name;
  o["status"] = status;
  o["attempts"] = attempts;
  o["found"] = found;
  o["wanted"] = wanted;
  o["updated"] = updated;
  return o;
}

Result<Json> report_list_rows(const Stmt& st) {
  QB_TRY(id, st.i64(0));
  QB_TRY(title, st.text(1));
  QB_TRY(query, st.text(2));
  QB_TRY(result, st.text(3));
  QB_TRY(saved, st.i64(4));
  Json o = Json::object();
  o["id"] = id;
  o["title"] = title;
  o["query"] = parsed_or_null(query);
  o["result"] = parsed_or_null(result);
  o["saved"] = saved;
  return o;
}

Result<Json> watch_list_rows(const Stmt& st) {
  QB_TRY(id, st.i64(0));
  QB_TRY(def, st.text(1));
  QB_TRY(active, st.i64(2));
  QB_TRY(created, st.i64(3));
  QB_TRY(fired, st.opt_i64(4));
  Json o = Json::object();
  o["id"] = id;
  o["def"] = parsed_or_null(def);
  o["active"] = active != 0;
  o["created"] = created;
  o["fired"] = fired ? Json(*fired) : Json(nullptr);
  return o;
}

Result<Json> forward_list_rows(const Stmt& st) {
  QB_TRY(id, st.i64(0));
  QB_TRY(strategy, st.text(1));
  QB_TRY(market, st.text(2));
  QB_TRY(tf, st.text(3));
  QB_TRY(started, st.i64(4));
  QB_TRY(updated, st.i64(5));
  QB_TRY(state, st.text(6));
  Json o = Json::parse(state, nullptr, false);
  if (o.is_discarded() || !o.is_object()) o = Json::object();
  o.erase("req");
  o["id"] = id;
  o["strategy"] = strategy;
  o["market"] = market;
  o["tf"] = tf;
  o["started"] = started;
  o["updated"] = updated;
  return o;
}

Result<Json> journal_list_rows(const Stmt& st) {
  QB_TRY(market, st.text(0));
  QB_TRY(bar, st.i64(1));
  QB_TRY(intent, st.text(2));
  QB_TRY(qty, st.f64(3));
  QB_TRY(notice, st.i64(4));
  QB_TRY(confirmed, st.i64(5));
  QB_TRY(note, st.text(6));
  Json o = Json::object();
  o["market"] = market;
  o["bar"] = bar;
  o["intent"] = parsed_or_null(intent);
  o["qty"] = opt_number(qty);
  o["notice"] = notice;
  o["confirmed"] = confirmed;
  o["note"] = note;
  return o;
}

Result<JournalIntent> journal_intent_rows(const Stmt& st) {
  JournalIntent r;
  QB_TRY(market, st.text(0));
  QB_TRY(bar, st.i64(1));
  QB_TRY(intent, st.text(2));
  QB_TRY(qty, st.f64(3));
  r.market = std::move(market);
  r.bar = bar;
  r.qty = qty;
  Json j = Json::parse(intent, nullptr, false);
  if (j.is_discarded() || !j.is_object()) j = Json::object();
  auto low32 = [&](const char* k) -> uint32_t {
    auto it = j.find(k);
    if (it == j.end()) return 0;
    if (it->is_number_unsigned()) return static_cast<uint32_t>(it->get<uint64_t>());
    return 0;  // negative, fractional or not a number
  };
  auto num = [&](const char* k) -> double {
    auto it = j.find(k);
    if (it == j.end() || !it->is_number()) return std::nan("");
    return it->get<double>();
  };
  r.action = low32("action");
  r.otype = low32("otype");
  r.price = num("price");
  r.sl = num("sl");
  r.tp = num("tp");
  return r;
}

Result<AccountRow> paper_account_rows(const Stmt& st) {
  QB_TRY(id, st.i64(0));
  QB_TRY(name, st.text(1));
  QB_TRY(capital, st.f64(2));
  return AccountRow{id, std::move(name), capital};
}

Result<IdTextRow> id_text_rows(const Stmt& st) {
  QB_TRY(id, st.i64(0));
  QB_TRY(text, st.text(1));
  return IdTextRow{id, std::move(text)};
}

Result<GlossaryEntry> glossary_row(const Stmt& st) {
  QB_TRY(term, st.text(0));
  QB_TRY(definition, st.text(1));
  QB_TRY(call, st.text(2));
  QB_TRY(source, st.text(3));
  return GlossaryEntry{std::move(term), std::move(definition), std::move(call), std::move(source)};
}

}  // namespace qb
