// The one SQLite connection (app.sqlite), its schema, prepared statements with numbered
// parameters, and the shared queries and row readers used by several commands.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/glossary.h"
#include "common/result.h"

namespace qb {

class Db;

// One prepared statement. Values are bound to ?1, ?2, … only; nothing is pasted into SQL.
class Stmt {
 public:
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(o.s_) { o.s_ = nullptr; }
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();

  Stmt& bind(int idx, int64_t v);
  Stmt& bind(int idx, int v) { return bind(idx, static_cast<int64_t>(v)); }
  Stmt& bind(int idx, double v);  // NaN is stored as NULL by the database
  Stmt& bind(int idx, std::string_view v);
  Stmt& bind(int idx, const char* v) { return bind(idx, std::string_view(v)); }
  Stmt& bind(int idx, const std::string& v) { return bind(idx, std::string_view(v)); }
  Stmt& bind_blob(int idx, const void* data, size_t n);
  Stmt& bind_null(int idx);
  template <class T>
  Stmt& bind(int idx, const std::optional<T>& v) {
    return v ? bind(idx, *v) : bind_null(idx);
  }

  // true: a row is ready; false: done.
  Result<bool> step();
  // Runs to completion; the number of changed rows.
  Result<int64_t> run();

  // Typed reads of the current row; a column of another storage type is a row failure.
  Result<int64_t> i64(int col) const;
  Result<std::optional<int64_t>> opt_i64(int col) const;
  Result<double> f64(int col) const;  // INTEGER reads as a number too
  Result<std::optional<double>> opt_f64(int col) const;
  Result<std::string> text(int col) const;
  Result<std::vector<uint8_t>> blob(int col) const;
  bool is_null(int col) const;

 private:
  friend class Db;
  Stmt(Db* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  Err type_error(int col, const char* expected) const;
  Stmt& check(int rc);
  Db* db_;
  sqlite3_stmt* s_;
  int bind_rc_ = SQLITE_OK;
};

class Db {
 public:
  // Opens or creates the file, extended result codes, busy timeout 5000 ms, WAL, schema.
  static Result<Db> open(const std::filesystem::path& file);
  Db(Db&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  Db& operator=(Db&& o) noexcept;
  ~Db();

  Result<Stmt> prepare(std::string_view sql);
  Status exec_batch(const char* sql);
  int64_t last_insert_rowid() const;
  std::string errmsg() const;
  sqlite3* raw() const { return h_; }

 private:
  explicit Db(sqlite3* h) : h_(h) {}
  sqlite3* h_;
};

// The twelve tables, one batch of CREATE TABLE IF NOT EXISTS.
extern const char* const SCHEMA;

// Collects the rows of a prepared select through a row reader; the first row failure fails all.
template <class T, class F>
Result<std::vector<T>> collect_rows(Stmt& st, F&& reader) {
  std::vector<T> out;
  for (;;) {
    auto more = st.step();
    if (!more) return std::move(more).take_error();
    if (!*more) return out;
    Result<T> row = reader(st);
    if (!row) return std::move(row).take_error();
    out.push_back(std::move(*row));
  }
}

// Unix seconds now; 0 before 1970.
int64_t unix_seconds_now();

// ---- Shared queries --------------------------------------------------------------------------
Status put_setting(Db& db, std::string_view key, std::string_view value);
Result<std::optional<std::string>> setting_value(Db& db, std::string_view key);

Result<std::vector<GlossaryEntry>> load_glossary(Db& db);

struct OptRowValues {
  std::string strategy, dataset, method;
  int64_t trials = 0;
  double best = 0;  // NaN stored as NULL
  std::string hash;
  std::string req, summary;  // JSON texts
  std::vector<uint8_t> matrix;
};
Result<int64_t> insert_opt_row(Db& db, const OptRowValues& v);

struct JournalIntent {
  std::string market;
  int64_t bar = 0;
  uint32_t action = 0, otype = 0;
  double price = 0, sl = 0, tp = 0;
  double qty = 0;
};

struct AccountRow {
  int64_t id = 0;
  std::string name;
  double capital = 0;
};

struct IdTextRow {
  int64_t id = 0;
  std::string text;
};

// ---- Row readers: each reads the columns of its select by position -------------------------
using Json = nlohmann::json;
extern const char* const RUN_LIST_SQL;
extern const char* const OPT_LIST_SQL;
extern const char* const LOOP_LIST_SQL;
extern const char* const REPORT_LIST_SQL;
extern const char* const WATCH_LIST_SQL;
extern const char* const FORWARD_LIST_SQL;
extern const char* const JOURNAL_LIST_SQL;    // ?1 = account
extern const char* const JOURNAL_INTENT_SQL;  // ?1 = account
extern const char* const PAPER_ACCOUNT_SQL;
extern const char* const ACTIVE_WATCHES_SQL;
extern const char* const PROP_PRESETS_SQL;
extern const char* const GLOSSARY_SQL;

Result<Json> run_list_rows(const Stmt& st);
Result<Json> opt_list_rows(const Stmt& st);
Result<Json> loop_list_rows(const Stmt& st);
Result<Json> report_list_rows(const Stmt& st);
Result<Json> watch_list_rows(const Stmt& st);
Result<Json> forward_list_rows(const Stmt& st);
Result<Json> journal_list_rows(const Stmt& st);
Result<JournalIntent> journal_intent_rows(const Stmt& st);
Result<AccountRow> paper_account_rows(const Stmt& st);
Result<IdTextRow> id_text_rows(const Stmt& st);
Result<GlossaryEntry> glossary_row(const Stmt& st);

// Runs `sql` (with no parameters) and collects JSON rows into an array.
template <class F>
Result<Json> json_list(Db& db, const char* sql, F&& reader) {
  QB_TRY(st, db.prepare(sql));
  QB_TRY(rows, collect_rows<Json>(st, reader));
  Json arr = Json::array();
  for (auto& r : rows) arr.push_back(std::move(r));
  return arr;
}

}  // namespace qb
