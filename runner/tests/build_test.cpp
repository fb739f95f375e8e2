/*
 * Tests the way from strategy source to cached wasm module: the gate, the version query, the cache
 * key, the search for rustc, the compiler run with its limits and queue, and the texts the SDK
 * ships. Good builds use the real compiler, while failures, hangs and queueing are staged with
 * shell scripts posing as rustc, whose error output comes back as the build's message. Limits, the
 * remembered version, the wait observer, the confinement choice and the environment are shared by
 * the whole process. The BuildTest fixture therefore resets the first three around its tests, and
 * the others are set through objects whose lifetime is the test or a block in it. Environment
 * variables are set before threads start, since the builds in those threads depend on them.
 */
#include "runner/build.h"

#include <algorithm>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>
#include <mutex>
#include <atomic>
#include <thread>

#include "engine/indicator.h"
#include "runner/build_wasm_info.h"
#include "runner/confine.h"
#include "runner/gate.h"
#include "runner/tests/toolchain_fixture.h"
#include "sdk/sdk_text.h"

namespace qb {
namespace {

using namespace qb::testing;
namespace fs = std::filesystem;

const char* SIMPLE = SIMPLE_STRATEGY;

// Sorted, because a directory is listed in no particular order. Folders are listed too, so a build
// folder left behind makes the comparisons with this list fail.
std::vector<std::string> cache_entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The module contract: imports only kzx.next () -> i32; exports memory and the three functions.
void expect_contract(const std::vector<uint8_t>& wasm, const std::string& what) {
  // A failing ASSERT in a helper returns from the helper alone; the calling test goes on with its
  // next check.
  auto info = read_wasm_info(wasm);
  ASSERT_TRUE(info.ok()) << what << ": " << info.error();
  ASSERT_EQ(info->imports.size(), 1u) << what;
  const WasmImport& im = info->imports[0];
  EXPECT_EQ(im.module, "kzx") << what;
  EXPECT_EQ(im.name, "next") << what;
  // In the wasm binary format kind 0 is a function and kind 2 a memory, and 0x7F is the value type
  // i32.
  EXPECT_EQ(im.kind, 0) << what;
  EXPECT_TRUE(im.type.params.empty()) << what;
  EXPECT_EQ(im.type.results, std::vector<uint8_t>{0x7F}) << what;
  // Holds pointers into `info->exports`, so it is usable only while `info` is alive and unchanged.
  std::map<std::string, const WasmExport*> ex;
  for (auto& e : info->exports) ex[e.name] = &e;
  // Has to stop here when a name is missing: operator[] would insert a null pointer for it, and
  // the checks below dereference what they get.
  ASSERT_TRUE(ex.count("memory") && ex.count("kzx_abi") && ex.count("kzx_init") && ex.count("kzx_run")) << what;
  EXPECT_EQ(ex["memory"]->kind, 2) << what;
  EXPECT_EQ(ex["kzx_abi"]->kind, 0) << what;
  EXPECT_TRUE(ex["kzx_abi"]->type.params.empty()) << what;
  EXPECT_EQ(ex["kzx_abi"]->type.results, std::vector<uint8_t>{0x7F}) << what;
  for (const char* f : {"kzx_init", "kzx_run"}) {
    EXPECT_EQ(ex[f]->kind, 0) << what << " " << f;
    EXPECT_TRUE(ex[f]->type.params.empty() && ex[f]->type.results.empty()) << what << " " << f;
  }
}

// Returns what the command writes to standard output, or an empty string if no shell could be
// started. The exit status is dropped; a caller who needs it has the command print it.
std::string run_shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

class BuildTest : public ::testing::Test {
 protected:
  // A version learned in an earlier test would otherwise stand in for that of the rustc this test
  // sets up, and the version query would not run.
  void SetUp() override {
    detail::forget_rustc_version();
    cache = temp_dir("cache");
  }
  // Runs after a failed ASSERT too, so a limit of 300 ms or a single test's memory cap does not
  // reach the next test.
  void TearDown() override {
    detail::forget_rustc_version();
    tool_limits().build_ms = BUILD_TIME_LIMIT_S * 1000LL;
    tool_limits().probe_ms = TOOLCHAIN_PROBE_LIMIT_S * 1000LL;
    tool_limits().compiler_memory_mb = DEFAULT_COMPILER_MEMORY_MB;
    tool_limits().compiler_runs = default_compiler_runs();
    // The observers set by the tests capture locals by reference. Those are gone once the test
    // body ends, so no later build may call them.
    set_build_wait_observer(nullptr);
    // With an error_code the removal reports a failure instead of throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(cache, ec);
  }
  fs::path cache;
};

TEST(CacheKey, SipHash13MatchesRustDefaultHasher) {
  struct V {
    size_t n;
    uint64_t h;
  };
  // SipHash reads its input in words of 8 bytes, and the lengths lie on and beside those borders:
  // 0, 1, 7, 8, 9, 15, 16, 63, 64, and one long input.
  const V vs[] = {{0, 0xd1fba762150c532cULL},  {1, 0x486b06067755d7c9ULL},  {7, 0x8a715eaaf55549aaULL},
                  {8, 0x36c186f0aa4cdbebULL},  {9, 0x5176191e3d24cbffULL},  {15, 0x19ed3f1b38f7e4e2ULL},
                  {16, 0xd1c94d62751d7b7bULL}, {63, 0x42ed5c087e0bfe5dULL}, {64, 0x65134a36595a21fbULL},
                  {1000, 0x92a845f3e25c1469ULL}};
  for (const V& v : vs) {
    std::string d;
    // The input bytes are 3, 10, 17 and so on, wrapping at 256: i = 36 gives 255 and i = 37 gives
    // 6.
    for (size_t i = 0; i < v.n; ++i) d.push_back(char(uint8_t(i * 7 + 3)));
    EXPECT_EQ(siphash13(d), v.h) << v.n;
  }
  // A fixed key for fixed parts. A change in the order, the separation or the hashing of the parts
  // shows here, and it would also make every module already in a cache folder unreachable under
  // its old name.
  EXPECT_EQ(build_cache_key("SDK", "fn x() {}", "rustc 1.63.0\n"), "1efbc3dd2cf01dff462e9ec9f401d642");
  EXPECT_EQ(BUILD_WRAPPER.size(), 93u);
  // Every hashed part counts, a comment too.
  std::string k = build_cache_key(sdk_text(), SIMPLE, "v");
  // The key becomes the file name of the module, with .wasm added, so its form matters: 32
  // lower-case hex digits.
  EXPECT_EQ(k.size(), 32u);
  EXPECT_TRUE(std::regex_match(k, std::regex("[0-9a-f]{32}")));
  EXPECT_NE(k, build_cache_key(sdk_text(), std::string(SIMPLE) + "//", "v"));
  EXPECT_NE(k, build_cache_key(sdk_text(), SIMPLE, "w"));
  EXPECT_NE(k, build_cache_key(std::string(sdk_text()) + " ", SIMPLE, "v"));
}

TEST(Sdk, EmbeddedTextsAreTheFiles) {
  const char* root = std::getenv("QB_SOURCE_DIR");
  // Comparing the embedded texts needs the source tree; where the variable is not set the test is
  // skipped and does not fail.
  if (!root) GTEST_SKIP() << "QB_SOURCE_DIR not set";
  EXPECT_EQ(sdk_text(), read_text(fs::path(root) / "sdk" / "sdk.rs"));
  auto ts = strategy_templates();
  ASSERT_EQ(ts.size(), 13u);
  // The order is part of the check, since other code takes entry 0 as the template for an empty
  // strategies folder.
  const char* order[] = {"ema_cross.rs",      "rsi_mean_reversion.rs", "bollinger_breakout.rs", "donchian_turtle.rs",
                         "macd_trend.rs",     "htf_trend.rs",          "london_breakout.rs",    "prev_day_breakout.rs",
                         "fvg_retrace.rs",    "order_block_bos.rs",    "liquidity_sweep.rs",    "ny_open_range.rs",
                         "trail_scale_out.rs"};
  for (size_t i = 0; i < ts.size(); ++i) {
    EXPECT_EQ(ts[i].file, order[i]);
    EXPECT_EQ(ts[i].source, read_text(fs::path(root) / "sdk" / "templates" / order[i])) << order[i];
    // A shipped template that the gate refuses could never be built, so each one has to pass it.
    EXPECT_TRUE(check_source(ts[i].file, ts[i].source).ok()) << order[i];
  }
}

// The first template, seeded into an empty folder and shown to the assistant as the example,
// byte for byte: one description line, 617 bytes, a line feed at the end.
TEST(Sdk, FirstTemplateText) {
  // The line break before the closing delimiter belongs to the literal and is the line feed the
  // text ends with.
  const std::string_view want = R"rs(/// EMA-Cross: long, wenn der schnelle EMA den langsamen von unten kreuzt; flat beim Kreuzen nach unten.
pub struct EmaCross { fast: Ind, slow: Ind }

impl Strategy for EmaCross {
    fn init(c: &mut Ctx) -> Self {
        let (fast, slow) = (c.int("fast", 12, 2, 200), c.int("slow", 26, 5, 400));
        EmaCross { fast: c.ema(Close, fast), slow: c.ema(Close, slow) }
    }
    fn on_bar(&mut self, b: &Bar, o: &mut Orders) {
        if b.cross_over(self.fast, self.slow) {
            o.long();
        }
        if b.cross_under(self.fast, self.slow) {
            o.flat();
        }
    }
}

export!(EmaCross);
)rs";
  const StrategyTemplate& t = strategy_templates()[0];
  EXPECT_EQ(t.file, "ema_cross.rs");
  EXPECT_EQ(t.source, want);
  EXPECT_EQ(t.source.size(), 617u);
  EXPECT_EQ(t.source.substr(0, t.source.find('\n')),
            "/// EMA-Cross: long, wenn der schnelle EMA den langsamen von unten kreuzt; flat beim "
            "Kreuzen nach unten.");
}

// Each request the SDK writes carries the number of outputs the indicator engine plans for it.
TEST(Sdk, RequestOutputsMatchIndicatorKinds) {
  std::string text(sdk_text());
  // Matches calls such as `self.r3(7, `: the digit after r is the number of outputs (3) and the
  // first argument is the request id (7).
  std::regex call(R"(self\.r([1-4])\((\d+), )");
  std::set<unsigned> seen;
  for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
    unsigned outs = std::stoul((*it)[1]);
    unsigned id = std::stoul((*it)[2]);
    auto kind = kind_from_request_id(id);
    ASSERT_TRUE(kind.has_value()) << id;
    EXPECT_EQ(kind_outputs(*kind), outs) << "kind " << id;
    seen.insert(id);
  }
  // 75 different ids, with repeated ones counted once. The check also guards the loop above, which
  // would pass without testing anything if the pattern stopped matching the SDK text.
  EXPECT_EQ(seen.size(), 55u + 20u);
}

