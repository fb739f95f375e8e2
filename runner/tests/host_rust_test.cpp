// A real template built by rustc with the SDK, run through the host and compared with the same
// rule scripted into the simulation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "common/float.h"
#include "runner/build_module.h"
#include "runner/tests/host_fixture.h"
#include "runner/tests/toolchain_fixture.h"
#include "sdk/sdk_text.h"

namespace qb::test {
namespace {


// An unknown file name throws, which gtest reports as a failed test, so a renamed template does
// not reach the compiler as empty text.
std::string_view template_source(std::string_view file) {
  for (const auto& t : strategy_templates())
    if (t.file == file) return t.source;
  throw std::runtime_error("no template " + std::string(file));
}

// ema_cross: long when the fast EMA crosses above the slow one, flat when it crosses below.
SimResult ema_cross_reference(const BarView& cols, const SimConfig& cfg, double fast, double slow) {
  IndicatorReq rq[2];
  rq[0].kind = rq[1].kind = IndicatorKind::Ema;
  // The order of the requests fixes the frame slots: the fast EMA is read at F_IND, the slow one
  // at F_IND + 1.
  rq[0].p[0] = fast;
  rq[1].p[0] = slow;
  auto made = new_sim(cols, std::span<const IndicatorReq>(rq, 2), cfg, true);
  if (!made.ok()) throw std::runtime_error(made.error());
  Sim sim = std::move(made).value();
  std::vector<Order> out;
  // A comparison with NaN is false, so the first step gives no signal while prev still holds NaN,
  // and neither does a step whose EMA is NaN.
  std::vector<double> frame(14, F64_NAN), prev(14, F64_NAN);
  for (;;) {
    // Orders from one step are applied before the next sim_step and then cleared, so they are not
    // sent twice.
    if (!out.empty()) apply_intents(sim, out.data(), out.size());
    out.clear();
    if (!sim_step(sim, frame.data())) break;
    const double f = frame[F_IND], s = frame[F_IND + 1], pf = prev[F_IND], ps = prev[F_IND + 1];
    const bool is_long = frame[F_POS] > 0;
    Order o;
    // Equality on the previous step counts as not yet crossed: pf = ps = 10, then f = 11 and s =
    // 10.5 goes long. With f equal to s neither branch fires.
    if (f > s && pf <= ps && !is_long) {
      o.action = A_LONG;
      out.push_back(o);
    } else if (f < s && pf >= ps && is_long) {
      o.action = A_FLAT;
      out.push_back(o);
    }
    prev = frame;
  }
  return finish_sim(std::move(sim));
}

TEST(RustTemplate, EmaCrossRunsLikeTheScriptedSimulation) {
  qb::testing::EnvVar home("CARGO_HOME", qb::testing::real_cargo_home().string());
  WasmRuntime& rt = test_runtime();
  auto built = build_prelinked(rt.engine, *rt.linker, qb::testing::temp_dir("host-rust"),
                               template_source("ema_cross.rs"), "ema_cross.rs");
  ASSERT_TRUE(built.ok()) << built.error();
  auto trial = instantiate_strategy(*built->pre, {});
  ASSERT_TRUE(trial.ok()) << trial.error();
  CompiledStrategy cs{trial->inputs, built->pre};
  // The inputs must be copied into cs before this line, because it destroys the trial instance.
  trial = err("dropped");
  ASSERT_EQ(cs.inputs.size(), 2u);
  EXPECT_EQ(cs.inputs[0], (InputInfo{"fast", 12, 2, 200, InputKind::Int}));
  EXPECT_EQ(cs.inputs[1], (InputInfo{"slow", 26, 5, 400, InputKind::Int}));

  // slow is not given and keeps its declared default, hence the 26 below.
  auto info = inspect_strategy(cs, std::vector<NamedValue>{{"fast", 5}});
  ASSERT_TRUE(info.ok()) << info.error();
  ASSERT_EQ(info->requests.size(), 2u);
  EXPECT_EQ(info->requests[0].kind, IndicatorKind::Ema);
  EXPECT_EQ(info->requests[0].p[0], 5);
  EXPECT_EQ(info->requests[1].p[0], 26);

  TestBars tb(3000);
  const std::vector<NamedValue> inputs = {{"fast", 5}, {"slow", 20}};
  auto r = run_compiled(cs, tb.bars, tb.day, SimConfig{}, inputs, true);
  ASSERT_TRUE(r.ok()) << r.error();
  const SimResult ref = ema_cross_reference(bar_view(tb.bars, tb.day), SimConfig{}, 5, 20);
  // Without trades the comparisons below would also hold for two runs that do nothing.
  EXPECT_GT(ref.trades.size(), 10u);
  EXPECT_EQ(r->hash, ref.hash);
  // Stops on a different count, so the loop stays within both lists.
  ASSERT_EQ(r->trades.size(), ref.trades.size());
  for (size_t i = 0; i < ref.trades.size(); ++i) {
    EXPECT_EQ(r->trades[i].entry_bar, ref.trades[i].entry_bar);
    EXPECT_EQ(r->trades[i].exit_bar, ref.trades[i].exit_bar);
  }
  EXPECT_EQ(r->equity, ref.equity);

  auto refused = run_compiled(cs, tb.bars, tb.day, SimConfig{}, std::vector<NamedValue>{{"fast", 1}}, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Input `fast` = 1: erwartet ganze Zahl in [2, 200]");
}

}  // namespace
}  // namespace qb::test
