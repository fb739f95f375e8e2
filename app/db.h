// The one SQLite connection (app.sqlite), its schema and prepared statements with numbered
// parameters. The queries of each table live in app/store/.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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

using Json = nlohmann::json;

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