TEST_F(BuildTest, AllTemplatesBuildWithRustc) {
  EnvVar home("CARGO_HOME", real_cargo_home().string());
  auto ts = strategy_templates();
  std::vector<Result<WasmBuild>> out(ts.size(), err("not run"));
  std::vector<std::thread> threads;
  // Shared by the eight workers as the index of the next template. fetch-and-add hands out each
  // index once, so the slots of `out` are written without a lock.
  std::atomic<size_t> next{0};
  for (int w = 0; w < 8; ++w)
    threads.emplace_back([&] {
      // The index is taken first and compared afterwards, so every worker overshoots once on its
      // way out: with 13 templates `next` ends at 21.
      for (size_t i; (i = next++) < ts.size();) out[i] = build_wasm(cache, ts[i].source, ts[i].file);
    });
  for (auto& t : threads) t.join();
  // wasm-objdump serves as a second reader beside read_wasm_info. Where it is not installed, the
  // contract is checked by read_wasm_info alone.
  bool have_objdump = std::system("wasm-objdump --version >/dev/null 2>&1") == 0;
  for (size_t i = 0; i < ts.size(); ++i) {
    std::string name(ts[i].file);
    ASSERT_TRUE(out[i].ok()) << name << ": " << out[i].error();
    EXPECT_TRUE(out[i]->compiled_now) << name;
    expect_contract(out[i]->bytes, name);
    if (have_objdump) {
      std::string dump = run_shell("wasm-objdump -x " + out[i]->wasm_path.string() + " 2>&1");
      // Import[1] is the section heading with its count, so it says that there is exactly one
      // import.
      EXPECT_NE(dump.find("Import[1]:"), std::string::npos) << name << dump;
      EXPECT_NE(dump.find("<- kzx.next"), std::string::npos) << name;
      for (const char* e : {"-> \"memory\"", "-> \"kzx_abi\"", "-> \"kzx_init\"", "-> \"kzx_run\""})
        EXPECT_NE(dump.find(e), std::string::npos) << name << " " << e;
    }
  }
  // Only the modules remain: no build folders, no temporary files.
  std::vector<std::string> want;
  for (auto& r : out) want.push_back(r->key + ".wasm");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(cache_entries(cache), want);
  // A second build is a cache hit.
  auto again = build_wasm(cache, ts[0].source, ts[0].file);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->compiled_now);
  EXPECT_EQ(again->bytes, out[0]->bytes);
}

