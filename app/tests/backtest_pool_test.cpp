// Batches of windows on the worker pool against one window at a time, and the current run.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "analysis/windows.h"
#include "app/dispatch.h"
#include "app/drawings.h"
#include "app/run_state.h"
#include "data/kzb.h"
#include "engine/report.h"
#include "runner/pool.h"
#include "runner/tests/toolchain_fixture.h"
#include "sdk/sdk_text.h"

namespace {

using namespace qb;
namespace fs = std::filesystem;

// One-minute bars of a wave; with tf 1h and the magnifier the runs carry base bars.
void write_minutes(const fs::path& folder, size_t n) {
  fs::create_directories(folder);
  Bars bars;
  for (size_t i = 0; i < n; ++i) {
    double x = static_cast<double>(i);
    // A slow swing of 8 around 100, about 4400 minutes long, with a small ripple of about 82
    // minutes on top.
    double p = 100 + 8 * std::sin(x / 700.0) + 0.4 * std::sin(x / 13.0);
    // Times are in microseconds: the first bar opens at 2024-01-01 00:00 UTC and each next one
    // 60,000,000 later.
    push_bar(bars, 1704067200000000LL + static_cast<int64_t>(i) * 60000000LL, p, p + 0.3, p - 0.3, p + 0.05, 1);
  }
  const std::string bytes = encode_bar_file(bars)->bytes;
  std::ofstream(folder / "2024.kzb", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Gives each test an app of its own over a temporary data folder holding the same generated bars.
class BacktestPool : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = qb::testing::temp_dir("backtest-pool");
    // 60 * 24 * 20 makes 28,800 minute bars, which is 480 hourly bars over 20 days. The tests
    // below rely on these counts.
    write_minutes(root_ / "data" / "csv" / "WAVE" / "1m", 60 * 24 * 20);
    cargo_.emplace("CARGO_HOME", qb::testing::real_cargo_home().string());
    // The variables must be set before setup_app so that the app starts with the temporary data
    // folder.
    data_.emplace("QUAMBRI_DATA", (root_ / "data").string());
    auto a = setup_app("com.quambrixel.test");
    ASSERT_TRUE(a.ok()) << a.error();
    app_ = std::move(*a);
  }
  RunReq request(bool magnifier) {
    RunReq r;
    r.name = "ema_cross.rs";
    r.src = std::string(strategy_templates()[0].source);
    r.dataset = "csv/WAVE/1m";
    r.tf = "1h";
    r.roll = "utc";
    r.props.magnifier = magnifier;
    r.props.commission = "none";
    return r;
  }
  fs::path root_;
  // Declared before app_, so the app is destroyed first, while both variables are still set.
  std::optional<qb::testing::EnvVar> cargo_, data_;
  std::unique_ptr<App> app_;
};

TEST_F(BacktestPool, BatchEqualsOneWindowAtATime) {
  // The error before any run is checked first, because the loop below leaves a current run behind.
  EXPECT_EQ(current_run(*app_).error(), "noch kein Run");
  for (bool magnifier : {false, true}) {
    auto s = backtest_and_report(*app_, request(magnifier), nullptr, 0);
    ASSERT_TRUE(s.ok()) << s.error();
    auto run = current_run(*app_);
    ASSERT_TRUE(run.ok());
    const LoadedBars& lb = (*run)->loaded();
    ASSERT_EQ(lb.base.has_value(), magnifier);
    EXPECT_EQ((*s)["diag"]["magnified"].is_null(), !magnifier);
    const uint64_t n = lb.bars.t.size();
    // 28,800 minutes divided by 60.
    ASSERT_EQ(n, 480u);
    // Half-open ranges of bar indexes: the whole run, its two halves, overlapping pieces, uneven
    // starts and one that drops a bar at each end. {100, 300} therefore covers 200 bars.
    std::vector<BarWindow> windows = {{0, n}, {0, n / 2}, {n / 2, n}, {100, 300}, {7, 400}, {240, 480}, {1, 479}};
    auto batch = run_windows_parallel(*app_->wasm_runtime, (*run)->req, lb, windows);
    ASSERT_TRUE(batch.ok()) << batch.error();
    ASSERT_EQ(batch->size(), windows.size());
    // Window 0 spans the whole data, so it must repeat the hash of the full run.
    EXPECT_EQ(hash_text((*batch)[0].hash), (*s)["hash"]);
    EXPECT_TRUE((*batch)[0].trades.empty());  // collect off
    for (size_t k = 0; k < windows.size(); ++k) {
      // The same window as a batch of one: state carried over from a neighbour in the large batch
      // would show as a different hash.
      auto one = run_windows_parallel(*app_->wasm_runtime, (*run)->req, lb, std::span(&windows[k], 1));
      ASSERT_TRUE(one.ok()) << one.error();
      EXPECT_EQ((*one)[0].hash, (*batch)[k].hash) << k;
      EXPECT_EQ((*one)[0].bars, windows[k].second - windows[k].first);
    }
    // The two halves must differ; otherwise the equal hashes above could come from a hash that
    // ignores the window.
    EXPECT_NE((*batch)[1].hash, (*batch)[2].hash);
  }
  auto run = current_run(*app_);
  auto empty = run_windows_parallel(*app_->wasm_runtime, (*run)->req, (*run)->loaded(), {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  RunReq broken = (*run)->req;
  broken.src = "fn broken( {}";
  // The source has to be built even though no window is asked for, so the error still appears. It
  // names the strategy because the copied request keeps its name.
  auto bad = run_windows_parallel(*app_->wasm_runtime, broken, (*run)->loaded(), {});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("ema_cross.rs"), std::string::npos);
  // A period without bars is refused and leaves the current run alone.
  RunReq none = request(false);
  // The generated bars end on 2024-01-20, so this start leaves nothing to run.
  none.from = "2030-01-01";
  auto r = backtest_and_report(*app_, none, nullptr, 0);
  EXPECT_FALSE(r.ok());
  // Compares the pointers: the very same run object must still be current, not an equal copy.
  EXPECT_EQ(current_run(*app_).value().get(), run->get());
}

// The window analyses draw from the run hash and put results in window order, so the worker
// count never changes a byte of the reply.
TEST_F(BacktestPool, WindowAnalysesSameBytesForAnyWorkerCount) {
  for (bool magnifier : {false, true}) {
    ASSERT_TRUE(backtest_and_report(*app_, request(magnifier), nullptr, 0).ok());
    auto run = current_run(*app_);
    const RunState& rs = **run;
    std::string first_w, first_cv;
    // One worker runs first and sets the reference texts. 3 splits the work unevenly, and 16 is
    // more than the 5 folds can use.
    for (size_t workers : {1, 3, 16}) {
      auto w = mc_windows_json(*app_->wasm_runtime, rs.req, rs.loaded(), rs.result.hash, 40, 3, workers);
      ASSERT_TRUE(w.ok()) << w.error();
      auto cv = purged_cv_json(*app_->wasm_runtime, rs.req, rs.loaded(), workers);
      ASSERT_TRUE(cv.ok()) << cv.error();
      if (first_w.empty()) {
        first_w = w->dump();
        first_cv = cv->dump();
        ASSERT_EQ((*w)["windows"].size(), 40u);
        ASSERT_EQ((*cv)["folds"].size(), 5u);
        // Three trading days of hourly bars span 71 hours from the first to the last open.
        for (const Json& win : (*w)["windows"]) EXPECT_EQ(win["to"].get<int64_t>() - win["from"].get<int64_t>(), 71 * 3600);
      } else {
        EXPECT_EQ(w->dump(), first_w) << workers;
        EXPECT_EQ(cv->dump(), first_cv) << workers;
      }
    }
    // A window's figures are those of the same window run on its own.
    auto sections = purged_sections(rs.loaded().bars.t.size());
    // Section 2 alone must give the same figures as fold 2 of the analysis.
    auto one = run_windows_parallel(*app_->wasm_runtime, rs.req, rs.loaded(), std::span(&(*sections)[2], 1));
    ASSERT_TRUE(one.ok());
    Json cv = Json::parse(first_cv);
    EXPECT_EQ(cv["folds"][2]["net"].get<double>(), (*one)[0].metrics[0]);
    EXPECT_EQ(cv["folds"][2]["trades"].get<double>(), (*one)[0].metrics[26]);
  }
}

// A detector strategy on the chart: its series rows, its shapes and the assistant's drawings.
TEST_F(BacktestPool, DetectorSeriesShapesAndAiDrawings) {
  Registry reg;
  register_commands(reg);
  // Calls a command through the registry by name.
  auto call = [&](const std::string& cmd, Json args = Json::object()) {
    Args a(cmd, std::move(args));
    return reg.find(cmd)->body(*app_, a);
  };
  RunReq r = request(false);
  r.name = "prev_day_breakout.rs";
  for (const StrategyTemplate& t : strategy_templates())
    if (t.file == std::string_view("prev_day_breakout.rs")) r.src = std::string(t.source);
  ASSERT_FALSE(r.src.empty());
  auto s = backtest_and_report(*app_, r, nullptr, 0);
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_EQ((*s)["inds"].size(), 4u);
  EXPECT_EQ((*s)["inds"][0].dump(), R"j({"label":"PREV_DAY() high","pane":0,"step":true})j");
  auto ind = call("indicators", {{"start", 470u}, {"count", 5000u}});
  ASSERT_TRUE(ind.ok()) << ind.error();
  // The request asks for 5000 bars from 470, but only 480 exist: 10 bars remain for each of the 4
  // series, so 40 numbers come back.
  ASSERT_EQ(ind->floats->size(), 4u * 10);
  auto run = current_run(*app_).value();
  const std::vector<int64_t>& t = run->loaded().bars.t;

  // The start lies one microsecond after bar 5 opens and must still map to bar 5, as the expected
  // "from" shows.
  app_->drawings->list.lock()->push_back({"csv/WAVE/1m", "g", "Zone", t[5] + 1, t[20], 101, 99, 0, 1});
  // Belongs to another dataset and must not appear in the reply.
  app_->drawings->list.lock()->push_back({"other/X/1m", "g", "fremd", t[5], t[20], 1, 1, 2, 0});
  auto d = call("detect", {{"start", 0u}, {"count", 30u}});
  ASSERT_TRUE(d.ok()) << d.error();
  ASSERT_FALSE(d->value.empty());
  // The assistant's drawing is expected after the shapes of the strategy.
  const Json& ai = d->value.back();
  EXPECT_EQ(ai.dump(), R"({"bottom":99.0,"from":5,"mark":"box","seen":5,"side":1,"text":"Zone","to":20,"top":101.0})");
  EXPECT_EQ(call("ai_draw_clear")->value, 0);
  // With the zone cleared, the reply has exactly one entry less.
  auto d2 = call("detect", {{"start", 0u}, {"count", 30u}});
  EXPECT_EQ(d2->value.size() + 1, d->value.size());
  EXPECT_EQ(call("ai_draw_undo")->value, 1);
  // A second undo still answers 1, and the list holds both drawings, the one of the other dataset
  // included.
  EXPECT_EQ(call("ai_draw_undo")->value, 1);
  EXPECT_EQ(app_->drawings->list.lock()->size(), 2u);
}

TEST_F(BacktestPool, UnreadableStoredRequest) {
  int64_t id;
  {
    // The inner block releases the database lock before reproduce_run needs the stored row.
    auto db = app_->db.lock();
    auto st = db->prepare("INSERT INTO runs(strategy, dataset, tf, trades, hash, saved, req) VALUES ('s', 'd', 't', 0, 'h', 0, ?1)");
    ASSERT_TRUE(st.ok());
    // The object itself is valid; the trailing x makes the whole text unreadable.
    st->bind(1, std::string(R"({"name":"a"} x)"));
    ASSERT_TRUE(st->run().ok());
    id = db->last_insert_rowid();
  }
  auto r = reproduce_run(*app_, id);
  ASSERT_FALSE(r.ok());
  // rfind with position 0 tests for a prefix: the message has to start with the run's id.
  EXPECT_EQ(r.error().rfind("gespeicherter Run " + std::to_string(id) + ": ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
  // A failed reproduction must not leave a current run.
  EXPECT_EQ(current_run(*app_).error(), "noch kein Run");
}

}  // namespace
