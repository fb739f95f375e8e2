// Every shipped template, built by the real compiler, runs over a small fixture dataset through
// the runtime host and the simulation.
#include <cmath>
#include <cstdio>
#include <cstring>
#include "wasm/internal.h"
#include <gtest/gtest.h>
#include <thread>

#include "data/bars.h"
#include "runner/build.h"
#include "runner/build_strategy.h"
#include "runner/run.h"
#include "runner/tests/toolchain_fixture.h"
#include "sdk/sdk_text.h"

namespace qb {
namespace {

using namespace qb::testing;

// 20 days of 15-minute bars: waves with steps, so that crosses, breakouts, gaps and sessions occur.
struct Fixture {
  Bars bars;
  // Runs parallel to `bars`: entry i is the trading day of bar i, so both have to grow together.
  std::vector<DayId> day;
  Fixture() {
    const int64_t t0 = 1'700'006'400'000'000;  // 2023-11-15 00:00 UTC
    const size_t n = 20 * 96;
    double prev = 100;
    for (size_t i = 0; i < n; ++i) {
      // The drift of 0.08 per bar takes back over 50 bars just the 4 that each step adds, so the
      // price swings without running away. `i / 50` is an integer division: at i = 49 step and
      // drift give 0 - 3.92, at i = 50 they give 4 - 4 = 0, a jump of almost 4 between two
      // neighbouring bars.
      double x = double(i);
      // Steps up every 50 bars leave fair value gaps behind.
      double c = 100 + 8 * std::sin(x / 23.0) + 3 * std::sin(x / 5.0) + 4 * double(i / 50) - 0.08 * x;
      double o = prev;
      // High and low reach 0.4 beyond the body, so they enclose open and close on every bar. The
      // volume cycles from 1000 to 1006.
      push_bar(bars, t0 + int64_t(i) * 900'000'000, o, std::max(o, c) + 0.4, std::min(o, c) - 0.4, c, 1000 + double(i % 7));
      // Microseconds divided by the length of a day give the day number since 1970. The first bar
      // is at midnight of day 19676, so each run of 96 bars shares one number, up to day 19695.
      day.push_back(DayId(floor_div(bars.t.back(), 86'400'000'000)));
      prev = c;
    }
  }
};

TEST(Templates, AllBuildAndRunOverAFixtureDataset) {
  detail::forget_rustc_version();
  EnvVar home("CARGO_HOME", real_cargo_home().string());
  auto rt = new_wasm_runtime(temp_dir("tpl-cache"), 16);
  ASSERT_TRUE(rt.ok()) << rt.error();
  auto ts = strategy_templates();
  // Sized in full before the threads start. Each thread writes its own slot and the vector never
  // reallocates, so no lock is needed; the placeholder error remains if a slot is not filled.
  std::vector<Result<CompiledStrategy>> built(ts.size(), err("not run"));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ts.size(); ++i)
    threads.emplace_back([&, i] { built[i] = build_strategy(*rt, ts[i].source, ts[i].file); });
  // The joins have to come before the first read of `built`. The results are judged afterwards on
  // the main thread, where a failed ASSERT can end the test.
  for (auto& t : threads) t.join();

  Fixture fx;
  SimConfig cfg;
  cfg.sizing = Sizing::Units;
  cfg.size = 1;
  for (size_t i = 0; i < ts.size(); ++i) {
    std::string name(ts[i].file);
    ASSERT_TRUE(built[i].ok()) << name << ": " << built[i].error();
    auto r = run_compiled(*built[i], fx.bars, fx.day, cfg, {}, true);
    ASSERT_TRUE(r.ok()) << name << ": " << r.error();
    EXPECT_EQ(r->bars, fx.bars.t.size()) << name;
    EXPECT_GT(r->trades.size(), 0u) << name << " trades on the fixture";
    if (name == "trail_scale_out.rs") {
      ASSERT_EQ(r->plots.size(), 1u);
      EXPECT_EQ(r->plots[0].name, "Trail-Stop");
      EXPECT_GT(r->draws.size(), 0u) << "risk zones";
    }
  }
  detail::forget_rustc_version();
}

// The native tier runs every template to the interpreter's trades, metrics and run hash.
TEST(Templates, NativeTierRunsEveryTemplateAsTheInterpreter) {
  detail::forget_rustc_version();
  EnvVar home("CARGO_HOME", real_cargo_home().string());
  // The two runtimes differ in their tier and have a cache folder each, so neither can pick up
  // files the other one wrote.
  auto interp = new_wasm_runtime(temp_dir("tpl-interp"), 4, wasm::EngineSettings::Tier::Interpreter);
  auto native = new_wasm_runtime(temp_dir("tpl-native"), 4, wasm::EngineSettings::Tier::Native);
  ASSERT_TRUE(interp.ok() && native.ok());
  Fixture fx;
  SimConfig cfg;
  cfg.sizing = Sizing::Units;
  cfg.size = 1;
  for (auto& t : strategy_templates()) {
    std::string name(t.file);
    auto a = build_strategy(*interp, t.source, t.file);
    auto b = build_strategy(*native, t.source, t.file);
    ASSERT_TRUE(a.ok()) << name << ": " << a.error();
    ASSERT_TRUE(b.ok()) << name << ": " << b.error();
    const auto& info = *b->pre->module().info();
    // Without this check and the next one, a module lacking native code for some functions could
    // match the interpreter and the comparison would prove little.
    ASSERT_TRUE(info.native) << name;
    EXPECT_EQ(info.native->compiled, info.funcs.size()) << name << ": every function compiles";
    auto ra = run_compiled(*a, fx.bars, fx.day, cfg, {}, true);
    auto rb = run_compiled(*b, fx.bars, fx.day, cfg, {}, true);
    ASSERT_TRUE(ra.ok() && rb.ok()) << name;
    EXPECT_EQ(ra->hash, rb->hash) << name;
    // Compares bit patterns and not values: equal NaNs match, while 0.0 and -0.0 differ. sizeof
    // covers the numbers only as long as `metrics` stores them inline.
    EXPECT_EQ(0, std::memcmp(ra->metrics.data(), rb->metrics.data(), sizeof ra->metrics)) << name;
    ASSERT_EQ(ra->trades.size(), rb->trades.size()) << name;
    for (size_t k = 0; k < ra->trades.size(); ++k) {
      EXPECT_EQ(ra->trades[k].entry_bar, rb->trades[k].entry_bar) << name;
      EXPECT_EQ(ra->trades[k].exit_bar, rb->trades[k].exit_bar) << name;
      const Trade &x = ra->trades[k], &y = rb->trades[k];
      // Reads seven doubles in a row starting at `quantity`. This depends on the layout of Trade:
      // a field inserted or moved there changes what is compared.
      EXPECT_EQ(0, std::memcmp(&x.quantity, &y.quantity, 7 * sizeof(double))) << name;  // prices, pnl, excursions
      EXPECT_EQ(x.is_long, y.is_long) << name;
    }
    // Has to be an ASSERT: memcmp below takes its length from the first curve and would read past
    // the end of a shorter second one.
    ASSERT_EQ(ra->equity.size(), rb->equity.size()) << name;
    EXPECT_EQ(0, std::memcmp(ra->equity.data(), rb->equity.data(), ra->equity.size() * sizeof(double))) << name;
  }
  detail::forget_rustc_version();
}

}  // namespace
}  // namespace qb
