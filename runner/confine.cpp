#include "runner/confine.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <mutex>

#include "common/os_error.h"
#include "runner/build_process.h"

namespace qb {

namespace fs = std::filesystem;

namespace {

// The kernel's interface, spelled out here: the system headers may be older than the kernel.
struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;  // ABI 4
  uint64_t scoped;              // ABI 6
};
struct __attribute__((packed)) PathBeneathAttr {
  uint64_t allowed_access;
  int32_t parent_fd;
};
constexpr uint32_t CREATE_RULESET_VERSION = 1u << 0;
constexpr int RULE_PATH_BENEATH = 1;

constexpr uint64_t FS_EXECUTE = 1ull << 0, FS_WRITE_FILE = 1ull << 1, FS_READ_FILE = 1ull << 2,
                   FS_READ_DIR = 1ull << 3, FS_REFER = 1ull << 13, FS_TRUNCATE = 1ull << 14,
                   FS_IOCTL_DEV = 1ull << 15;
constexpr uint64_t FS_ABI1 = (1ull << 13) - 1;  // execute … make_sym
constexpr uint64_t NET_BIND_TCP = 1ull << 0, NET_CONNECT_TCP = 1ull << 1;
constexpr uint64_t SCOPE_ABSTRACT_UNIX = 1ull << 0, SCOPE_SIGNAL = 1ull << 1;
// The rights that a rule on a file (not a folder) may carry.
constexpr uint64_t FS_FILE_RIGHTS = FS_EXECUTE | FS_WRITE_FILE | FS_READ_FILE | FS_TRUNCATE | FS_IOCTL_DEV;

// Only the rights each ABI knows may be asked for: a newer bit makes an older kernel refuse.
uint64_t fs_rights(int abi) {
  uint64_t r = FS_ABI1;
  if (abi >= 2) r |= FS_REFER;
  if (abi >= 3) r |= FS_TRUNCATE;
  if (abi >= 5) r |= FS_IOCTL_DEV;
  return r;
}

int landlock_abi() {
  const long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, CREATE_RULESET_VERSION);
  return v > 0 ? int(v) : 0;
}

std::string find_program(const char* name) {
  std::string p = resolve_program(name);
  return p.find('/') != std::string::npos && ::access(p.c_str(), X_OK) == 0 ? p : std::string();
}

// Whether bwrap can set up its namespaces here (it cannot in some containers).
bool bwrap_runs(const std::string& bwrap) {
  ToolCommand cmd;
  cmd.program = bwrap;
  cmd.args = {"--unshare-net", "--unshare-pid", "--die-with-parent", "--ro-bind", "/", "/", "--proc", "/proc",
              "--", "/bin/true"};
  auto r = run_captured(cmd, std::chrono::seconds(10));
  return r && !r->timed_out && r->status == 0;
}

std::mutex g_m;
std::optional<ConfineSupport> g_detected;
std::optional<ConfineKind> g_forced;

ConfineSupport detect() {
  ConfineSupport s;
  s.landlock_abi = landlock_abi();
  s.bwrap = find_program("bwrap");
  if (!s.bwrap.empty() && !bwrap_runs(s.bwrap)) s.bwrap.clear();
  if (s.landlock_abi > 0) s.kind = ConfineKind::Landlock;
  else if (!s.bwrap.empty()) s.kind = ConfineKind::Bwrap;
  return s;
}

void add_existing(std::vector<fs::path>& out, const fs::path& p) {
  std::error_code ec;
  if (fs::exists(p, ec)) out.push_back(p);
}

}  // namespace

ConfineSupport confine_support() {
  std::lock_guard l(g_m);
  if (!g_detected) g_detected = detect();
  ConfineSupport s = *g_detected;
  if (g_forced) s.kind = *g_forced;
  return s;
}

std::string confinement_text() {
  const ConfineSupport s = confine_support();
  switch (s.kind) {
    case ConfineKind::Landlock:
      return fmt::format("Landlock (Kernel-ABI {}): der Compiler liest nur die Toolchain, schreibt nur in sein "
                         "Build-Verzeichnis und hat kein Netz",
                         s.landlock_abi);
    case ConfineKind::Bwrap:
      return "bwrap: der Compiler liest nur die Toolchain, schreibt nur in sein Build-Verzeichnis und hat kein Netz";
    case ConfineKind::None:
      break;
  }
  return "keine Abschottung (weder Landlock noch bwrap verfügbar): nur die Quelltextprüfung schützt";
}

ConfinePaths compiler_paths(const std::string& program, const fs::path& build_dir) {
  ConfinePaths p;
  p.read_write = build_dir;
  std::error_code ec;
  fs::path real = fs::canonical(resolve_program(program), ec);
  if (!ec) {
    p.read_only.push_back(real);
    // rustc's sysroot is the folder above the one that holds it, as rustc itself finds it.
    const fs::path sysroot = real.parent_path().parent_path();
    if (!sysroot.empty() && sysroot != sysroot.root_path()) p.read_only.push_back(sysroot);
    // rustup's proxy finds the real compiler in its own home.
    if (!fs::exists(sysroot / "lib" / "rustlib", ec)) {
      if (const char* rh = std::getenv("RUSTUP_HOME"); rh && *rh) add_existing(p.read_only, rh);
      else if (const char* home = std::getenv("HOME"); home && *home) add_existing(p.read_only, fs::path(home) / ".rustup");
    }
  }
  // The loader, the system's libraries, and the shell for a toolchain's wrapper scripts.
  for (const char* d : {"/usr/lib", "/usr/lib64", "/lib", "/lib64", "/usr/bin", "/bin", "/etc/ld.so.cache"})
    add_existing(p.read_only, d);
  return p;
}