TEST_F(BuildTest, CompilerErrorsNameTheStrategyFile) {
  EnvVar home("CARGO_HOME", real_cargo_home().string());
  std::string src = "pub struct T;\nimpl Strategy for T {\n    fn init(c: &mut Ctx) -> Self { let x: u32 = \"s\"; T }\n"
                    "    fn on_bar(&mut self, b: &Bar, o: &mut Orders) {}\n}\nexport!(T);\n";
  auto r = build_wasm(cache, src, "mein_test.rs");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("--> mein_test.rs:3:"), std::string::npos) << r.error();
  EXPECT_EQ(r.error().find("user.rs"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("error"), std::string::npos);
  // The compiler's closing line breaks are trimmed from the message.
  EXPECT_FALSE(std::isspace(static_cast<unsigned char>(r.error().back())));
  EXPECT_TRUE(cache_entries(cache).empty()) << "nothing is cached and the build folder is gone";
}

TEST_F(BuildTest, CacheHitNeedsNoCompilerOnceTheVersionIsKnown) {
  fs::path empty = temp_dir("nothing");
  std::string src = unique_source("hit");
  std::string key;
  {
    EnvVar home("CARGO_HOME", real_cargo_home().string());
    auto r = build_wasm(cache, src, "hit.rs");
    ASSERT_TRUE(r.ok()) << r.error();
    key = r->key;
  }
  // From here on rustc can be found neither through CARGO_HOME nor through PATH, while the version
  // from the build above is still remembered. That is enough to form the key and find the module.
  EnvVar home("CARGO_HOME", empty.string());
  EnvVar path("PATH", empty.string());
  auto hit = build_wasm(cache, src, "hit.rs");
  ASSERT_TRUE(hit.ok()) << hit.error();
  EXPECT_FALSE(hit->compiled_now);
  EXPECT_EQ(hit->key, key);
  // One more comment line gives a new key and so a real compiler run. The message says `nicht
  // startbar`, the wording for a failed build start; below, where the version query fails first,
  // it is `nicht gefunden`.
  auto miss = build_wasm(cache, src + "// anders\n", "hit.rs");
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.error(), "rustc nicht startbar: Datei oder Verzeichnis nicht gefunden (os error 2)");
  // Without a known version even a cached source needs the compiler.
  detail::forget_rustc_version();
  // The module is still in the folder, but the key includes the version, so without it the file
  // cannot be looked up.
  auto cold = build_wasm(cache, src, "hit.rs");
  ASSERT_FALSE(cold.ok());
  EXPECT_EQ(cold.error(), "rustc nicht gefunden: Datei oder Verzeichnis nicht gefunden (os error 2)");
  // The gate runs before anything else, also on a cached source.
  auto gated = build_wasm(cache, "extern crate x;", "g.rs");
  ASSERT_FALSE(gated.ok());
  EXPECT_EQ(gated.error(), "g.rs: Zeile 1: `extern` ist in Strategien nicht erlaubt");
}

