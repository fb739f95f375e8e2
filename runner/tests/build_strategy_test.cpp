/*
 * Drives a strategy from source text to a finished run: build_strategy or build_run turns the text
 * into a compiled strategy with its inputs, and run_compiled plays that over synthetic bars. Reuse
 * is watched at three levels: the files in the cache folder, what one runtime holds in memory, and
 * the number of modules its engine has compiled. The remembered compiler version, the gate switch
 * and the environment belong to the whole process, so a test that changes them has to put them
 * back for the tests after it.
 */
#include "runner/build_strategy.h"

#include <gtest/gtest.h>

#include <cmath>

#include "runner/build.h"
#include "runner/build_run.h"
#include "runner/gate.h"
#include "runner/run.h"
#include "runner/tests/toolchain_fixture.h"
#include "sdk/sdk_text.h"

namespace qb {
namespace {

using namespace qb::testing;
namespace fs = std::filesystem;

TEST(BuildStrategy, TemplateInputsAndCacheWithoutCompiler) {
  // Makes the first build ask the real compiler for its version instead of using one left by an
  // earlier test.
  detail::forget_rustc_version();
  fs::path cache = temp_dir("strat-cache");
  auto rt = new_wasm_runtime(cache, 4);
  ASSERT_TRUE(rt.ok()) << rt.error();
  // The process id makes the text differ from one test process to the next. A trailing comment is
  // enough, because the cache key covers the whole source text, comments included.
  std::string src = std::string(strategy_templates()[0].source) + "// bs " + std::to_string(::getpid()) + "\n";
  {
    EnvVar home("CARGO_HOME", real_cargo_home().string());
    auto c = build_strategy(*rt, src, "ema_cross.rs");
    ASSERT_TRUE(c.ok()) << c.error();
    ASSERT_EQ(c->inputs.size(), 2u);
    EXPECT_EQ(c->inputs[0].name, "fast");
    EXPECT_EQ(c->inputs[0].def, 12);
    EXPECT_EQ(c->inputs[1].name, "slow");
    EXPECT_EQ(c->inputs[1].max, 400);
    ASSERT_TRUE(c->pre);
    // The compiled strategy instantiates again with input values.
    std::vector<NamedValue> in{{"fast", 20}};
    auto inst = instantiate_strategy(*c, in);
    EXPECT_TRUE(inst.ok()) << inst.error();
  }
  fs::path empty = temp_dir("strat-none");
  // With both lookup places pointing at an empty folder no rustc can be started, so the second
  // build can succeed only from what the first one left. The version is forgotten after that build
  // and not before it, because the file cache cannot be consulted without a known version.
  EnvVar home("CARGO_HOME", empty.string());
  EnvVar path("PATH", empty.string());
  auto again = build_strategy(*rt, src, "ema_cross.rs");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->inputs.size(), 2u);
  detail::forget_rustc_version();
}

// A run's start: the build's message before the properties', and the properties as the
// simulation reads them.
TEST(BuildStrategy, RunStartsWithTheBuildThenTheProperties) {
  EnvVar home("CARGO_HOME", real_cargo_home().string());
  auto rt = new_wasm_runtime(temp_dir("run-cache"), 4);
  ASSERT_TRUE(rt.ok()) << rt.error();
  PropsReq bad_sizing = props_req_defaults();
  bad_sizing.sizing = "lots";
  PropsReq good = props_req_defaults();
  good.direction = "long";
  const std::string src = unique_source("build_run");
  const std::string broken = "use std::env;\n";  // refused by the gate
  struct Case {
    // A reference, so the strings `src` and `broken` have to outlive the table; both are locals
    // declared before it.
    const std::string& src;
    PropsReq props;
    std::string error;  // empty: success
  };
  // The third case is wrong twice, in its source and in its sizing, and expects the gate's
  // message. That pins the order: the build reports first, and the properties are looked at only
  // when it succeeded.
  const Case cases[] = {
      {src, good, ""},
      {src, bad_sizing, "Ordergröße `lots`"},
      {broken, bad_sizing, check_source("s.rs", broken).error()},
  };
  for (const Case& c : cases) {
    RunReq req;
    req.name = "s.rs";
    req.src = c.src;
    req.props = c.props;
    auto r = build_run(*rt, req);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      // A failed result holds no value, so the checks on `r->` below must not be reached.
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->compiled.pre);
    EXPECT_EQ(r->cfg.direction, Direction::Long);
    EXPECT_GT(r->build_time.count(), 0);
  }
}

