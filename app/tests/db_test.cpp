// The database file, its schema and the stores' queries and row readers on a real SQLite file.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "app/db.h"
#include "app/paper.h"
#include "app/store/chat_store.h"
#include "app/store/forward_store.h"
#include "app/store/opt_store.h"
#include "app/store/paper_store.h"
#include "app/store/run_store.h"
#include "app/store/settings_store.h"
#include "app/store/watch_store.h"

namespace {

namespace fs = std::filesystem;
using qb::Db;
using qb::Json;

// Gives each test an empty database in its own directory. The process id and test name in the path
// keep tests that run at the same time apart.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qb_db_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto db = Db::open(dir_ / "app.sqlite");
    ASSERT_TRUE(db.ok()) << db.error();
    // Held in an optional so that a test can close the file with db_.reset() and open it again.
    db_.emplace(std::move(*db));
  }
  void TearDown() override {
    // The database is closed before its directory is removed.
    db_.reset();
    fs::remove_all(dir_);
  }
  // A failed ASSERT here returns from exec only; the calling test is marked as failed but goes on.
  void exec(const char* sql) { ASSERT_TRUE(db_->exec_batch(sql).ok()) << sql; }

  fs::path dir_;
  std::optional<Db> db_;
};

TEST_F(DbTest, SettingsUpsertAndAbsentKey) {
  ASSERT_TRUE(qb::put_setting(*db_, "model", "a").ok());
  ASSERT_TRUE(qb::put_setting(*db_, "model", "b").ok());
  auto v = qb::setting_value(*db_, "model");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, std::optional<std::string>("b"));
  auto none = qb::setting_value(*db_, "base");
  // An absent key is a success with an empty optional; an error is left for the database itself.
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // A value that looks like SQL stays a value.
  ASSERT_TRUE(qb::put_setting(*db_, "x'); DROP TABLE settings; --", "v").ok());
  EXPECT_TRUE(qb::setting_value(*db_, "model").ok());
}

TEST_F(DbTest, GlossaryTermsIgnoreCase) {
  // 'ATR' meets the stored 'atr' and updates its definition while the first spelling stays. The
  // list is also sorted without regard to case: ADX, atr, Bollinger; by bytes, atr would come
  // last.
  exec("INSERT INTO glossary VALUES ('atr', 'd1', 'c', 's', 0);"
       "INSERT INTO glossary VALUES ('Bollinger', 'd2', 'c', 's', 0);"
       "INSERT INTO glossary VALUES ('ADX', 'd3', 'c', 's', 0);"
       "INSERT INTO glossary VALUES ('ATR', 'd4', 'c', 's', 0) ON CONFLICT(term) DO UPDATE SET "
       "definition = excluded.definition;");
  auto g = qb::load_glossary(*db_);
  ASSERT_TRUE(g.ok()) << g.error();
  ASSERT_EQ(g->size(), 3u);
  EXPECT_EQ((*g)[0].term, "ADX");
  EXPECT_EQ((*g)[1].term, "atr");
  EXPECT_EQ((*g)[1].definition, "d4");
  EXPECT_EQ((*g)[2].term, "Bollinger");
}

TEST_F(DbTest, ReopenKeepsRowsAndTables) {
  exec("INSERT INTO settings VALUES ('k', 'v')");
  // Closes the file first, so the row is read back from disk through a new connection.
  db_.reset();
  auto db = Db::open(dir_ / "app.sqlite");
  ASSERT_TRUE(db.ok());
  auto v = qb::setting_value(*db, "k");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(**v, "v");
}

TEST_F(DbTest, MissingTableIsAddedOnOpen) {
  // Stands for a file that lacks a table: opening it must create the table, not just work on a new
  // file.
  exec("DROP TABLE watches");
  db_.reset();
  auto db = Db::open(dir_ / "app.sqlite");
  ASSERT_TRUE(db.ok());
  EXPECT_TRUE(qb::list_watch_rows(*db).ok());
}

