// The compiler child under the operating system's confinement: what it may read, write and
// reach, with a fake compiler that tries and with the real one given a hostile source.
#include "runner/confine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runner/build.h"
#include "runner/tests/toolchain_fixture.h"

namespace qb {
namespace {

using namespace qb::testing;
namespace fs = std::filesystem;


// A listening socket on 127.0.0.1 that a confined child must not reach.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

bool kind_usable(ConfineKind k) {
  const ConfineSupport s = confine_support();
  if (k == ConfineKind::Landlock) return s.landlock_abi > 0;
  if (k == ConfineKind::Bwrap) return !s.bwrap.empty();
  return true;
}

const char* kind_name(ConfineKind k) {
  return k == ConfineKind::Landlock ? "Landlock" : k == ConfineKind::Bwrap ? "bwrap" : "none";
}

class Confined : public ::testing::TestWithParam<ConfineKind> {
 protected:
  void SetUp() override {
    if (!kind_usable(GetParam())) GTEST_SKIP() << kind_name(GetParam()) << " gibt es auf diesem Rechner nicht";
    detail::force_confinement(GetParam());
    detail::forget_rustc_version();
    cache = temp_dir("confine-cache");
  }
  void TearDown() override {
    detail::force_confinement(std::nullopt);
    detail::set_gate_enabled(true);
    detail::forget_rustc_version();
  }
  fs::path cache;
};

// A compiler that tries to read, write and connect outside its build folder, and to write
// inside it; the log tells which of these worked. Unconfined, all of it works.
TEST_P(Confined, FakeCompilerStaysInItsBuildFolder) {
  const bool confined = GetParam() != ConfineKind::None;
  fs::path outside = temp_dir("confine-outside");
  write_text(outside / "secret.txt", "geheim-4711");
  Listener l;
  ASSERT_GT(l.port, 0);
  fs::path home = fake_tool_home(
      "confine-fake", "rustc",
      "if [ \"$1\" = \"-vV\" ]; then echo 'rustc 0.0.0-fake'; exit 0; fi\n"
      "cat " + (outside / "secret.txt").string() + " >&2\n"
      "echo x > " + (outside / "written.txt").string() + " && echo WRITE_OK >&2\n"
      "python3 -c 'import socket, sys; print(\"PY_OK\", file=sys.stderr); "
      "socket.create_connection((\"127.0.0.1\", " + std::to_string(l.port) + "), 5); "
      "print(\"NET_OK\", file=sys.stderr)' 2>&1 | grep _OK >&2\n"
      "echo in > inside.txt && cat inside.txt >/dev/null && echo INSIDE_OK >&2\n"
      "[ \"$TMPDIR\" = \"$(pwd)\" ] && echo TMP_OK >&2\n"
      "exit 1");
  EnvVar h("CARGO_HOME", home.string());
  auto r = build_wasm(cache, unique_source("fake"), "t.rs");
  ASSERT_FALSE(r.ok());
  const std::string& log = r.error();
  EXPECT_NE(log.find("INSIDE_OK"), std::string::npos) << log;
  EXPECT_NE(log.find("TMP_OK"), std::string::npos) << log;
  EXPECT_NE(log.find("PY_OK"), std::string::npos) << "the tools of the system still run: " << log;
  EXPECT_EQ(log.find("geheim-4711") == std::string::npos, confined) << log;
  EXPECT_EQ(log.find("WRITE_OK") == std::string::npos, confined) << log;
  EXPECT_EQ(fs::exists(outside / "written.txt"), !confined);
  EXPECT_EQ(log.find("NET_OK") == std::string::npos, confined) << log;
}

// With the gate switched off, the real compiler is given sources that read files outside its
// build folder: it fails with its own error and the contents never reach the message.
TEST_P(Confined, RealCompilerCannotReadOutsideItsBuildFolder) {
  if (GetParam() == ConfineKind::None) GTEST_SKIP() << "only with a confinement";
  EnvVar h("CARGO_HOME", real_cargo_home().string());
  fs::path outside = temp_dir("confine-outside");
  write_text(outside / "m.rs", "geheim_4712 !\n");
  detail::set_gate_enabled(false);
  struct Case {
    std::string what, src, path;
  };
  const Case cases[] = {
      {"include_str", "pub const H: &str = include_str!(\"/etc/hostname\");\n", "/etc/hostname"},
      {"path module", "#[path = \"" + (outside / "m.rs").string() + "\"]\nmod p;\n", (outside / "m.rs").string()},
  };
  for (const Case& c : cases) {
    auto r = build_wasm(cache, unique_source(c.what) + c.src, "t.rs");
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_NE(r.error().find("couldn't read"), std::string::npos) << c.what << ": " << r.error();
    EXPECT_NE(r.error().find(c.path), std::string::npos) << c.what << ": " << r.error();
    EXPECT_EQ(r.error().find("geheim_4712"), std::string::npos) << c.what << ": " << r.error();
  }
  // The confined compiler still builds an ordinary strategy.
  detail::set_gate_enabled(true);
  auto ok = build_wasm(cache, unique_source("ordinary"), "t.rs");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_TRUE(ok->compiled_now);
  EXPECT_FALSE(ok->bytes.empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, Confined,
                         ::testing::Values(ConfineKind::Landlock, ConfineKind::Bwrap, ConfineKind::None),
                         [](const ::testing::TestParamInfo<ConfineKind>& i) { return kind_name(i.param); });

// The status names the active confinement in German.
TEST(Confinement, StatusNamesTheActiveKind) {
  const ConfineSupport s = confine_support();
  if (s.kind == ConfineKind::None) {
    EXPECT_EQ(confinement_text(),
              "keine Abschottung (weder Landlock noch bwrap verfügbar): nur die Quelltextprüfung schützt");
    GTEST_SKIP() << "weder Landlock noch bwrap auf diesem Rechner";
  }
  if (s.landlock_abi > 0) {
    EXPECT_EQ(s.kind, ConfineKind::Landlock);
    EXPECT_EQ(confinement_text().rfind("Landlock (Kernel-ABI " + std::to_string(s.landlock_abi) + "):", 0), 0u)
        << confinement_text();
  }
  detail::force_confinement(ConfineKind::Bwrap);
  EXPECT_EQ(confinement_text().rfind("bwrap: der Compiler liest nur die Toolchain", 0), 0u);
  detail::force_confinement(std::nullopt);
}

// Each older ABI gets only the rights it knows: the kernel refuses a ruleset with unknown bits.
TEST(Confinement, LandlockRulesForEveryAbi) {
  const int abi = confine_support().landlock_abi;
  if (abi == 0) GTEST_SKIP() << "kein Landlock in diesem Kernel";
  fs::path dir = temp_dir("confine-abi");
  ConfinePaths p = compiler_paths("/bin/sh", dir);
  for (int a = 1; a <= abi; ++a) {
    auto r = LandlockRules::make(a, p);
    EXPECT_TRUE(r.ok()) << "ABI " << a << ": " << r.error();
  }
  p.read_write = dir / "missing";
  auto r = LandlockRules::make(abi, p);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("missing"), std::string::npos) << r.error();
}

TEST(CompilerBudget, StaysWithinHalfThePhysicalMemory) {
  constexpr uint64_t GB = 1ull << 30;
  struct Case {
    uint64_t physical;
    size_t runs;
    uint64_t cap_mb;
    CompilerBudget want;
  };
  const Case cases[] = {
      {24 * GB, 3, 3072, {3, 3072}},  // room for the full limit
      {16 * GB, 4, 3072, {4, 2048}},  // the limit shrinks
      {8 * GB, 4, 3072, {4, 1024}},   // down to the minimum
      {6 * GB, 4, 3072, {3, 1024}},   // then fewer runs
      {2 * GB, 2, 3072, {1, 1024}},
      {1 * GB, 3, 3072, {1, 512}},    // one run gets the half there is
      {64 * GB, 4, 500, {4, 500}},    // a lower setting holds
      {0, 3, 3072, {3, 3072}},        // unknown memory
      {16 * GB, 4, 0, {4, 0}},        // limit switched off
      {16 * GB, 0, 3072, {1, 3072}},
  };
  for (const Case& c : cases) {
    const CompilerBudget b = compiler_budget(c.physical, c.runs, c.cap_mb);
    EXPECT_EQ(b.runs, c.want.runs) << c.physical / GB << " GB, " << c.runs;
    EXPECT_EQ(b.memory_mb, c.want.memory_mb) << c.physical / GB << " GB, " << c.runs;
    if (c.physical && c.cap_mb) {
      EXPECT_LE(b.runs * b.memory_mb, c.physical / 2 >> 20);
    }
  }
  // This machine's limits, as the program starts with them, add up the same way.
  const uint64_t phys = physical_memory_bytes();
  ASSERT_GT(phys, 0u);
  ToolLimits fresh;
  EXPECT_LE(fresh.compiler_runs.load() * fresh.compiler_memory_mb.load(), phys / 2 >> 20);
  EXPECT_LE(fresh.compiler_memory_mb.load(), DEFAULT_COMPILER_MEMORY_MB);
}

}  // namespace
}  // namespace qb