// All eight callers have to end with the same key and bytes, and the folder with a single module,
// whichever thread did the work. A temporary file or build folder left by any of them would be a
// second entry.
TEST_F(BuildTest, EightThreadsBuildOneSource) {
  EnvVar home("CARGO_HOME", real_cargo_home().string());
  std::string src = unique_source("eight");
  std::vector<Result<WasmBuild>> out(8, err("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { out[i] = build_wasm(cache, src, "acht.rs"); });
  for (auto& t : threads) t.join();
  for (auto& r : out) {
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->key, out[0]->key);
    EXPECT_EQ(r->bytes, out[0]->bytes);
  }
  EXPECT_EQ(cache_entries(cache), std::vector<std::string>{out[0]->key + ".wasm"});
}

TEST_F(BuildTest, DamagedCachedModuleIsRebuiltOnce) {
  EnvVar home("CARGO_HOME", real_cargo_home().string());
  std::string src = unique_source("damaged");
  auto first = build_wasm(cache, src, "d.rs");
  ASSERT_TRUE(first.ok()) << first.error();
  // Two kinds of damage: text that is no module at all, and the first 100 bytes of the real one.
  // The second still begins with a valid header, so a look at the header alone would accept it.
  for (std::string junk : {std::string("not a module"), std::string(first->bytes.begin(), first->bytes.begin() + 100)}) {
    write_text(first->wasm_path, junk);
    auto again = build_wasm(cache, src, "d.rs");
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_TRUE(again->compiled_now);
    // The rebuilt module is byte for byte the first one: the same source and compiler give the
    // same output.
    EXPECT_EQ(again->bytes, first->bytes);
  }
}

TEST_F(BuildTest, VersionQueryCannotStart) {
  fs::path empty = temp_dir("nothing");
  EnvVar home("CARGO_HOME", empty.string());
  // PATH names a folder that does not exist, and the fixture has forgotten the version, so the
  // failure comes from the version query and no build is tried.
  EnvVar path("PATH", (empty / "none").string());
  auto r = build_wasm(cache, SIMPLE, "t.rs");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "rustc nicht gefunden: Datei oder Verzeichnis nicht gefunden (os error 2)");
}

TEST_F(BuildTest, VersionQueryFails) {
  // The message is padded with blanks on purpose of the check: the expected error has them trimmed
  // and carries the tool's text, not its exit status 3.
  fs::path h = fake_tool_home("vv", "rustc", "echo '  kaputte Installation  ' >&2\nexit 3");
  EnvVar home("CARGO_HOME", h.string());
  auto r = build_wasm(cache, SIMPLE, "t.rs");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "rustc -vV: kaputte Installation");
}

