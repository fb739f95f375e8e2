// The summary's figures, chart series labels and panes, the curve thinning and shape windows.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/run_state.h"
#include "common/float.h"
#include "engine/report.h"

namespace {

using namespace qb;

// Fills the parameters from the left; those not given keep the default of the struct.
IndicatorReq req(IndicatorKind k, std::initializer_list<double> p, uint16_t src = SRC_CLOSE, int64_t tf = 0,
                 uint16_t slot = 0) {
  IndicatorReq r;
  int i = 0;
  for (double x : p) r.p[i++] = x;
  r.kind = k;
  r.src = src;
  r.tf = tf;
  r.src_slot = slot;
  return r;
}

TEST(BacktestReport, LabelsSuffixesAndPanes) {
  // The largest unit that divides the time evenly is expected: 90 minutes are no whole hours and
  // stay minutes, 36 hours are no whole days and stay hours. 0 means no timeframe of its own and
  // gives no suffix.
  struct Case {
    int64_t tf;
    const char* suffix;
  } cases[] = {{90 * 60000000LL, "@90m"}, {36 * 3600000000LL, "@36h"}, {2 * 86400000000LL, "@2d"},
               {45000000, "@45s"},        {0, ""}};
  for (auto c : cases) EXPECT_EQ(tf_suffix(c.tf), c.suffix) << c.tf;
  // Zeros at the end are dropped, but a zero before a later value stays: {20, 0, 2, 0} becomes
  // "20,0,2". NaN counts as a value.
  double a[4] = {20, 0, 0, 0}, b[4] = {0, 0, 0, 0}, c[4] = {20, 0, 2, 0}, d[4] = {2.5, F64_NAN, 0, 0};
  EXPECT_EQ(param_text(a), "20");
  EXPECT_EQ(param_text(b), "");
  EXPECT_EQ(param_text(c), "20,0,2");
  EXPECT_EQ(param_text(d), "2.5,NaN");
  // Padded to 16 hex digits, the full width of 64 bits.
  EXPECT_EQ(hash_text(255), "00000000000000ff");

  // SMA, a band, RSI, SMA of the RSI, one price plot and two plots with their own pane.
  std::vector<IndicatorReq> reqs = {req(IndicatorKind::Sma, {20}), req(IndicatorKind::Bbands, {20, 2, 2}),
                                    req(IndicatorKind::Rsi, {14}), req(IndicatorKind::Sma, {5}, SRC_SLOT, 0, 4),
                                    req(IndicatorKind::PrevDay, {}, SRC_CLOSE, 0)};
  std::vector<PlotSeries> plots = {{"p", false, {}}, {"q", true, {}}, {"r", true, {}}};
  Json inds = chart_series(reqs, plots);
  std::vector<int64_t> panes;
  for (auto& e : inds) panes.push_back(e["pane"]);
  // One entry per series, not per request: SMA gives 1, the band 3, RSI 1, the SMA on it 1,
  // PREV_DAY 4 and the plots 3, so 13. The second SMA reads slot 4, the RSI, and shares its pane
  // 1. The plots with their own pane then take 2 and 3.
  EXPECT_EQ(panes, (std::vector<int64_t>{0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 2, 3}));
  EXPECT_EQ(inds[1]["label"], "BBANDS(20,2,2) 1");
  EXPECT_EQ(inds[6]["label"], "PREV_DAY() high");
  EXPECT_EQ(inds[6]["step"], true);
  EXPECT_EQ(inds[11]["label"], "q");
}

// Builds a trade from 100 to 100 + pnl; entry and exit are bar indexes.
Trade trade(double pnl, uint32_t entry, uint32_t exit, bool is_long) {
  return Trade{1, 100, 100 + pnl, pnl, 0, 0, 0, entry, exit, 0, 0, is_long};
}

TEST(BacktestReport, DaysSidesHistogramAndMonths) {
  // Four bars over two days (a Sunday, 2024-03-03, and a Monday), capital 1000.
  LoadedBars lb;
  int64_t sun = days_from_civil(2024, 3, 3);
  // i / 2 gives the day and i the hour, so the bars open on Sunday at 00:00 and 01:00 and on
  // Monday at 02:00 and 03:00.
  for (int i = 0; i < 4; ++i) push_bar(lb.bars, (sun + i / 2) * 86400000000LL + i * 3600000000LL, 1, 1, 1, 1, 1);
  lb.day = {static_cast<DayId>(sun), static_cast<DayId>(sun), static_cast<DayId>(sun + 1), static_cast<DayId>(sun + 1)};
  SimResult r;
  r.equity = {1000, 1010, 1005, 990};
  // The losing trade enters on Sunday at bar 1 and leaves on Monday at bar 3.
  r.trades = {trade(10, 0, 1, true), trade(-20, 1, 3, false)};
  r.hash = 255;
  r.rejected.margin = 2;
  r.rejected.direction = 1;
  Json s = run_summary(r, lb, 1000, {}, Json::array());
  // Profit is booked on the day of the exit, so the loss of 20 falls on Monday although the trade
  // began on Sunday.
  EXPECT_EQ(s["days"]["pnl"], Json::array({10.0, -20.0}));
  EXPECT_EQ(s["days"]["trades"], Json::array({1, 1}));
  EXPECT_EQ(s["days"]["wins"], Json::array({1, 0}));
  // Weekdays count from Sunday as 0.
  EXPECT_EQ(s["weekday"][0], 10.0);
  EXPECT_EQ(s["weekday"][1], -20.0);
  ASSERT_EQ(s["months"].size(), 1u);
  // Months are numbered as year * 12 plus the month from 0: 2024 * 12 + 2 = 24290 for March.
  EXPECT_EQ(s["months"][0]["month"], 24290);
  EXPECT_EQ(s["months"][0]["best_day"], 10.0);
  EXPECT_EQ(s["months"][0]["worst_day"], -20.0);
  EXPECT_EQ(s["hash"], "00000000000000ff");
  // Only reasons that occurred are listed.
  EXPECT_EQ(s["diag"]["rejected"].dump(), R"j({"Kaufkraft reicht nicht":2,"Richtung gesperrt":1})j");
  EXPECT_TRUE(s["diag"]["magnified"].is_null());
  EXPECT_TRUE(s["aborted"].is_null());
  EXPECT_EQ(s["tradesPerDay"], 1.0);
  const Json& all = s["sides"][0];
  EXPECT_EQ(all["net"], -10.0);
  // Gains of 10 over losses of 20.
  EXPECT_EQ(all["profit_factor"], 0.5);
  // Equity falls from its peak of 1010 to 990.
  EXPECT_EQ(all["max_dd"], 20.0);
  // The trades last 1 and 2 bars.
  EXPECT_EQ(all["avg_bars"], 1.5);
  EXPECT_EQ(all["breakeven"], 0);
  // Side 1 holds the long trades alone. With no losing trade among them the profit factor is
  // infinite and the average loss undefined, and both must come out as null.
  const Json& lng = s["sides"][1];
  EXPECT_EQ(lng["trades"], 1);
  EXPECT_TRUE(lng["profit_factor"].is_null());  // +inf
  EXPECT_TRUE(lng["avg_loss"].is_null());
  EXPECT_EQ(s["hist"]["lo"], -20.0);
  // The range from -20 to 10 split into 40 bins gives 30 / 40 = 0.75. The largest value sits
  // exactly on the upper edge and has to land in bin 39, not in a bin 40.
  EXPECT_EQ(s["hist"]["width"], 0.75);
  EXPECT_EQ(s["hist"]["counts"][0], 1);
  EXPECT_EQ(s["hist"]["counts"][39], 1);
  EXPECT_EQ(s["first"], "2024-03-03 00:00");

  // No trades: zero counts, null ratios, empty histogram.
  SimResult none;
  none.equity = {1000, 1000, 1000, 1000};
  Json z = run_summary(none, lb, 1000, {}, Json::array());
  EXPECT_EQ(z["hist"].dump(), R"({"counts":[],"lo":0.0,"width":0.0})");
  for (const char* k : {"profit_factor", "win_rate", "avg", "largest_win", "avg_bars_loss"})
    EXPECT_TRUE(z["sides"][0][k].is_null()) << k;
  EXPECT_EQ(z["sides"][0]["cagr"], 0.0);
  // A loss beyond the capital.
  SimResult big;
  // Equity ends below zero, where no yearly growth rate can be computed, so the figure is held at
  // -100.
  big.equity = {1000, 1000, 1000, -500};
  big.trades = {trade(-1500, 0, 3, true)};
  EXPECT_EQ(run_summary(big, lb, 1000, {}, Json::array())["sides"][0]["cagr"], -100.0);
}

TEST(BacktestReport, EquityPoints) {
  std::vector<int64_t> t = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::vector<double> v = {5, 1, 9, 4, 4, 7, 2, 8, 3, 6};
  // Two blocks of 5 points each give their lowest and highest value in time order: 1 and 9 from
  // the first, 2 and 8 from the second. The last point is added so the curve ends at the true
  // value, which makes 5.
  auto [pt, pv] = equity_points(t, v, 5);  // half 2, step 5
  EXPECT_EQ(pt, (std::vector<int64_t>{1, 2, 6, 7, 9}));
  EXPECT_EQ(pv, (std::vector<double>{1, 9, 2, 8, 6}));
  // A curve that already fits the limit comes back unchanged.
  auto [same_t, same_v] = equity_points(t, v, 10);
  EXPECT_EQ(same_t, t);
  std::vector<double> flat(10, 3.0);
  auto [ft, fv] = equity_points(t, flat, 5);
  // In a flat block the lowest and highest point are the same one and are kept once, which leaves
  // 0, 5 and the end.
  EXPECT_EQ(ft, (std::vector<int64_t>{0, 5, 9}));
}

TEST(BacktestReport, WindowShapesClipLinesAndBoxes) {
  std::vector<Shape> shapes(4);
  shapes[0] = {"box", 10, 90, 5, 4, 10, MARK_BOX, 1};
  // Clipping a box moves only its start, from 10 to 50; its prices and the bar where it was seen
  // stay as they are.
  shapes[1] = {"", 10, 110, 100, 200, 12, MARK_LINE, -1};
  // Rises by 1 per bar, from 100 at bar 10 to 200 at bar 110.
  shapes[2] = {"", 100, 120, F64_NAN, 1, 100, MARK_ABOVE, 0};  // outside
  shapes[3] = {"", 60, 60, 3, 7, 60, MARK_LINE, 0};
  // The end is exclusive, so the last visible bar is 99 and a shape at bar 100 is left out.
  Json w = window_shapes(shapes, 50, 100);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].dump(), R"({"bottom":4.0,"from":50,"mark":"box","seen":10,"side":1,"text":"box","to":90,"top":5.0})");
  EXPECT_EQ(w[1]["from"], 50);
  EXPECT_EQ(w[1]["to"], 99);
  // Cutting a line moves its prices along the slope: 140 at bar 50 and 189 at bar 99.
  EXPECT_EQ(w[1]["top"], 140.0);
  EXPECT_EQ(w[1]["bottom"], 189.0);
  // This line starts and ends on one bar, so it has no slope to divide by and must keep its price.
  EXPECT_EQ(w[2]["top"], 3.0);
  EXPECT_EQ(window_shapes(shapes, 50, 50), Json::array());
  shapes[0].top = F64_NAN;
  EXPECT_TRUE(window_shapes(shapes, 0, 100)[0]["top"].is_null());
}

}  // namespace

