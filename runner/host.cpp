#include "runner/host.h"

#include <cmath>
#include <stdexcept>
#include <thread>

#include "engine/indicator.h"

namespace qb {

// ---- texts from guest bytes ---------------------------------------------------------------------

std::string read_name_field(const uint8_t* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len] != 0) ++len;
  return utf8_lossy(p, len);
}

// ---- resource limiter ---------------------------------------------------------------------------

bool limit_memory_growth(GuestState& st, uint64_t, uint64_t desired, std::optional<uint64_t>) {
  if (desired > GUEST_MEMORY_LIMIT) {
    st.mem_limit_hit = true;
    return false;
  }
  return true;
}

bool limit_table_growth(uint64_t, uint64_t desired, std::optional<uint64_t>) {
  return desired <= TABLE_ELEMENT_LIMIT;
}

bool GuestState::memory_growing(uint64_t current, uint64_t desired, std::optional<uint64_t> maximum) {
  return limit_memory_growth(*this, current, desired, maximum);
}

bool GuestState::table_growing(uint64_t current, uint64_t desired, std::optional<uint64_t> maximum) {
  return limit_table_growth(current, desired, maximum);
}

wasm::ResourceLimiter* store_limiter(GuestState& st) { return &st; }

// ---- runtime ------------------------------------------------------------------------------------

uint32_t runtime_instance_count() { return wasm::recommended_pool_instances(std::thread::hardware_concurrency()); }

Result<WasmRuntime> new_wasm_runtime(const std::filesystem::path& cache_dir, uint32_t instances,
                                     wasm::EngineSettings::Tier tier) {
  wasm::EngineSettings s;
  s.tier = tier;
  s.fuel = true;
  s.nan_canonicalization = true;
  s.relaxed_simd = false;
  s.memory_may_move = false;
  s.pool_instances = instances;
  s.max_memory_bytes = GUEST_MEMORY_LIMIT;
  auto engine = wasm::Engine::create(s);
  if (!engine.ok()) return err("qb-wasm: " + engine.error());
  auto linker = std::make_shared<wasm::Linker>(*engine);
  // the bar loop's import, called directly by compiled guest code
  auto def = linker->define_leaf_i32("kzx", "next", kzx_next_leaf);
  if (!def.ok()) return err(def.error());
  return WasmRuntime{std::move(engine).value(), std::move(linker), cache_dir, std::make_shared<KeptStrategies>()};
}

// ---- instantiation ------------------------------------------------------------------------------

namespace {

std::string export_text(std::string_view name) {
  return "Strategie exportiert `" + std::string(name) + "` nicht passend (fehlt `export!(…)`?)";
}

// The engine words its refusals in English; the user reads what stopped the start-up.
std::string instantiation_text(const wasm::CallError& e, const GuestState& st) {
  auto starts = [&](std::string_view p) { return e.message.rfind(p, 0) == 0; };
  if (e.out_of_fuel()) return "Rechenzeit-Limit überschritten (Endlosschleife?)";
  if (st.mem_limit_hit || starts("memory minimum of"))
    return "Speicherlimit (" + std::to_string(GUEST_MEMORY_LIMIT >> 20) + " MB) überschritten";
  if (starts("table of") || starts("table minimum of"))
    return "Tabelle größer als erlaubt (max. " + std::to_string(TABLE_ELEMENT_LIMIT) + " Elemente)";
  if (starts("instance pool exhausted"))
    return "alle Plätze für Strategie-Instanzen sind belegt; bitte warten, bis andere Läufe enden";
  if (starts("out of memory") || starts("cannot reserve memory")) return "nicht genügend Hauptspeicher";
  if (e.is_trap()) return "wasm trap: " + std::string(wasm::trap_text(e.trap));
  return e.message;
}

void put_u32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void put_f64(uint8_t* p, double v) { std::memcpy(p, &v, 8); }

}  // namespace