// A version query that hangs is stopped at its limit, whether it keeps its output open or not.
TEST_F(BuildTest, HangingVersionQueriesAreStopped) {
  struct Case {
    const char* tag;
    const char* script;
  };
  // The first script holds its output open while it sleeps. The second closes it, so the reader
  // sees the end of the output at once although the process lives on; the limit has to cover the
  // wait for the exit as well as the reading.
  const Case cases[] = {
      {"vvhang", "/bin/sleep 30"},
      {"vvquiet", "exec >/dev/null 2>&1\n/bin/sleep 30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    // SetUp clears the version only once per test, and each round has to query its own script.
    detail::forget_rustc_version();
    fs::path h = fake_tool_home(c.tag, "rustc", c.script);
    EnvVar home("CARGO_HOME", h.string());
    tool_limits().probe_ms = 300;
    auto t0 = std::chrono::steady_clock::now();
    auto r = build_wasm(cache, SIMPLE, "t.rs");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "rustc -vV: Zeitlimit (1 s) überschritten");
    // Far below the 30 s the script sleeps, so the query was cut short and not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  }
}

// A compiler that passes the version query and then fails in the build as the script says.
fs::path fake_rustc(const std::string& tag, const std::string& build_body) {
  // Answers `-vV` with a made-up version and exit 0, and runs the given body on any other call.
  // Without the first branch a build would already end at the version query and the body would
  // never be reached.
  return fake_tool_home(tag, "rustc",
                        "if [ \"$1\" = \"-vV\" ]; then echo 'rustc 0.0.0-fake'; exit 0; fi\n" + build_body);
}

TEST_F(BuildTest, CompilerEnvironmentHasNoRustcBootstrap) {
  // The script prints its environment and working folder to standard error and fails, because a
  // failed compiler's error output becomes the build's message. That is how the test gets to see
  // them.
  fs::path h = fake_rustc("env", "/usr/bin/env >&2\npwd >&2\nexit 1");
  EnvVar home("CARGO_HOME", h.string());
  EnvVar boot("RUSTC_BOOTSTRAP", std::string("1"));
  EnvVar marker("QB_MARKER", std::string("da"));
  auto r = build_wasm(cache, SIMPLE, "t.rs");
  ASSERT_FALSE(r.ok());
  // The variable is set in the test process above, so its absence here means it was removed for
  // the child.
  EXPECT_EQ(r.error().find("RUSTC_BOOTSTRAP"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("QB_MARKER=da"), std::string::npos) << "the rest is inherited";
  EXPECT_NE(r.error().find("/build-"), std::string::npos) << "runs in its build folder";
  EXPECT_TRUE(cache_entries(cache).empty());
}

TEST_F(BuildTest, SilentCompilerFailureStillHasAMessage) {
  fs::path h = fake_rustc("silent", "exit 1");
  EnvVar home("CARGO_HOME", h.string());
  auto r = build_wasm(cache, SIMPLE, "t.rs");
  ASSERT_FALSE(r.ok());
  // With nothing on either output there is no text to pass on, so the message is made from the
  // exit status.
  EXPECT_EQ(r.error(), "rustc beendet mit Status 1 ohne Meldung");
}

TEST_F(BuildTest, SuccessWithoutOutputIsABuildFolderError) {
  fs::path h = fake_rustc("noout", "exit 0");
  EnvVar home("CARGO_HOME", h.string());
  auto r = build_wasm(cache, SIMPLE, "t.rs");
  ASSERT_FALSE(r.ok());
  // Exit 0 alone does not count as success: the module is then read from the build folder, and the
  // missing file gives the system's error 2.
  EXPECT_EQ(r.error(), "Build-Verzeichnis: Datei oder Verzeichnis nicht gefunden (os error 2)");
  EXPECT_TRUE(cache_entries(cache).empty());
}

// The fake compilers below keep their notes outside their build folder, where a confined
// compiler may not write.
struct Unconfined {
  // Pairs the switch with its reset, so confinement is chosen normally again even when an ASSERT
  // leaves the test early. Has to be created before the first build of the test.
  Unconfined() { detail::force_confinement(ConfineKind::None); }
  ~Unconfined() { detail::force_confinement(std::nullopt); }
};

TEST_F(BuildTest, HangingCompilerIsKilledWithItsChildren) {
  Unconfined unconfined;
  // Lies beside the cache folder and not in it, since the test expects that folder to be empty at
  // the end.
  fs::path pidfile = cache.parent_path() / (cache.filename().string() + ".pid");
  // The sleep is a child of the script and so a grandchild of the test. Killing the script alone
  // would leave it running for the full minute; its process id is noted so that this can be
  // checked.
  fs::path h = fake_rustc("hang", "/bin/sleep 60 &\necho $! > " + pidfile.string() + "\nwait");
  EnvVar home("CARGO_HOME", h.string());
  tool_limits().build_ms = 300;
  auto t0 = std::chrono::steady_clock::now();
  auto r = build_wasm(cache, SIMPLE, "t.rs");
  ASSERT_FALSE(r.ok());
  // The expected text names 120 s although the limit was cut to 300 ms for the test, so it does
  // not follow the value set in tool_limits().
  EXPECT_EQ(r.error(), "rustc: Zeitlimit (120 s) überschritten");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_TRUE(cache_entries(cache).empty()) << "the build folder is removed";
  int pid = std::stoi(read_text(pidfile));
  // The grandchild is gone (or a zombie waiting for its new parent).
  bool alive = false;
  // Killing is not instant, so the state is polled for up to a second (100 times 10 ms).
  for (int i = 0; i < 100; ++i) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    // A line in /proc/PID/stat reads like `123 (sleep) Z 1`. The name in brackets may itself
    // contain brackets or blanks, so the last `)` is searched; the state letter stands two places
    // after it, here at 10 + 2 = 12. An empty read means the process is gone.
    size_t p = stat.rfind(')');
    alive = !stat.empty() && p != std::string::npos && stat.size() > p + 2 && stat[p + 2] != 'Z';
    if (!alive) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(alive);
  fs::remove(pidfile);
}

// A fake compiler that notes every run: its start in `runs`, how many ran at that moment (by
// marker files in `live`), then works until the file `gate` exists and writes an empty but
// well-formed module. The test opens the gate once every build has arrived.
fs::path counting_rustc(const std::string& tag, const fs::path& live, const fs::path& runs, const fs::path& gate) {
  // The script creates its marker in this folder by redirection, which would fail if the folder
  // did not exist.
  fs::create_directories(live);
  // The marker is named after the script's process id and made before the count, so a run counts
  // itself. The note is the start of user.rs without line breaks plus the count, for example `//
  // s0 1`. The wait for the gate ends after about 20 s (400 times 0.05 s) even if the file never
  // appears, so a failed test does not hang.
  return fake_rustc(tag, "m=" + live.string() + "/$$\n: > $m\n"
                         "echo \"$(head -c 40 user.rs | tr -d '\\n') $(ls " + live.string() + " | wc -l)\" >> " +
                         runs.string() + "\nn=0\nwhile [ ! -e " + gate.string() +
                         " ] && [ $n -lt 400 ]; do /bin/sleep 0.05; n=$((n+1)); done\nrm -f $m\n"
                         "printf '\\000asm\\001\\000\\000\\000' > out.wasm");
}

// Also called while the fake compilers are still running, so the list may grow from one call to
// the next.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(read_text(p));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST_F(BuildTest, CompilerRunsAreBoundedAndWaitInOrder) {
  Unconfined unconfined;
  fs::path live = cache.parent_path() / (cache.filename().string() + ".live");
  fs::path runs = cache.parent_path() / (cache.filename().string() + ".runs");
  fs::path gate = cache.parent_path() / (cache.filename().string() + ".gate");
  EnvVar home("CARGO_HOME", counting_rustc("bounded", live, runs, gate).string());
  tool_limits().compiler_runs = 2;
  // The builds report from their own threads, so the list of notes needs a lock.
  std::mutex m;
  std::vector<BuildWaitNote> notes;
  set_build_wait_observer([&](const BuildWaitNote& n) {
    std::lock_guard l(m);
    notes.push_back(n);
  });
  const int n = 6;
  std::vector<Result<WasmBuild>> out(n, err("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    // `i` is captured by value because the loop changes it while the thread runs. The sources
    // differ in their number, so no two builds can share a compiler run.
    threads.emplace_back([&, i] { out[i] = build_wasm(cache, "// s" + std::to_string(i) + "\n", "s" + std::to_string(i) + ".rs"); });
    // A known order of arrival: the next build comes once this one holds or waits for a compiler.
    for (int k = 0; k < 2000; ++k) {
      // While the gate is shut no fake compiler finishes, so the lines in `runs` are the builds
      // holding a slot. For i = 3 that is two lines plus two waiting builds, 4 in all. The poll
      // gives up after about 10 s.
      CompilerLoad l = compiler_load();
      if (l.waiting + lines_of(runs).size() >= size_t(i + 1)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  write_text(gate, "");
  for (auto& t : threads) t.join();
  for (auto& r : out) EXPECT_TRUE(r.ok()) << r.error();
  std::vector<std::string> started;
  size_t most = 0;
  for (const std::string& l : lines_of(runs)) {
    // From `// s3 2` this takes the two characters at position 3, `s3`, and below the number after
    // the last blank, 2.
    started.push_back(l.substr(3, 2));
    most = std::max<size_t>(most, std::stoul(l.substr(l.rfind(' ') + 1)));
  }
  // Two slots: neighbours in the queue may note their start in either order (the fake
  // compilers are separate processes), but a build never starts before the one two places ahead.
  std::vector<std::string> sorted = started;
  std::sort(sorted.begin(), sorted.end());
  // Each source was compiled once: none was lost in the queue and none ran twice.
  EXPECT_EQ(sorted, (std::vector<std::string>{"s0", "s1", "s2", "s3", "s4", "s5"}));
  auto pos = [&](int k) { return std::find(started.begin(), started.end(), "s" + std::to_string(k)) - started.begin(); };
  for (int k = 0; k + 2 < n; ++k) EXPECT_LT(pos(k), pos(k + 2)) << k;
  // Equality checks both sides: the limit of two was never passed, and both slots were really used
  // at the same time.
  EXPECT_EQ(most, 2u);
  // The four later builds were told that they wait, with the builds queued before them, and
  // again when their compiler started.
  std::vector<std::string> told;
  for (auto& k : notes) told.push_back(k.name + (k.waiting ? " wartet " + std::to_string(k.ahead) : " startet"));
  // Of six builds two get a slot at once, and s2 to s5 wait. `ahead` counts queued builds and not
  // running ones: s2 has 0 before it although two compilers run, and s5 has 3.
  EXPECT_EQ(std::count_if(notes.begin(), notes.end(), [](auto& k) { return k.waiting; }), 4);
  EXPECT_EQ(told.front(), "s2.rs wartet 0");
  EXPECT_NE(std::find(told.begin(), told.end(), "s5.rs wartet 3"), told.end());
  // Slots and queue places are given back once all builds are done; a leak would slow or block
  // later builds in the process.
  EXPECT_EQ(compiler_load().running, 0u);
  EXPECT_EQ(compiler_load().waiting, 0u);
}

TEST_F(BuildTest, IdenticalSourcesShareOneCompilerRun) {
  Unconfined unconfined;
  fs::path live = cache.parent_path() / (cache.filename().string() + ".live");
  fs::path runs = cache.parent_path() / (cache.filename().string() + ".runs");
  fs::path gate = cache.parent_path() / (cache.filename().string() + ".gate");
  EnvVar home("CARGO_HOME", counting_rustc("shared", live, runs, gate).string());
  // Counts the callers told that they wait for a build of the same source; the bool adds 0 or 1.
  std::atomic<int> same{0};
  set_build_wait_observer([&](const BuildWaitNote& n) { same += n.same_source && n.waiting; });
  std::vector<Result<WasmBuild>> out(5, err("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 5; ++i) threads.emplace_back([&, i] { out[i] = build_wasm(cache, "// eins\n", "e.rs"); });
  // The gate may open only when all four others are attached to the first run. One that came later
  // would find the finished module in the cache, and the count of 4 below would fail.
  for (int k = 0; k < 2000 && same.load() < 4; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  write_text(gate, "");
  for (auto& t : threads) t.join();
  for (auto& r : out) EXPECT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(lines_of(runs).size(), 1u);
  EXPECT_EQ(same.load(), 4);
  // A failing compiler's message reaches every caller of the shared run under its own name.
  fs::path h = fake_rustc("sharedfail", "/bin/sleep 0.3\necho 'error: kaputt\n --> user.rs:1:1' >&2\nexit 1");
  EnvVar home2("CARGO_HOME", h.string());
  // The next builds use another fake compiler, which should be asked for its own version.
  detail::forget_rustc_version();
  std::vector<Result<WasmBuild>> bad(3, err("not run"));
  threads.clear();
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&, i] { bad[i] = build_wasm(cache, "// zwei\n", "n" + std::to_string(i) + ".rs"); });
  for (auto& t : threads) t.join();
  // The compiler's text says user.rs for all three callers, and each gets it with its own file
  // name put in, although the source and the failure are the same.
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(bad[i].ok());
    EXPECT_EQ(bad[i].error(), "error: kaputt\n --> n" + std::to_string(i) + ".rs:1:1");
  }
}

// A source whose macro doubles its tokens at every step: the compiler hits its memory limit
// and the user reads why, instead of the machine running out of memory.
TEST_F(BuildTest, CompilerMemoryLimitStopsMacroBlowUp) {
  EnvVar home("CARGO_HOME", real_cargo_home().string());
  tool_limits().compiler_memory_mb = 900;
  // Each expansion doubles the tokens: `d!(x)` becomes `d!(@ x x)`, then `d!(x x x x)`. After 20
  // steps that is 2^20, over a million tokens, so memory gives out long before the compiler's
  // recursion limit ends it.
  const std::string bomb =
      "macro_rules! d { (@ $($t:tt)*) => { d!($($t)* $($t)*) }; ($($t:tt)*) => { d!(@ $($t)* $($t)*) }; }\n"
      "pub fn f() { d!(x); }\n" + unique_source("bomb");
  // The gate accepts this source, so the failure below is the work of the memory limit.
  ASSERT_TRUE(check_source("bombe.rs", bomb).ok());
  auto t0 = std::chrono::steady_clock::now();
  auto r = build_wasm(cache, bomb, "bombe.rs");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "rustc: Speicherlimit (900 MB) beim Übersetzen überschritten – die Strategie erzeugt zu viel "
                       "Code (z. B. durch sich vervielfachende Makros)");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
  EXPECT_TRUE(cache_entries(cache).empty());
  // An ordinary strategy builds within the same limit.
  auto ok = build_wasm(cache, unique_source("under the limit"), "t.rs");
  EXPECT_TRUE(ok.ok()) << ok.error();
}

TEST_F(BuildTest, CompilerChildGetsTheAddressSpaceLimit) {
  fs::path h = fake_rustc("ulimit", "ulimit -v >&2\nexit 1");
  EnvVar home("CARGO_HOME", h.string());
  tool_limits().compiler_memory_mb = 512;
  auto r = build_wasm(cache, SIMPLE, "t.rs");
  ASSERT_FALSE(r.ok());
  // `ulimit -v` prints kilobytes, so 512 MB arrive as 524288. The script's line break is trimmed
  // from the message.
  EXPECT_EQ(r.error(), std::to_string(512 * 1024));
}

TEST(ToolCommand, LookupRules) {
  // Two layouts: `a` is a cargo home with bin directly inside, `b` a user's home with .cargo/bin
  // below it.
  fs::path a = temp_dir("home-a"), b = temp_dir("home-b");
  write_text(a / "bin" / "rustc", "x");
  write_text(b / ".cargo" / "bin" / "rustc", "x");
  fs::create_directories(b / ".cargo" / "bin" / "rustup");  // a folder does not count
  {
    EnvVar c("CARGO_HOME", a.string());
    EnvVar u("HOME", b.string());
    EXPECT_EQ(cargo_tool_command("rustc").program, (a / "bin" / "rustc").string());
    // A tool not found in the cargo home is returned as its bare name, which leaves the search to
    // PATH.
    EXPECT_EQ(cargo_tool_command("rustup").program, "rustup");
  }
  {
    EnvVar c("CARGO_HOME", (a / "empty").string());
    EnvVar u("HOME", b.string());
    EXPECT_EQ(cargo_tool_command("rustc").program, "rustc") << "CARGO_HOME set: the profile is not asked";
  }
  {
    // a relative home names the same file from any working folder
    EnvVar c("CARGO_HOME", fs::relative(a, fs::current_path()).string());
    // The compiler runs in its own build folder, where a relative program path would point
    // somewhere else.
    const fs::path got = cargo_tool_command("rustc").program;
    EXPECT_TRUE(got.is_absolute()) << got;
    EXPECT_TRUE(fs::equivalent(got, a / "bin" / "rustc")) << got;
  }
  {
    EnvVar c("CARGO_HOME", std::nullopt);
    EnvVar u("HOME", b.string());
    EXPECT_EQ(cargo_tool_command("rustc").program, (b / ".cargo" / "bin" / "rustc").string());
    // The folder named rustup under .cargo/bin is passed over, so the answer is again the bare
    // name.
    EXPECT_EQ(cargo_tool_command("rustup").program, "rustup");
  }
  {
    EnvVar c("CARGO_HOME", std::nullopt);
    EnvVar u("HOME", std::nullopt);
    // With neither variable there is no folder to look in, and PATH decides.
    EXPECT_EQ(cargo_tool_command("rustc").program, "rustc");
  }
  fs::remove_all(a);
  fs::remove_all(b);
}

TEST(Templates, SeedAnEmptyStrategiesFolderOnly) {
  fs::path d = temp_dir("strategies");
  ASSERT_TRUE(seed_strategies_folder(d).ok());
  EXPECT_EQ(cache_entries(d), std::vector<std::string>{"ema_cross.rs"});
  EXPECT_EQ(read_text(d / "ema_cross.rs"), strategy_templates()[0].source);
  fs::remove(d / "ema_cross.rs");
  // An empty subfolder is enough for the strategies folder to count as used: the second call
  // succeeds but writes nothing, so a template the user deleted does not come back.
  fs::create_directories(d / "sub");
  ASSERT_TRUE(seed_strategies_folder(d).ok());
  EXPECT_EQ(cache_entries(d), std::vector<std::string>{"sub"});
  fs::remove_all(d);
}

// The SDK and the templates also compile with a current compiler (checked for the host target:
// the current toolchain on these machines has no wasm32 standard library).
TEST(Sdk, TemplatesCheckWithCurrentRustc) {
  std::string rustc;
  // An explicit path in QB_CURRENT_RUSTC wins over the one in the user's home.
  if (const char* e = std::getenv("QB_CURRENT_RUSTC")) rustc = e;
  else if (const char* home = std::getenv("HOME"); home && fs::exists(fs::path(home) / ".cargo/bin/rustc"))
    rustc = (fs::path(home) / ".cargo/bin/rustc").string();
  // Starting it once with `--version` shows that it really runs. Its error output is thrown away,
  // so an unusable file gives empty text and the test is skipped.
  if (rustc.empty() || run_shell(rustc + " --version 2>/dev/null").empty()) GTEST_SKIP() << "no current rustc";
  auto ts = strategy_templates();
  std::vector<std::string> outs(ts.size());
  std::vector<fs::path> dirs(ts.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ts.size(); ++i) {
    dirs[i] = temp_dir("current");
    // The wrapper, the SDK and the strategy go in as main.rs, sdk.rs and user.rs, in a folder per
    // template so that the parallel compilers do not overwrite each other's files.
    write_text(dirs[i] / "main.rs", std::string(BUILD_WRAPPER));
    write_text(dirs[i] / "sdk.rs", std::string(sdk_text()));
    write_text(dirs[i] / "user.rs", std::string(ts[i].source));
    threads.emplace_back([&, i] {
      // Emitting metadata checks the code without generating or linking a library. The shell
      // appends `rc=` and the status because run_shell does not return it.
      outs[i] = run_shell("cd " + dirs[i].string() + " && " + rustc +
                          " --edition=2021 --crate-type=cdylib --crate-name=strategy -Cpanic=abort"
                          " --emit=metadata -o m.rmeta main.rs 2>&1; echo \"rc=$?\"");
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < ts.size(); ++i) {
    EXPECT_NE(outs[i].find("rc=0"), std::string::npos) << ts[i].file << "\n" << outs[i];
    // Warnings fail the test too, even though the compiler then still ends with status 0.
    EXPECT_EQ(outs[i].find("warning"), std::string::npos) << ts[i].file << "\n" << outs[i];
    fs::remove_all(dirs[i]);
  }
}

}  // namespace
}  // namespace qb