#include "app/dispatch.h"
#include "common/tests/faulty_file_env.h"
#include "runner/tests/toolchain_fixture.h"

namespace {

// A write that fails half way leaves the old source whole and no temporary file behind.
TEST(BacktestStrategyFiles, FailedWriteKeepsTheOldSource) {
  namespace fs = std::filesystem;
  fs::path dir = qb::testing::temp_dir("strategy-files");
  auto db = qb::Db::open(dir / "app.sqlite");
  ASSERT_TRUE(db.ok());
  qb::App app(std::move(*db));
  app.strategies_dir = dir / "strategies";
  fs::create_directories(app.strategies_dir);
  qb::Registry reg;
  qb::register_commands(reg);
  auto call = [&](const std::string& cmd, qb::Json args) {
    qb::Args a(cmd, std::move(args));
    return reg.find(cmd)->body(app, a);
  };
  // Puts the source in place that has to survive the failed write.
  ASSERT_TRUE(call("write_strategy", {{"name", "a.rs"}, {"src", "old"}}).ok());

  qb::testing::FaultyFileEnv full;  // the disk takes 64 more bytes, then refuses with EFBIG
  // 64 bytes are far fewer than the 1000 written below, so the write breaks off part way.
  full.space_left = 64;
  full.full_errno = EFBIG;
  // The lambda limits the faulty file environment to this one call; the reads that follow use the
  // normal one again.
  auto r = [&] {
    qb::ScopedFileEnv use(full);
    return call("write_strategy", {{"name", "a.rs"}, {"src", std::string(1000, 'x')}});
  }();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "a.rs: Datei zu groß (os error 27)");
  auto back = call("read_strategy", {{"name", "a.rs"}});
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->value, "old");
  size_t entries = 0;
  for (auto& e : fs::directory_iterator(app.strategies_dir)) entries += !e.path().empty();
  // One entry means that only a.rs is there; a leftover temporary file would make it two.
  EXPECT_EQ(entries, 1u);
  auto list = call("strategies", qb::Json::object());
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->value, qb::Json::array({"a.rs"}));

  // Listing: only valid names, folders included, sorted by bytes.
  for (const char* f : {"b.rs", "A.rs", "notes.txt", "x y.rs"}) qb::testing::write_text(app.strategies_dir / f, "");
  fs::create_directories(app.strategies_dir / "c.rs");
  // Byte order puts the capital A before the small a. The text file and the name with a space are
  // missing.
  EXPECT_EQ(call("strategies", qb::Json::object())->value, qb::Json::array({"A.rs", "a.rs", "b.rs", "c.rs"}));
  EXPECT_EQ(call("inspect", {{"name", "x.rs"}}).error(), "invalid args `src` for command `inspect`: command inspect missing required key src");

  // A file that is not UTF-8 is named with the place of the first bad byte.
  qb::testing::write_text(app.strategies_dir / "latin.rs", "// ok\n// Gr\xfc\xdf" "e\n");
  // The byte is counted from the start of the file, not of the line: 6 bytes for the first line
  // and 5 for "// Gr" put the first bad one at 12. The literal above is split so that the e is not
  // read as part of the hex escape.
  EXPECT_EQ(call("read_strategy", {{"name", "latin.rs"}}).error(), "latin.rs: kein gültiger UTF-8-Text (Zeile 2, Byte 12)");
}

}  // namespace