LandlockRules::~LandlockRules() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<LandlockRules>> LandlockRules::make(int abi, const ConfinePaths& paths) {
  std::unique_ptr<LandlockRules> r(new LandlockRules());
  RulesetAttr attr{};
  attr.handled_access_fs = fs_rights(abi);
  // No rules for the network: every TCP bind and connect is refused.
  if (abi >= 4) attr.handled_access_net = NET_BIND_TCP | NET_CONNECT_TCP;
  if (abi >= 6) attr.scoped = SCOPE_ABSTRACT_UNIX | SCOPE_SIGNAL;
  const size_t size = abi >= 6 ? sizeof attr : abi >= 4 ? 2 * sizeof(uint64_t) : sizeof(uint64_t);
  r->fd_ = int(::syscall(SYS_landlock_create_ruleset, &attr, size, 0));
  if (r->fd_ < 0) return err(os_error_text(errno));
  r->read_rights_ = FS_EXECUTE | FS_READ_FILE | FS_READ_DIR;

  auto allow = [&](const fs::path& p, uint64_t rights, bool required) -> Status {
    const int fd = ::open(p.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) {
      if (!required) return ok_status();
      return err(fmt::format("{}: {}", p.string(), os_error_text(errno)));
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) rights &= FS_FILE_RIGHTS;
    PathBeneathAttr rule{rights & attr.handled_access_fs, fd};
    const long rc = ::syscall(SYS_landlock_add_rule, r->fd_, RULE_PATH_BENEATH, &rule, 0);
    const int e = errno;
    ::close(fd);
    if (rc != 0) return err(fmt::format("{}: {}", p.string(), os_error_text(e)));
    return ok_status();
  };
  for (const auto& p : paths.read_only)
    if (auto s = allow(p, r->read_rights_, false); !s) return std::move(s).take_error();
  if (auto s = allow("/dev/null", FS_READ_FILE | FS_WRITE_FILE, false); !s) return std::move(s).take_error();
  if (auto s = allow("/dev/urandom", FS_READ_FILE, false); !s) return std::move(s).take_error();
  if (auto s = allow(paths.read_write, attr.handled_access_fs, true); !s) return std::move(s).take_error();
  return r;
}

int LandlockRules::restrict_self() const noexcept {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  // Opened here, after the fork, so that it names this child and not the parent.
  const int self = ::open("/proc/self", O_PATH | O_CLOEXEC);
  if (self >= 0) {
    PathBeneathAttr rule{read_rights_, self};
    ::syscall(SYS_landlock_add_rule, fd_, RULE_PATH_BENEATH, &rule, 0);
    ::close(self);
  }
  if (::syscall(SYS_landlock_restrict_self, fd_, 0) != 0) return errno;
  return 0;
}

std::vector<std::string> bwrap_args(const ConfinePaths& paths, const std::string& program) {
  // Own network, process and IPC namespaces: no network, and a /proc that shows only the
  // sandbox's processes (another process's root would lead out of it).
  std::vector<std::string> a = {"--unshare-net", "--unshare-pid", "--unshare-ipc", "--unshare-uts",
                                "--die-with-parent", "--proc", "/proc", "--dev", "/dev"};
  std::error_code ec;
  for (const auto& p : paths.read_only) {
    if (fs::is_symlink(p, ec)) {
      fs::path target = fs::read_symlink(p, ec);
      if (!ec) {
        a.insert(a.end(), {"--symlink", target.string(), p.string()});
        continue;
      }
    }
    a.insert(a.end(), {"--ro-bind", p.string(), p.string()});
  }
  // The links that lead to the program, as links: the compiler finds its sysroot from where
  // it really lies, and rustup's proxy acts by the name it was started under.
  fs::path p = program;
  for (int hops = 0; hops < 40 && fs::is_symlink(p, ec); ++hops) {
    fs::path target = fs::read_symlink(p, ec);
    if (ec) break;
    a.insert(a.end(), {"--symlink", target.string(), p.string()});
    p = (target.is_absolute() ? target : p.parent_path() / target).lexically_normal();
  }
  if (!fs::is_symlink(p, ec)) a.insert(a.end(), {"--ro-bind", p.string(), p.string()});
  const std::string rw = paths.read_write.string();
  a.insert(a.end(), {"--bind", rw, rw, "--chdir", rw, "--", program});
  return a;
}

namespace detail {
void force_confinement(std::optional<ConfineKind> kind) {
  std::lock_guard l(g_m);
  g_forced = kind;
}
}  // namespace detail

}  // namespace qb