// Re-runs of one strategy (an optimisation's trials, a loop's attempts, a run after an edit
// back) take the module the engine keeps: compiled once, the same run every time.
TEST(BuildStrategy, RepeatedRunsCompileTheModuleOnce) {
  fs::path cache = temp_dir("strat-once");
  EnvVar home("CARGO_HOME", real_cargo_home().string());
  const std::string src = std::string(strategy_templates()[0].source) + "// once " + std::to_string(::getpid()) + "\n";
  Bars bars;
  // One-minute bars in microseconds, starting on 2024-01-01 00:00 UTC. The sine has a period of
  // about 1885 bars (2π · 300), so 20000 bars hold over ten waves and the two averages cross again
  // and again.
  for (int64_t i = 0; i < 20000; ++i) {
    const double p = 100 + 5 * std::sin(static_cast<double>(i) / 300.0);
    push_bar(bars, 1704067200000000LL + i * 60000000LL, p, p + 0.2, p - 0.2, p + 0.05, 1);
  }
  const std::vector<DayId> day = assign_trading_days(bars.t, false);
  // Reports problems with EXPECT and returns 0, because gtest's ASSERT macros return without a
  // value and cannot be used in a lambda that returns uint64_t.
  auto run_hash_of = [&](WasmRuntime& rt) -> uint64_t {
    auto c = build_strategy(rt, src, "ema_cross.rs");
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
    if (!c.ok()) return 0;
    auto r = run_compiled(*c, bars, day, SimConfig{}, {}, true);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? r->hash : 0;
  };
  auto rt = new_wasm_runtime(cache, 4);
  ASSERT_TRUE(rt.ok()) << rt.error();
  const uint64_t first = run_hash_of(*rt);
  // Zero stands for a failed build or run. Without this check four failures in a row would count
  // as four equal hashes.
  EXPECT_NE(first, 0u);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(run_hash_of(*rt), first);
  // Four builds and four runs went through this runtime by now, and the count is still one.
  EXPECT_EQ(rt->engine->modules_compiled(), 1u);
  // a fresh engine compiles it anew and runs it the same
  auto other = new_wasm_runtime(cache, 4);
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_EQ(run_hash_of(*other), first);
  EXPECT_EQ(other->engine->modules_compiled(), 1u);
}

// An unchanged source is taken as this runtime built it, without the cache folder; another
// runtime builds its own, and the gate still sees every source.
TEST(BuildStrategy, AnUnchangedSourceIsTakenAsThisRuntimeBuiltIt) {
  fs::path cache = temp_dir("strat-kept");
  EnvVar home("CARGO_HOME", real_cargo_home().string());
  const std::string src = std::string(strategy_templates()[0].source) + "// kept " + std::to_string(::getpid()) + "\n";
  auto rt = new_wasm_runtime(cache, 4);
  ASSERT_TRUE(rt.ok()) << rt.error();
  auto first = build_strategy(*rt, src, "ema_cross.rs");
  ASSERT_TRUE(first.ok()) << first.error();
  // Counts regular files directly in the cache folder; the bool adds 0 or 1.
  auto files = [&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(cache)) n += e.is_regular_file();
    return n;
  };
  // Empties the folder but keeps it, so whatever the next build wanted from disk would be missing,
  // and whatever it wrote would show up in files().
  for (const auto& e : fs::directory_iterator(cache)) fs::remove_all(e.path());
  // A different file name with the same text: the name plays no part in recognising the source.
  auto again = build_strategy(*rt, src, "andere.rs");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->pre, first->pre);
  ASSERT_EQ(again->inputs.size(), 2u);
  EXPECT_EQ(again->inputs[1].name, "slow");
  EXPECT_EQ(files(), 0u) << "nothing read or written";

  auto other = new_wasm_runtime(cache, 4);
  ASSERT_TRUE(other.ok()) << other.error();
  auto own = build_strategy(*other, src, "ema_cross.rs");
  ASSERT_TRUE(own.ok()) << own.error();
  // The folder was empty when the second runtime built, so it could take over neither a file nor
  // the first runtime's object.
  EXPECT_NE(own->pre, first->pre);
  EXPECT_EQ(files(), 2u);  // its .wasm and .cwasm

  // Built once with the gate off, refused with it on.
  const std::string gated = src + "fn env() {}\n";
  // The switch is put back before the first ASSERT, because a failing ASSERT leaves the test at
  // once and later tests would run with the gate off.
  detail::set_gate_enabled(false);
  auto open = build_strategy(*rt, gated, "g.rs");
  detail::set_gate_enabled(true);
  ASSERT_TRUE(open.ok()) << open.error();
  auto shut = build_strategy(*rt, gated, "g.rs");
  ASSERT_FALSE(shut.ok());
  // rfind with position 0 matches at the start only, so this tests for a prefix: the message
  // begins with the name the caller gave.
  EXPECT_EQ(shut.error().rfind("g.rs: ", 0), 0u) << shut.error();
}

TEST(BuildStrategy, FailingStartUpIsTheHostsTextAndStaysCached) {
  detail::forget_rustc_version();
  fs::path cache = temp_dir("strat-cache");
  auto rt = new_wasm_runtime(cache, 4);
  ASSERT_TRUE(rt.ok()) << rt.error();
  EnvVar home("CARGO_HOME", real_cargo_home().string());
  std::string src =
      "pub struct T;\nimpl Strategy for T {\n    fn init(c: &mut Ctx) -> Self {\n        c.int(\"n\", 0, 1, 5);\n        T\n"
      "    }\n    fn on_bar(&mut self, b: &Bar, o: &mut Orders) {}\n}\nexport!(T);\n";
  for (int round = 0; round < 2; ++round) {
    auto c = build_strategy(*rt, src, "t.rs");
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error(), "Absturz in init: Panic: Input: Default muss zwischen Min und Max liegen (Zeile 4)");
  }
  size_t wasm = 0, cwasm = 0;
  for (auto& e : fs::directory_iterator(cache)) {
    wasm += e.path().extension() == ".wasm";
    cwasm += e.path().extension() == ".cwasm";
  }
  EXPECT_EQ(wasm, 1u);
  EXPECT_EQ(cwasm, 1u);
  detail::forget_rustc_version();
}

}  // namespace
}  // namespace qb
