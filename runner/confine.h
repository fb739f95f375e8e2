// Confinement of compiler children by the operating system: read-only access to the toolchain,
// read-write access to the run's own build folder, no network. Landlock where the kernel has
// it, else bubblewrap where it is installed, else nothing (the source gate alone).
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace qb {

enum class ConfineKind : uint8_t { None, Landlock, Bwrap };

struct ConfineSupport {
  ConfineKind kind = ConfineKind::None;
  int landlock_abi = 0;  // 0: the kernel has no Landlock
  std::string bwrap;     // the bwrap program, when found and able to run here
};

// What this machine offers, found once (a test may force a kind).
ConfineSupport confine_support();

// The active confinement in German, for the toolchain status.
std::string confinement_text();

// Where one child may go: read-only folders and files, and the one read-write folder.
struct ConfinePaths {
  std::vector<std::filesystem::path> read_only;
  std::filesystem::path read_write;
};

// The toolchain of `program` (its resolved binary, the compiler's sysroot, the system's
// libraries and loader cache) and `build_dir` as the writable folder.
ConfinePaths compiler_paths(const std::string& program, const std::filesystem::path& build_dir);

// A Landlock ruleset made in the parent, put in force by the child between fork and exec.
class LandlockRules {
 public:
  LandlockRules(const LandlockRules&) = delete;
  LandlockRules& operator=(const LandlockRules&) = delete;
  ~LandlockRules();
  // Async-signal-safe: no new privileges, the child's own /proc entry read-only, then the
  // ruleset. Returns 0 or the errno of the failed step.
  int restrict_self() const noexcept;

  static Result<std::unique_ptr<LandlockRules>> make(int abi, const ConfinePaths& paths);

 private:
  LandlockRules() = default;
  int fd_ = -1;
  uint64_t read_rights_ = 0;
};

// The bwrap arguments that run `program` (a path) confined to `paths` with the working folder
// `paths.read_write` (the program itself follows "--").
std::vector<std::string> bwrap_args(const ConfinePaths& paths, const std::string& program);

namespace detail {
// Tests: force a kind (nothing: detect again).
void force_confinement(std::optional<ConfineKind> kind);
}  // namespace detail

}  // namespace qb
