/*
 * Checks how the host finds a Rust toolchain and reports its state. The tests point CARGO_HOME,
 * and in part PATH, at real, empty or scripted tool folders, then compare the probe or its JSON
 * form with what that folder should yield. The environment and the probe time limit are shared by
 * the whole process, so they have to be restored after a test.
 */
#include "runner/toolchain.h"

#include <gtest/gtest.h>

#include "runner/build.h"
#include "runner/confine.h"
#include "runner/tests/toolchain_fixture.h"

namespace qb {
namespace {

using namespace qb::testing;
namespace fs = std::filesystem;

class ToolchainTest : public ::testing::Test {
 protected:
  // Runs after a failed test too; otherwise the 200 ms of HangingProbeCountsAsMissing would stay
  // in force for later probes.
  void TearDown() override { tool_limits().probe_ms = TOOLCHAIN_PROBE_LIMIT_S * 1000LL; }
};

TEST_F(ToolchainTest, RealToolchainHasTheTarget) {
  EnvVar home("CARGO_HOME", real_cargo_home().string());
  EnvVar path("PATH", temp_dir("nopath").string());  // CARGO_HOME wins over the search path
  ToolchainStatus s = toolchain_probe();
  ASSERT_TRUE(s.rustc.has_value());
  EXPECT_EQ(s.rustc->rfind("rustc 1.", 0), 0u) << *s.rustc;
  EXPECT_FALSE(std::isspace(static_cast<unsigned char>(s.rustc->back()))) << "trimmed";
  EXPECT_TRUE(s.wasm);
  nlohmann::json j = toolchain_status();
  // Comparing the dumped text also catches an extra or missing key.
  EXPECT_EQ(j.dump(), nlohmann::json({{"rustc", *s.rustc}, {"wasm", true}, {"confinement", confinement_text()}}).dump());
}

TEST_F(ToolchainTest, NoToolchainAtAll) {
  fs::path empty = temp_dir("empty");
  EnvVar home("CARGO_HOME", empty.string());
  // This folder does not exist, so the search path cannot supply a tool either.
  EnvVar path("PATH", (empty / "none").string());
  EXPECT_EQ(toolchain_status().dump(),
            nlohmann::json({{"rustc", nullptr}, {"wasm", false}, {"confinement", confinement_text()}}).dump());
  auto r = toolchain_install_target();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "rustup nicht gefunden: Datei oder Verzeichnis nicht gefunden (os error 2)");
}

TEST_F(ToolchainTest, RustupFailureIsRelayed) {
  // The noise on standard output is dropped, and the text from standard error is trimmed before it
  // is relayed.
  fs::path h = fake_tool_home("rustup", "rustup", "echo noise\necho '\n error: no network \n' >&2\nexit 1");
  EnvVar home("CARGO_HOME", h.string());
  auto r = toolchain_install_target();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "error: no network");
}

// The library-folder query and what counts as the target's core library.
TEST_F(ToolchainTest, TargetLibraryDetection) {
  struct Case {
    const char* what;
    std::vector<std::string> files, dirs;
    bool wasm;
  };
  const Case cases[] = {
      {"core only in a subfolder", {"sub/libcore-1.rlib"}, {}, false},
      {"other names", {"liballoc-1.rlib", "core.rlib", "libcor"}, {}, false},
      {"exactly libcore", {"libcore"}, {}, true},
      {"a folder named libcore-x", {}, {"libcore-x"}, true},
      {"usual rlib", {"libstd-9.rlib", "libcore-a31b.rlib"}, {}, true},
      {"empty", {}, {}, false},
  };
  // What counts is an entry directly in the library folder whose name begins with "libcore", be it
  // a file or a folder; "libcor" is one letter short.
  for (const Case& c : cases) {
    fs::path lib = temp_dir("lib");
    for (auto& f : c.files) write_text(lib / f, "x");
    for (auto& d : c.dirs) fs::create_directories(lib / d);
    // The script answers the --print query with a path between spaces, so the probe must trim it
    // before opening the folder. Other calls get the version.
    fs::path h = fake_tool_home("libdir", "rustc",
                                "if [ \"$1\" = \"--print\" ]; then echo ' " + lib.string() +
                                    " '; exit 0; fi\necho 'rustc 9.9.9'");
    EnvVar home("CARGO_HOME", h.string());
    ToolchainStatus s = toolchain_probe();
    EXPECT_EQ(s.wasm, c.wasm) << c.what;
    EXPECT_EQ(s.rustc.value_or(""), "rustc 9.9.9") << c.what;
    fs::remove_all(lib);
    fs::remove_all(h);
  }
}

// The failed query costs the target but not the version, which is still reported.
TEST_F(ToolchainTest, FailingLibraryQueryMeansNoTarget) {
  fs::path h = fake_tool_home("noprint", "rustc",
                              "if [ \"$1\" = \"--print\" ]; then echo 'error: unknown target' >&2; exit 1; fi\n"
                              "echo 'rustc 9.9.9'");
  EnvVar home("CARGO_HOME", h.string());
  EXPECT_EQ(toolchain_status().dump(),
            nlohmann::json({{"rustc", "rustc 9.9.9"}, {"wasm", false}, {"confinement", confinement_text()}}).dump());
}

TEST_F(ToolchainTest, HangingProbeCountsAsMissing) {
  fs::path h = fake_tool_home("hang", "rustc", "/bin/sleep 30");
  EnvVar home("CARGO_HOME", h.string());
  // Must be set before the probe starts; the script would sleep for 30 seconds.
  tool_limits().probe_ms = 200;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(toolchain_status().dump(),
            nlohmann::json({{"rustc", nullptr}, {"wasm", false}, {"confinement", confinement_text()}}).dump());
  // 10 seconds leave room for a slow machine, yet waiting for the sleep to end would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

}  // namespace
}  // namespace qb
