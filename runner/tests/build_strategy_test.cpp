#include "runner/build_strategy.h"

#include <gtest/gtest.h>

#include "runner/build.h"
#include "runner/tests/toolchain_fixture.h"
#include "sdk/sdk_text.h"

namespace qb {
namespace {

using namespace qb::testing;
namespace fs = std::filesystem;

TEST(BuildStrategy, TemplateInputsAndCacheWithoutCompiler) {
  detail::forget_rustc_version();
  fs::path cache = temp_dir("strat-cache");
  auto rt = new_wasm_runtime(cache, 4);
  ASSERT_TRUE(rt.ok()) << rt.error();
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
  EnvVar home("CARGO_HOME", empty.string());
  EnvVar path("PATH", empty.string());
  auto again = build_strategy(*rt, src, "ema_cross.rs");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->inputs.size(), 2u);
  detail::forget_rustc_version();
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