TEST_F(DbTest, RunRowsWithMissingNumbers) {
  auto st = db_->prepare(
      "INSERT INTO runs(strategy, dataset, tf, net_profit, win_rate, trades, hash, saved, req) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  ASSERT_TRUE(st.ok());
  // NaN has no SQL value and ends up as NULL, which the row reader turns into a JSON null for
  // netProfit.
  st->bind(1, "ema").bind(2, "BTC").bind(3, "1h").bind(4, std::nan("")).bind(5, 0.5).bind(6, 3);
  st->bind(7, "00ff").bind(8, 10).bind(9, "{}");
  ASSERT_TRUE(st->run().ok());
  auto rows = qb::list_run_rows(*db_);
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE((*rows)[0]["netProfit"].is_null());
  EXPECT_EQ((*rows)[0]["winRate"], 0.5);
  EXPECT_EQ((*rows)[0].dump(),
            R"({"dataset":"BTC","hash":"00ff","id":1,"netProfit":null,"saved":10,"strategy":"ema","tf":"1h","trades":3,"winRate":0.5})");
  // NULL is accepted for the decimal net_profit but not for the integer trades. There the whole
  // list fails, with an error that names the column.
  exec("UPDATE runs SET trades = NULL");
  auto bad = qb::list_run_rows(*db_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Datenbank: Spalte `trades` enthält nichts (NULL), erwartet eine Ganzzahl");
}

TEST_F(DbTest, ForwardRowsDropReqAndTakeColumns) {
  exec(R"(INSERT INTO forward_runs VALUES (5, 's', 'm', '1m', 1, 2, '{"req":{"a":1},"status":"x","id":9}');
          INSERT INTO forward_runs VALUES (6, 's', 'm', '1m', 1, 2, 'not json');)");
  auto rows = qb::list_forward_rows(*db_);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  // The newest id comes first. Its state text is no JSON, so the row is made of the columns alone
  // instead of failing the list.
  EXPECT_EQ((*rows)[0], (Json{{"id", 6}, {"strategy", "s"}, {"market", "m"}, {"tf", "1m"}, {"started", 1}, {"updated", 2}}));
  EXPECT_EQ((*rows)[1]["status"], "x");
  // The JSON says 9, the column 5: the column wins.
  EXPECT_EQ((*rows)[1]["id"], 5);
  EXPECT_FALSE((*rows)[1].contains("req"));
}

TEST_F(DbTest, JournalRowsAndIntents) {
  // One transaction for the 250 inserts saves a commit for each row.
  exec("BEGIN");
  for (int i = 0; i < 250; ++i) {
    auto st = db_->prepare(
        "INSERT INTO paper_journal(account, market, bar, intent, qty, notice, confirmed, note) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    ASSERT_TRUE(st.ok());
    st->bind(1, 1).bind(2, "BTC").bind(3, int64_t{i}).bind(4, R"({"action":2,"otype":-1,"price":"1","sl":1.5})");
    st->bind(5, 1.0).bind(6, 1).bind(7, 0).bind(8, "");
    ASSERT_TRUE(st->run().ok());
  }
  exec("COMMIT");
  auto list = qb::journal_page(*db_, 1);
  ASSERT_TRUE(list.ok());
  // A page holds the 200 newest rows, newest first: bars 249 down to 50.
  ASSERT_EQ(list->size(), 200u);
  EXPECT_EQ(list->front()["bar"], 249);
  auto intents = qb::load_journal_intents(*db_, 1);
  ASSERT_TRUE(intents.ok());
  auto& in = intents->front();
  EXPECT_EQ(in.action, 2u);
  // Fields of the wrong kind do not fail the row: otype -1 becomes 0, and the price given as a
  // string becomes NaN, as does the missing tp.
  EXPECT_EQ(in.otype, 0u);
  EXPECT_TRUE(std::isnan(in.price));
  EXPECT_EQ(in.sl, 1.5);
  EXPECT_TRUE(std::isnan(in.tp));
}

TEST_F(DbTest, WatchAndReportRowsToleratedBadJson) {
  exec(R"(INSERT INTO watches VALUES (1, '{"a":1}', 1, 5, NULL);
          INSERT INTO watches VALUES (2, 'oops', 0, 6, 7);
          INSERT INTO reports VALUES (1, 't', '{"q":1}', '[', 3);)");
  auto w = qb::list_watch_rows(*db_);
  ASSERT_TRUE(w.ok());
  // A definition that cannot be parsed becomes null and the row stays in the list, so a single bad
  // row does not hide the others.
  EXPECT_EQ((*w)[0], (Json{{"id", 2}, {"def", nullptr}, {"active", false}, {"created", 6}, {"fired", 7}}));
  EXPECT_EQ((*w)[1], (Json{{"id", 1}, {"def", {{"a", 1}}}, {"active", true}, {"created", 5}, {"fired", nullptr}}));
  auto r = qb::list_reports(*db_);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE((*r)[0]["result"].is_null());
  EXPECT_EQ((*r)[0]["query"], (Json{{"q", 1}}));
}

TEST_F(DbTest, OptRowStoresNanAsNullAndEmptyMatrixAsBlob) {
  qb::OptRowValues v{"ema", "BTC", "tpe", 10, std::nan(""), "ab", "{}", "{}", {}};
  auto id = qb::insert_opt_row(*db_, v);
  ASSERT_TRUE(id.ok()) << id.error();
  // typeof and length tell an empty blob from NULL, for which length would be NULL too.
  auto st = db_->prepare("SELECT best IS NULL, typeof(matrix), length(matrix) FROM opts WHERE id = ?1");
  st->bind(1, *id);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->i64(0), 1);
  EXPECT_EQ(*st->text(1), "blob");
  EXPECT_EQ(*st->i64(2), 0);
}

// Journal intents were written by hand with nlohmann's number text (1e-05, 1e-08, 1e+15) before
// they went through the one JSON writer (0.00001, 1e-8, 1000000000000000.0): rows of both kinds
// must read back to the same order.
TEST_F(DbTest, JournalIntentTextsOfBothWritersReadBackAlike) {
  // One order with the two texts that stand for it; NaN in a number means null in the text.
  struct Case {
    double price, sl, tp;
    const char* earlier;  // the text the hand-made writer stored
    const char* now;
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {96, nan, nan, R"({"action":1,"otype":1,"price":96.0,"sl":null,"tp":null})",
       R"({"action":1,"otype":1,"price":96.0,"sl":null,"tp":null})"},
      {1e-5, 1e-8, 0.1, R"({"action":1,"otype":1,"price":1e-05,"sl":1e-08,"tp":0.1})",
       R"({"action":1,"otype":1,"price":0.00001,"sl":1e-8,"tp":0.1})"},
      {1e15, 1.5e-7, 1e16, R"({"action":1,"otype":1,"price":1e+15,"sl":1.5e-07,"tp":1e+16})",
       R"({"action":1,"otype":1,"price":1000000000000000.0,"sl":1.5e-7,"tp":1e+16})"},
  };
  for (const Case& c : cases) {
    qb::Order o;
    o.action = 1;
    o.otype = 1;
    o.price = c.price;
    o.sl = c.sl;
    o.tp = c.tp;
    // Pins the exact text: 1e15 is written out in full, while 1e16 and 1e-8 keep the exponent.
    EXPECT_EQ(qb::journal_intent_text(o), c.now);
    // Two rows per order, earlier text first; the loop further down relies on this sequence.
    for (const char* text : {c.earlier, c.now})
      ASSERT_TRUE(qb::insert_journal_row(*db_, {1, "BTC", 0, text, 1.0, 1, 0, ""}).ok());
  }
  auto rows = qb::load_journal_intents(*db_, 1);
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->size(), 2 * std::size(cases));
  // NaN is unequal to itself, so two missing prices need their own test to count as equal.
  auto same = [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
  for (size_t i = 0; i < rows->size(); ++i) {
    // Rows 0 and 1 belong to case 0, rows 2 and 3 to case 1, rows 4 and 5 to case 2.
    const Case& c = cases[i / 2];
    const qb::JournalIntent& r = (*rows)[i];
    EXPECT_EQ(r.action, 1u);
    EXPECT_EQ(r.otype, 1u);
    EXPECT_TRUE(same(r.price, c.price) && same(r.sl, c.sl) && same(r.tp, c.tp)) << i;
  }
}

}  // namespace
