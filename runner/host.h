// The WebAssembly runtime host of strategy modules: the one runtime object, the per-store guest
// state and resource limiter, instantiation with input values, the declared inputs and the
// German texts of failed guest calls.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/utf8.h"
#include "runner/abi.h"
#include "engine/sim.h"
#include "records/types.h"
#include "runner/host_live.h"
#include "wasm/engine.h"

namespace qb {

inline constexpr uint64_t STARTUP_FUEL = 1'000'000'000;
inline constexpr uint64_t BAR_FUEL = 10'000'000;
inline constexpr uint64_t GUEST_MEMORY_LIMIT = 33'554'432;
inline constexpr uint64_t TABLE_ELEMENT_LIMIT = 100'000;
inline constexpr size_t INPUT_NAME_MAX = abi::NAME_BYTES - 1;

// A borrowed view of a guest's linear memory. Every access goes through contains() first.
struct GuestMemory {
  const uint8_t* base = nullptr;
  uint64_t size = 0;
  bool contains(uint64_t addr, uint64_t len) const { return addr <= size && len <= size - addr; }
  uint32_t u32(uint64_t a) const {
    uint32_t v;
    std::memcpy(&v, base + a, 4);
    return v;
  }
  uint16_t u16(uint64_t a) const {
    uint16_t v;
    std::memcpy(&v, base + a, 2);
    return v;
  }
  int64_t i64(uint64_t a) const {
    int64_t v;
    std::memcpy(&v, base + a, 8);
    return v;
  }
  double f64(uint64_t a) const {
    double v;
    std::memcpy(&v, base + a, 8);
    return v;
  }
};

// A fixed-size name field: the bytes up to the first zero byte.
std::string read_name_field(const uint8_t* p, size_t n);

enum class InputKind : uint8_t { Int = 0, Float = 1, Bool = 2 };

struct InputInfo {
  std::string name;
  double def = 0;
  double min = 0;
  double max = 0;
  InputKind kind = InputKind::Float;
  bool operator==(const InputInfo&) const = default;
};

// In place of the guest's block while every bar takes kzx.next's long way: an intent count of
// one, so that the short way's test of the count is its only test.
struct LongWayBlock {
  uint8_t head[abi::OFF_N_INTENTS];
  uint32_t n_intents;
};
static_assert(offsetof(LongWayBlock, n_intents) == abi::OFF_N_INTENTS);
inline constexpr LongWayBlock LONG_WAY_BLOCK{{}, 1};
inline const uint8_t* const LONG_WAY = reinterpret_cast<const uint8_t*>(&LONG_WAY_BLOCK);

// Data of every store; also the store's resource limiter.
struct GuestState final : wasm::ResourceLimiter {
  std::optional<LiveInput> live_source;
  std::vector<std::vector<double>> plots;
  Sim* sim = nullptr;
  uint8_t* mem_base = nullptr;
  uint64_t abi = 0;
  uint64_t ring = 0;
  uint64_t frame_len = 0;
  uint64_t ring_mask = 0;
  bool bars_done = false;
  bool mem_limit_hit = false;
  // Set by bind_bar_loop for kzx.next's common path: the simulation's state, the guest's block
  // (a block whose intent count is one while every bar takes the long way: plots, live input,
  // the end already reported) and ring.
  SimState* sim_state = nullptr;
  const uint8_t* block = LONG_WAY;
  double* ring_frames = nullptr;
  // A broken host-side assumption inside host_next; the run rethrows it as an internal failure.
  std::string internal_failure;

