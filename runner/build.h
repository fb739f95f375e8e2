// Strategy build with the user's toolchain and the module cache.
//
// A strategy source passes the gate, then is compiled by `rustc` for wasm32-unknown-unknown
// together with the SDK; the module lands in the cache folder under a 32-hex-digit key over
// everything that decides the output (SDK, source, `rustc -vV`, flags, wrapper).
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "runner/build_process.h"

namespace qb {

inline constexpr std::array<std::string_view, 8> RUSTC_FLAGS = {
    "--edition=2021",    "--crate-type=cdylib", "--crate-name=strategy", "--target=wasm32-unknown-unknown",
    "-Copt-level=3",     "-Cpanic=abort",       "-Cstrip=symbols",       "-Cdebuginfo=0"};

// The build wrapper main.rs: four lines, 93 bytes.
inline constexpr std::string_view BUILD_WRAPPER =
    "#[allow(dead_code, unused)]\n"
    "mod sdk { include!(\"sdk.rs\"); }\n"
    "use sdk::*;\n"
    "include!(\"user.rs\");\n";

inline constexpr int BUILD_TIME_LIMIT_S = 120;
inline constexpr std::chrono::milliseconds BUILD_POLL{5};
// `rustc -vV`, `--version` and `--print` must not hang a build or the status dialog forever.
inline constexpr int TOOLCHAIN_PROBE_LIMIT_S = 30;

// Address space of one compiler run: a normal strategy needs a few hundred MB, a source whose
// macros multiply their own tokens would otherwise take the whole machine.
inline constexpr uint64_t DEFAULT_COMPILER_MEMORY_MB = 3072;
// The setting that overrides it (whole MB; 0 turns the limit off).
inline constexpr const char* COMPILER_MEMORY_ENV = "QUAMBRI_RUSTC_MEMORY_MB";

// Compiler runs at once: a few, from the core count (each run uses several threads itself).
size_t default_compiler_runs();

// Below this an ordinary strategy no longer builds: rather fewer runs at once than less each.
inline constexpr uint64_t MIN_COMPILER_MEMORY_MB = 1024;

struct CompilerBudget {
  size_t runs = 1;
  uint64_t memory_mb = 0;  // per run; 0: no limit
};
// Runs at once and the limit of each so that together they stay within half of the physical
// memory: at most `runs` runs, each at most `cap_mb`; fewer runs before less than
// MIN_COMPILER_MEMORY_MB each. `physical_bytes` 0 (unknown) or `cap_mb` 0 (limit off) keep both.
CompilerBudget compiler_budget(uint64_t physical_bytes, size_t runs, uint64_t cap_mb);

// The machine's physical memory in bytes (0 when unknown).
uint64_t physical_memory_bytes();

// Limits of the child processes; tests shorten them.
struct ToolLimits {
  ToolLimits();
  std::atomic<int64_t> build_ms{BUILD_TIME_LIMIT_S * 1000LL};
  std::atomic<int64_t> probe_ms{TOOLCHAIN_PROBE_LIMIT_S * 1000LL};
  std::atomic<uint64_t> compiler_memory_mb{DEFAULT_COMPILER_MEMORY_MB};
  std::atomic<size_t> compiler_runs{1};
};
ToolLimits& tool_limits();

// A build that has to wait for a free compiler (or for the same source built by another
// caller), and the moment it starts. Told on the waiting thread.
struct BuildWaitNote {
  std::string name;   // the strategy's display name
  bool waiting;       // true: begins to wait; false: its compiler starts (after a wait)
  size_t ahead = 0;   // builds queued before this one
  bool same_source = false;  // waits for an identical source that another caller is building
};
using BuildWaitObserver = std::function<void(const BuildWaitNote&)>;
void set_build_wait_observer(BuildWaitObserver observer);

// Compiler runs going on and builds waiting for one, at this moment.
struct CompilerLoad {
  size_t running = 0, waiting = 0;
};
CompilerLoad compiler_load();

// The toolchain's copy of `tool` (CARGO_HOME/bin, else $HOME/.cargo/bin when CARGO_HOME is
// unset), else the bare name for the search path. Never fails.
ToolCommand cargo_tool_command(std::string_view tool);

// SipHash-1-3 with both keys 0.
uint64_t siphash13(std::string_view data);

// The cache key over the SDK text, the source and the compiler's version text.
std::string build_cache_key(std::string_view sdk, std::string_view src, std::string_view version);

// The whole standard output of `rustc -vV`, asked once per process (a failure is not kept).
Result<std::string> rustc_version_text();

// A unique number for build folders and temporary files.
uint64_t next_build_number();

struct WasmBuild {
  std::string key;
  std::filesystem::path wasm_path;  // cache_dir/K.wasm
  std::vector<uint8_t> bytes;       // its content
  bool compiled_now = false;        // the compiler ran in this call
};

// Gate, key, cache folder, compiler run when K.wasm is missing, and reading K.wasm. A cached
// K.wasm that is not a well-formed module is rebuilt once.
Result<WasmBuild> build_wasm(const std::filesystem::path& cache_dir, std::string_view src,
                             std::string_view name);

// Writes the first template as ema_cross.rs when the folder holds no entry at all.
Status seed_strategies_folder(const std::filesystem::path& dir);

namespace detail {
// Forgets the stored version text (tests that swap toolchains within one process).
void forget_rustc_version();
// Tests only: builds without the source gate, to show what the confinement alone holds.
void set_gate_enabled(bool on);
}  // namespace detail

}  // namespace qb