Result<StrategyInstance> instantiate_strategy(const wasm::PreModule& pre, std::span<const NamedValue> inputs) {
  StrategyInstance si;
  si.state = std::make_unique<GuestState>();
  si.store = std::make_unique<wasm::Store>(pre.module().engine(), si.state.get());
  si.store->set_limiter(store_limiter(*si.state));
  si.store->set_fuel(STARTUP_FUEL);

  auto inst = si.store->instantiate(pre);
  if (!inst.ok()) return err("Instanziierung: " + instantiation_text(inst.error(), *si.state));

  auto mem = inst->memory("memory");
  if (!mem.ok()) return err(export_text("memory"));
  auto abi_fn = inst->typed_func<int32_t()>("kzx_abi");
  if (!abi_fn.ok()) return err(export_text("kzx_abi"));
  auto init_fn = inst->typed_func<void()>("kzx_init");
  if (!init_fn.ok()) return err(export_text("kzx_init"));
  auto run_fn = inst->typed_func<void()>("kzx_run");
  if (!run_fn.ok()) return err(export_text("kzx_run"));
  si.memory = *mem;
  si.run = *run_fn;

  auto a = abi_fn->call();
  if (!a.ok()) return err(a.error().message);
  const uint64_t A = static_cast<uint32_t>(*a);
  si.abi = static_cast<uint32_t>(A);

  {
    GuestMemory m = si.guest_memory();
    if (A % 8 != 0 || !m.contains(A, abi::ABI_BYTES)) return err("ABI-Block ungültig");
    if (inputs.size() > abi::MAX_INPUTS)
      return err("zu viele Input-Werte (max. " + std::to_string(abi::MAX_INPUTS) + ")");
    if (m.u32(A + abi::OFF_VERSION) != abi::ABI_VERSION) return err("SDK-Version passt nicht zum Host");

    uint8_t* blk = si.memory.base() + A;
    put_u32(blk + abi::OFF_N_SET, static_cast<uint32_t>(inputs.size()));
    for (size_t k = 0; k < inputs.size(); ++k) {
      const std::string& name = inputs[k].first;
      if (name.empty() || name.size() > INPUT_NAME_MAX)
        return err("Input-Name `" + name + "`: 1 bis " + std::to_string(INPUT_NAME_MAX) + " Bytes");
      put_f64(blk + abi::OFF_SET_VALS + 8 * k, inputs[k].second);
      uint8_t* slot = blk + abi::OFF_SET_NAMES + abi::NAME_BYTES * k;
      std::memset(slot, 0, abi::NAME_BYTES);
      std::memcpy(slot, name.data(), name.size());
    }
  }

  auto r = init_fn->call();
  if (!r.ok()) return err(map_guest_error(*si.state, si.guest_memory(), A, r.error(), "in init"));

  si.inputs = read_declared_inputs(si.guest_memory(), A);
  for (const auto& [name, value] : inputs) {
    const InputInfo* in = find_input(si.inputs, name);
    if (in == nullptr) {
      std::string names;
      for (const auto& n : declared_input_names(si.inputs)) {
        if (!names.empty()) names += ", ";
        names += n;
      }
      return err("unbekannter Input `" + name + "` (vorhanden: " + names + ")");
    }
    auto ok = check_input_value(*in, value);
    if (!ok.ok()) return std::move(ok).take_error();
  }
  return si;
}

Result<StrategyInstance> instantiate_strategy(const CompiledStrategy& compiled, std::span<const NamedValue> inputs) {
  if (!compiled.pre) throw std::logic_error("compiled strategy without module");
  return instantiate_strategy(*compiled.pre, inputs);
}

// ---- declared inputs ----------------------------------------------------------------------------

std::vector<InputInfo> read_declared_inputs(const GuestMemory& mem, uint64_t A) {
  std::vector<InputInfo> out;
  if (!mem.contains(A, abi::ABI_BYTES)) return out;
  const size_t n = std::min<size_t>(mem.u32(A + abi::OFF_N_INPUTS), abi::MAX_INPUTS);
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t r = A + abi::OFF_INPUTS + abi::INPUT_BYTES * i;
    InputInfo in;
    in.name = read_name_field(mem.base + r + abi::INPUT_NAME, abi::NAME_BYTES);
    const uint32_t kind = mem.u32(r + abi::INPUT_KIND);
    in.kind = kind == abi::IN_INT ? InputKind::Int : kind == abi::IN_BOOL ? InputKind::Bool : InputKind::Float;
    in.def = mem.f64(r + abi::INPUT_DEFAULT);
    in.min = mem.f64(r + abi::INPUT_MIN);
    in.max = mem.f64(r + abi::INPUT_MAX);
    out.push_back(std::move(in));
  }
  return out;
}

const InputInfo* find_input(std::span<const InputInfo> inputs, std::string_view name) {
  for (const auto& in : inputs)
    if (in.name == name) return &in;
  return nullptr;
}

std::vector<std::string> declared_input_names(std::span<const InputInfo> inputs) {
  std::vector<std::string> out;
  out.reserve(inputs.size());
  for (const auto& in : inputs) out.push_back(in.name);
  return out;
}

Status check_input_value(const InputInfo& in, double v) {
  const bool whole = in.kind == InputKind::Float || std::trunc(v) == v;
  if (std::isfinite(v) && !(v < in.min) && !(v > in.max) && whole) return ok_status();
  const char* word = in.kind == InputKind::Int ? "ganze Zahl" : in.kind == InputKind::Bool ? "0 oder 1" : "Zahl";
  return err("Input `" + in.name + "` = " + fmt_num(v) + ": erwartet " + word + " in [" + fmt_num(in.min) + ", " +
             fmt_num(in.max) + "]");
}

// ---- failure texts ------------------------------------------------------------------------------

std::string map_guest_error(const GuestState& st, const GuestMemory& mem, uint64_t A,
                            const wasm::CallError& failure, std::string_view context) {
  std::string what;
  if (failure.out_of_fuel()) {
    what = "Rechenzeit-Limit überschritten (Endlosschleife?)";
  } else if (st.mem_limit_hit) {
    what = "Speicherlimit (" + std::to_string(GUEST_MEMORY_LIMIT >> 20) + " MB) überschritten";
  } else if (uint32_t len = mem.contains(A, abi::ABI_BYTES) ? mem.u32(A + abi::OFF_MSG_LEN) : 0; len != 0) {
    what = "Panic: " + utf8_lossy(mem.base + A + abi::OFF_MSG, std::min<size_t>(len, abi::MSG_BYTES));
  } else if (failure.is_trap()) {
    what = "wasm trap: " + std::string(wasm::trap_text(failure.trap));
  } else {
    what = failure.message;
  }
  return "Absturz " + std::string(context) + ": " + what;
}

}  // namespace qb