  bool memory_growing(uint64_t current, uint64_t desired, std::optional<uint64_t> maximum) override;
  bool table_growing(uint64_t current, uint64_t desired, std::optional<uint64_t> maximum) override;
};

bool limit_memory_growth(GuestState& st, uint64_t current, uint64_t desired, std::optional<uint64_t> maximum);
bool limit_table_growth(uint64_t current, uint64_t desired, std::optional<uint64_t> maximum);
wasm::ResourceLimiter* store_limiter(GuestState& st);

struct KeptStrategies;

struct WasmRuntime {
  wasm::EnginePtr engine;
  std::shared_ptr<wasm::Linker> linker;
  std::filesystem::path cache_dir;
  // The strategies built last with this engine (see build_strategy); none without it.
  std::shared_ptr<KeptStrategies> kept;
};

// The instance count for the application's runtime. Every thread of the program's own parallel
// work (batch and optimiser workers, forward tests, searches, inspections, the trial instantiation
// of builds) may hold an instance at once, so the pool is sized well above the processor count;
// a slot is address space only.
uint32_t runtime_instance_count();

// Engine with fuel, NaN canonicalisation, fixed memories and a pool of `instances` slots, and the
// linker holding kzx.next. Touches no file.
Result<WasmRuntime> new_wasm_runtime(const std::filesystem::path& cache_dir, uint32_t instances,
                                     wasm::EngineSettings::Tier tier = wasm::EngineSettings::Tier::Native);

// A module compiled with the runtime's engine and pre-linked with its linker, with its inputs.
struct CompiledStrategy {
  std::vector<InputInfo> inputs;
  std::shared_ptr<const wasm::PreModule> pre;
};

// The last KEPT strategies a runtime built, by compiler version and source, the latest first.
struct KeptStrategies {
  static constexpr size_t KEPT = 8;
  struct Entry {
    std::string version, src;
    CompiledStrategy compiled;
  };
  std::mutex m;
  std::deque<Entry> entries;
};

struct StrategyInstance {
  std::vector<InputInfo> inputs;
  wasm::TypedFunc<void()> run;
  // The state outlives the store, which uses it as limiter and user data.
  std::unique_ptr<GuestState> state;
  std::unique_ptr<wasm::Store> store;
  wasm::Memory memory;
  uint32_t abi = 0;

  GuestMemory guest_memory() const { return {memory.base(), memory.size()}; }
};

// Store with start-up fuel, instance, exports, block checks, input values, kzx_init, and the
// values checked against the declarations.
Result<StrategyInstance> instantiate_strategy(const wasm::PreModule& pre, std::span<const NamedValue> inputs);
Result<StrategyInstance> instantiate_strategy(const CompiledStrategy& compiled, std::span<const NamedValue> inputs);

// The first min(n_inputs, 64) declarations; none when the block lies outside the memory.
std::vector<InputInfo> read_declared_inputs(const GuestMemory& mem, uint64_t abi);
const InputInfo* find_input(std::span<const InputInfo> inputs, std::string_view name);
std::vector<std::string> declared_input_names(std::span<const InputInfo> inputs);
Status check_input_value(const InputInfo& input, double value);

// "Absturz {context}: {what}" for a failed guest call.
std::string map_guest_error(const GuestState& st, const GuestMemory& mem, uint64_t abi,
                            const wasm::CallError& failure, std::string_view context);

// Hands `sim` (null: none) to the bar loop, over the block and ring that mem_base, abi, ring,
// frame_len and ring_mask describe, with plots and live_source as they stand. Unbinding keeps
// bars_done.
void bind_bar_loop(GuestState& st, Sim* sim);
// The guest's per-bar step behind kzx.next. `caller` refills the fuel (none in tests).
int32_t host_next(GuestState& st, wasm::Caller* caller);
// kzx.next as the linker holds it (a leaf: it never calls into the guest): host_next on the
// store's GuestState (`user_data`), the fuel refilled to BAR_FUEL on every bar; an exception
// leaves its text in internal_failure and fails the guest call (wasm::leaf_failed).
wasm::LeafI32 kzx_next_leaf(void* user_data, int64_t fuel) noexcept;
// Moves the block's plot values into column `bar` of the plot series and resets them to NaN.
void harvest_plot_values(GuestState& st, size_t bar);
// Live mode: waits until the Sim has a bar not yet stepped, the channel is closed or the buffer
// is full.
void receive_live_bar(GuestState& st, Sim& sim);

}  // namespace qb
