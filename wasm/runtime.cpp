// Engine, instance pool, stores, instantiation, linking, calls and serialisation.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>

#include "wasm/engine.h"
#include "wasm/internal.h"

namespace qb::wasm {

constexpr uint64_t PAGE = 65536;

// Opens bytes [from, to) of a memory's reservation for reading and writing.
static bool open_range(uint8_t* base, uint64_t from, uint64_t to) {
  return from >= to || mprotect(base + from, to - from, PROT_READ | PROT_WRITE) == 0;
}

// ---- instance pool ------------------------------------------------------------------------------
// Which pages of a range hold a page (resident, or swapped out): only those can have been
// written. Read from /proc/self/pagemap, one entry of 64 bits per page.
class PageMap {
 public:
  static PageMap& get() {
    static PageMap* m = new PageMap;  // never closed: slots are given back until the end
    return *m;
  }
  bool usable() const { return fd_ >= 0; }
  // Calls f(from, to) for each run of pages of [base, base + len) that hold a page; false when
  // the map cannot be read (then f may have seen only some of them).
  template <class F>
  bool held_runs(uint8_t* base, uint64_t len, F&& f) {
    constexpr uint64_t PRESENT = uint64_t{1} << 63, SWAPPED = uint64_t{1} << 62;
    constexpr size_t CHUNK = 512;
    uint64_t e[CHUNK];
    const uint64_t pages = len / 4096;
    const uint64_t first = uint64_t(reinterpret_cast<uintptr_t>(base)) / 4096;
    uint64_t run_from = 0;
    bool in_run = false;
    for (uint64_t p = 0; p < pages; p += CHUNK) {
      const size_t n = size_t(std::min<uint64_t>(CHUNK, pages - p));
      const ssize_t want = ssize_t(n * 8);
      if (pread(fd_, e, size_t(want), off_t((first + p) * 8)) != want) return false;
      for (size_t i = 0; i < n; ++i) {
        const bool held = (e[i] & (PRESENT | SWAPPED)) != 0;
        if (held && !in_run) run_from = p + i;
        if (!held && in_run) f(run_from * 4096, (p + i) * 4096);
        in_run = held;
      }
    }
    if (in_run) f(run_from * 4096, pages * 4096);
    return true;
  }

 private:
  PageMap() : fd_(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC)) {}
  int fd_ = -1;
};

class InstancePool {
 public:
  // A slot keeps up to this much of its memory mapped and zeroed for the next instance; what a
  // guest grew beyond it goes back to the system.
  static constexpr uint64_t KEEP_BYTES = 2 << 20;
  // How far a memory's base may lie above its slot's start. Closing what the last instance grew
  // beyond the next one's size interrupts every core this process runs on (a TLB shootdown, one
  // per instance: an optimisation of short runs on eight workers spent a quarter of its time on
  // them, and the workers' own code ran almost half as long again), so the next memory starts
  // where the open part ends and its base moves up instead; past this much the slot starts over
  // at its start and closes the rest at once. The pages below the base stay readable, writable
  // and zero, out of the guest's reach (addresses go up from the base), so a slot keeps up to
  // KEEP_BYTES + SHIFT_BYTES mapped.
  static constexpr uint64_t SHIFT_BYTES = 2 << 20;
  static Result<std::unique_ptr<InstancePool>> create(uint32_t n, uint64_t slot_bytes) {
    auto p = std::unique_ptr<InstancePool>(new InstancePool());
    p->n_ = n;
    p->slot_bytes_ = (slot_bytes + 4095) & ~uint64_t(4095);
    if (p->slot_bytes_ == 0) p->slot_bytes_ = 4096;
    // every address a guest access can form from a base up to SHIFT_BYTES into its slot lands
    // in its own slot or the gap behind it
    p->stride_ = std::max<uint64_t>(p->slot_bytes_, MEMORY_REACH) + SHIFT_BYTES;
    size_t total = (size_t)p->stride_ * n;
    void* r = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (r == MAP_FAILED) return err("cannot reserve " + std::to_string(total >> 20) + " MiB for the instance pool");
    p->region_ = (uint8_t*)r;
    p->total_ = total;
    p->open_.assign(n, 0);
    p->shift_.assign(n, 0);
    for (uint32_t i = n; i-- > 0;) p->free_.push_back(i);
    return p;
  }
  ~InstancePool() {
    if (region_) munmap(region_, total_);
  }
  int take(uint32_t wait_ms) {
    std::unique_lock<std::mutex> g(mu_);
    if (free_.empty() && wait_ms) {
      cv_.wait_for(g, std::chrono::milliseconds(wait_ms), [&] { return !free_.empty(); });
    }
    if (free_.empty()) return -1;
    int s = (int)free_.back();
    free_.pop_back();
    return s;
  }
  // The base of a memory of `bytes` in a taken slot: bytes [base, base + bytes) readable and
  // writable, everything behind them inaccessible; nullptr when the protection cannot be set.
  // The slot's open part already reads as zero.
  uint8_t* open_slot(int slot, uint64_t bytes) {
    uint64_t& open = open_[size_t(slot)];
    uint64_t& shift = shift_[size_t(slot)];
    uint8_t* b = base(slot);
    if (open >= bytes && open - bytes <= SHIFT_BYTES) {
      shift = open - bytes;
      return b + shift;
    }
    if (open > bytes) {
      if (mprotect(b + bytes, open - bytes, PROT_NONE) != 0) return nullptr;
    } else if (!open_range(b, open, bytes)) {
      return nullptr;
    }
    open = bytes;
    shift = 0;
    return b;
  }
  // Gives a slot back so that its memory reads as zero when it is taken again. The pages the
  // instance wrote within KEEP_BYTES are zeroed in place and stay mapped: giving them back to the
  // system would interrupt every core this process runs on (a TLB shootdown) and make the next
  // instance fault them in afresh. The rest goes back to the system and is closed again.
  void release(int slot, uint64_t used_bytes) {
    uint64_t& open = open_[size_t(slot)];
    const uint64_t shift = shift_[size_t(slot)];
    uint8_t* b = base(slot) + shift;
    // an instance without memory has written nothing: the slot's open part still reads as zero
    const uint64_t len = std::min((used_bytes + 4095) & ~uint64_t(4095), slot_bytes_);
    if (len) {
      uint64_t keep = PageMap::get().usable() ? std::min(len, KEEP_BYTES) : 0;
      if (keep &&
          !PageMap::get().held_runs(b, keep, [&](uint64_t from, uint64_t to) { std::memset(b + from, 0, to - from); }))
        keep = 0;
      if (keep < len) {
        if (madvise(b + keep, len - keep, MADV_DONTNEED) != 0) std::memset(b + keep, 0, len - keep);
        // a slot that cannot be closed again stays out of use
        if (mprotect(b + keep, len - keep, PROT_NONE) != 0) return;
      }
      open = shift + keep;
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      free_.push_back((uint32_t)slot);
    }
    cv_.notify_one();
  }
  uint8_t* base(int slot) const { return region_ + (size_t)slot * stride_; }
  uint64_t slot_bytes() const { return slot_bytes_; }
  uint32_t capacity() const { return n_; }
  uint32_t in_use() {
    std::lock_guard<std::mutex> g(mu_);
    return n_ - (uint32_t)free_.size();
  }

 private:
  InstancePool() = default;
  uint32_t n_ = 0;
  uint64_t slot_bytes_ = 0;
  uint64_t stride_ = 0;  // slot plus guard gap
  uint8_t* region_ = nullptr;
  size_t total_ = 0;
  std::vector<uint64_t> open_;   // per slot: bytes [0, open) readable and writable (the slot's owner's)
  std::vector<uint64_t> shift_;  // per slot: where its memory's base lies, from the slot's start
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint32_t> free_;
};

MemInst::~MemInst() {
  if (own_mapping && base) munmap(base, mapping_bytes);
}

Instance::~Instance() {
  if (pool && pool_slot >= 0) {
    uint64_t used = 0;
    for (auto& m : own_mems) used = std::max(used, m->size);
    own_mems.clear();
    pool->release(pool_slot, used);
  }
}

StoreImpl::~StoreImpl() {
  // later instances may refer to earlier ones: drop in reverse order
  while (!instances.empty()) instances.pop_back();
}

uint32_t engine_stack_bytes(const StoreImpl& s) { return s.engine->settings().stack_bytes; }

// ---- engine ----------------------------------------------------------------------------------------
Result<std::shared_ptr<Engine>> Engine::create(const EngineSettings& s) {
  if (s.relaxed_simd) return err("wasm engine: the relaxed SIMD proposal is not supported");
  if (s.memory_may_move) return err("wasm engine: memories never move in this engine");
  if (!s.nan_canonicalization) return err("wasm engine: NaN canonicalisation cannot be turned off");
  if (s.max_memory_bytes > (4ull << 30)) return err("wasm engine: memory limit above 4 GiB");
  if (s.stack_bytes < 4096) return err("wasm engine: stack limit too small");
  auto e = std::shared_ptr<Engine>(new Engine());
  e->settings_ = s;
  e->registry_ = std::make_unique<TypeRegistry>();
  if (s.pool_instances) {
    auto p = InstancePool::create(s.pool_instances, s.max_memory_bytes);
    if (!p.ok()) return err("wasm engine: " + p.error());
    e->pool_ = std::move(*p);
  }
  interp_handler_offsets();
  return e;
}

Engine::~Engine() = default;

namespace {
uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h *= 0xff51afd7ed558ccdull;
  return h ^ (h >> 32);
}
// Fast 64-bit checksum for corruption detection (not a cryptographic check: everything that
// loads is validated again anyway).
uint64_t checksum(const uint8_t* p, size_t n, uint64_t seed) {
  uint64_t h = seed ^ (n * 0x9e3779b97f4a7c15ull);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * 0x100000001b3ull;
    h ^= h >> 29;
  }
  uint64_t t = 0;
  for (size_t k = 0; i + k < n; ++k) t |= (uint64_t)p[i + k] << (8 * k);
  h = mix(h, t);
  return mix(h, n);
}
}  // namespace

uint64_t Engine::fingerprint() const {
  uint64_t h = 0x51b3'7a5e'0000'0001ull;  // engine and code format generation
  h = mix(h, settings_.fuel);
  h = mix(h, settings_.nan_canonicalization);
  h = mix(h, settings_.max_memory_bytes);
  h = mix(h, settings_.max_table_elements);
  h = mix(h, settings_.stack_bytes);
  return h;
}
uint32_t Engine::pool_capacity() const { return pool_ ? pool_->capacity() : 0; }
uint32_t Engine::pool_in_use() const { return pool_ ? pool_->in_use() : 0; }

namespace {
// What a compiled module holds in memory, near enough to bound the cache.
uint64_t held_bytes(const ModuleInfo& m) {
  uint64_t n = sizeof(ModuleInfo) + m.original.size() + m.data_bytes.size() + m.code.size() * 4 +
               m.const_pool.size() * 8 + m.funcs.size() * sizeof(CompiledFunc);
  if (m.native) n += m.native->bytes + (m.native->entry.size() + m.native->fast_entry.size()) * sizeof(void*);
  return n;
}
}  // namespace

uint64_t Engine::modules_compiled() const {
  std::lock_guard<std::mutex> g(compiled_mu_);
  return compiles_;
}

uint64_t Engine::module_cache_held() const {
  std::lock_guard<std::mutex> g(compiled_mu_);
  return compiled_bytes_;
}

std::shared_ptr<const ModuleInfo> Engine::find_locked(uint64_t h, const uint8_t* bytes, size_t size) {
  for (size_t k = compiled_.size(); k-- > 0;) {
    const CompiledEntry& e = compiled_[k];
    if (e.hash != h) continue;
    const ModuleInfo& m = *e.info;
    // the whole binary must match, not only its hash
    if (m.original.size() != size || (size != 0 && std::memcmp(m.original.data(), bytes, size) != 0)) continue;
    std::shared_ptr<const ModuleInfo> found = e.info;
    if (k + 1 != compiled_.size()) std::rotate(compiled_.begin() + static_cast<std::ptrdiff_t>(k),
                                               compiled_.begin() + static_cast<std::ptrdiff_t>(k) + 1, compiled_.end());
    return found;
  }
  return nullptr;
}

void Engine::remember_locked(uint64_t h, const std::shared_ptr<const ModuleInfo>& m) {
  const uint64_t bytes = held_bytes(*m);
  const uint64_t cap = settings_.module_cache_bytes;
  if (bytes > cap) return;  // larger than the whole cache: used, not kept
  size_t drop = 0;
  while (compiled_bytes_ + bytes > cap && drop < compiled_.size()) compiled_bytes_ -= compiled_[drop++].bytes;
  compiled_.erase(compiled_.begin(), compiled_.begin() + static_cast<std::ptrdiff_t>(drop));
  compiled_.push_back(CompiledEntry{h, bytes, m});
  compiled_bytes_ += bytes;
}

std::shared_ptr<const ModuleInfo> Engine::find_compiled(const uint8_t* bytes, size_t size) {
  const uint64_t h = checksum(bytes, size, 0);
  std::lock_guard<std::mutex> g(compiled_mu_);
  return find_locked(h, bytes, size);
}

// ---- modules ---------------------------------------------------------------------------------------
Result<Module> Module::compile(const EnginePtr& engine, const uint8_t* bytes, size_t size) {
  Engine& en = *engine;
  const uint64_t h = checksum(bytes, size, 0);
  Module out;
  out.engine_ = engine;
  {
    std::unique_lock<std::mutex> g(en.compiled_mu_);
    for (;;) {
      if (auto known = en.find_locked(h, bytes, size)) {
        out.info_ = std::move(known);
        return out;
      }
      // Another thread compiles a binary of this hash: wait for it, then look again (a refused
      // binary, or another one with the same hash, is then compiled here).
      if (std::find(en.compiling_.begin(), en.compiling_.end(), h) == en.compiling_.end()) break;
      en.compiled_cv_.wait(g);
    }
    en.compiling_.push_back(h);
  }
  struct Done {
    Engine& en;
    uint64_t h;
    ~Done() {
      {
        std::lock_guard<std::mutex> g(en.compiled_mu_);
        auto it = std::find(en.compiling_.begin(), en.compiling_.end(), h);
        if (it != en.compiling_.end()) en.compiling_.erase(it);
      }
      en.compiled_cv_.notify_all();
    }
  } done{en, h};
  CompileOptions o;
  o.fuel = en.settings().fuel;
  auto m = compile_module(bytes, size, o, en.registry());
  if (!m.ok()) return std::move(m).take_error();
  if (en.settings().tier == EngineSettings::Tier::Native) (*m)->native = native_compile(**m);
  out.info_ = std::move(*m);
  std::lock_guard<std::mutex> g(en.compiled_mu_);
  ++en.compiles_;
  en.remember_locked(h, out.info_);
  return out;
}

namespace {
constexpr char kMagic[8] = {'Q', 'B', 'C', 'W', 'A', 'S', 'M', 0};
constexpr uint32_t FORMAT_VERSION = 1;
constexpr size_t HEADER = 8 + 4 + 8 + 8;  // magic, version, fingerprint, payload length
}  // namespace

// Layout: magic, format version, settings fingerprint, payload length, payload (the module's
// binary), checksum over everything before it.
std::vector<uint8_t> Module::serialize() const {
  const auto& bin = info_->original;
  std::vector<uint8_t> out(HEADER + bin.size() + 8);
  std::memcpy(out.data(), kMagic, 8);
  std::memcpy(out.data() + 8, &FORMAT_VERSION, 4);
  uint64_t fp = engine_->fingerprint();
  std::memcpy(out.data() + 12, &fp, 8);
  uint64_t len = bin.size();
  std::memcpy(out.data() + 20, &len, 8);
  if (!bin.empty()) std::memcpy(out.data() + HEADER, bin.data(), bin.size());
  uint64_t c = checksum(out.data(), HEADER + bin.size(), fp);
  std::memcpy(out.data() + HEADER + bin.size(), &c, 8);
  return out;
}

Result<Module> Module::deserialize(const EnginePtr& engine, const uint8_t* p, size_t n) {
  if (n < HEADER + 8) return err("compiled module truncated");
  if (std::memcmp(p, kMagic, 8) != 0) return err("not a compiled module of this engine");
  uint32_t ver;
  std::memcpy(&ver, p + 8, 4);
  if (ver != FORMAT_VERSION) return err("compiled module of another format version");
  uint64_t fp;
  std::memcpy(&fp, p + 12, 8);
  if (fp != engine->fingerprint()) return err("compiled module made with other engine settings");
  uint64_t len;
  std::memcpy(&len, p + 20, 8);
  if (len != n - HEADER - 8) return err("compiled module truncated or damaged");
  uint64_t c;
  std::memcpy(&c, p + HEADER + len, 8);
  if (c != checksum(p, HEADER + len, fp)) return err("compiled module damaged (checksum)");
  if (auto known = engine->find_compiled(p + HEADER, (size_t)len)) {
    Module out;
    out.engine_ = engine;
    out.info_ = std::move(known);
    return out;
  }
  auto m = compile(engine, p + HEADER, (size_t)len);
  if (!m.ok()) return err("compiled module invalid: " + m.error());
  return m;
}

std::vector<ImportDesc> Module::imports() const {
  std::vector<ImportDesc> v;
  for (auto& im : info_->imports) {
    ImportDesc d{im.module, im.name, (ExternType)im.kind, {}};
    if (im.kind == ExternKind::Func) d.func = info_->types[im.type_index];
    v.push_back(std::move(d));
  }
  return v;
}
std::vector<ExportDesc> Module::exports() const {
  std::vector<ExportDesc> v;
  for (auto& e : info_->exports) {
    ExportDesc d{e.name, (ExternType)e.kind, {}};
    if (e.kind == ExternKind::Func) d.func = info_->func_type(e.index);
    v.push_back(std::move(d));
  }
  return v;
}

// ---- growth ----------------------------------------------------------------------------------------
int64_t memory_grow(StoreImpl& st, MemInst* m, uint32_t delta) {
  uint64_t old_pages = m->size / PAGE;
  uint64_t new_pages = old_pages + delta;
  if (new_pages > 65536) return -1;
  if (m->has_max && new_pages > m->declared_max_pages) return -1;
  uint64_t desired = new_pages * PAGE;
  if (st.limiter) {
    std::optional<uint64_t> mx;
    if (m->has_max) mx = m->declared_max_pages * PAGE;
    if (!st.limiter->memory_growing(m->size, desired, mx)) return -1;
  }
  if (desired > m->max_bytes) return -1;
  if (!open_range(m->base, m->size, desired)) return -1;
  m->size = desired;
  return (int64_t)old_pages;
}

int64_t table_grow(StoreImpl& st, TableInst* t, uint32_t delta, uint64_t init) {
  uint64_t old = t->elems.size();
  uint64_t desired = old + delta;
  if (desired > 0xffffffffull) return -1;
  if (t->type.limits.max && desired > *t->type.limits.max) return -1;
  if (st.limiter && !st.limiter->table_growing(old, desired, t->type.limits.max)) return -1;
  if (desired > t->max_allowed) return -1;
  try {
    t->elems.resize(desired, init);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return (int64_t)old;
}

// ---- instantiation ---------------------------------------------------------------------------------
namespace {

CallError fail_err(std::string m) { return CallError{TrapCode::None, std::move(m)}; }

uint64_t eval_const(const Instance& inst, const ConstExpr& e) {
  switch (e.kind) {
    case ConstExpr::Const: return e.bits;
    case ConstExpr::GlobalGet: return inst.globals[e.index]->value;
    case ConstExpr::RefNull: return 0;
    case ConstExpr::RefFunc: return (uint64_t)(uintptr_t)inst.funcs[e.index];
  }
  return 0;
}

bool limits_match(uint64_t cur_min, std::optional<uint64_t> cur_max, const Limits& want) {
  if (cur_min < want.min) return false;
  if (want.max) {
    if (!cur_max || *cur_max > *want.max) return false;
  }
  return true;
}

std::string import_name(const Import& im) { return "`" + im.module + "::" + im.name + "`"; }

// Creates a memory of `pages` pages; `reserve` bytes of address space stay fixed for its life.
Result<std::unique_ptr<MemInst>> new_memory(StoreImpl& st, const Limits& l, InstancePool* pool, int slot) {
  uint8_t* pool_base = pool ? pool->base(slot) : nullptr;
  const uint64_t pool_bytes = pool ? pool->slot_bytes() : 0;
  auto m = std::make_unique<MemInst>();
  uint64_t cap = st.engine->settings().max_memory_bytes;
  m->has_max = l.max.has_value();
  m->declared_max_pages = l.max.value_or(65536);
  uint64_t want_max = m->declared_max_pages * PAGE;
  uint64_t reserve = std::min(want_max, cap);
  if (pool_base) reserve = std::min(reserve, pool_bytes);
  uint64_t init = l.min * PAGE;
  if (st.limiter) {
    std::optional<uint64_t> mx;
    if (m->has_max) mx = want_max;
    if (!st.limiter->memory_growing(0, init, mx)) return err("memory of " + std::to_string(l.min) + " pages refused by the resource limiter");
  }
  if (init > reserve) return err("memory minimum of " + std::to_string(l.min) + " pages exceeds the limit of " + std::to_string(reserve / PAGE) + " pages");
  m->max_bytes = reserve;
  m->size = init;
  if (pool_base) {
    m->base = pool->open_slot(slot, init);
    if (!m->base) return err("cannot reserve memory");
  } else {
    size_t len = std::max<uint64_t>(reserve, MEMORY_REACH);
    len = (len + 4095) & ~size_t(4095);
    void* r = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (r == MAP_FAILED) return err("cannot reserve memory");
    m->base = (uint8_t*)r;
    m->mapping_bytes = len;
    m->own_mapping = true;
  }
  if (!pool_base && !open_range(m->base, 0, init)) return err("cannot reserve memory");
  return m;
}

Result<std::unique_ptr<TableInst>> new_table(StoreImpl& st, const TableType& tt) {
  auto t = std::make_unique<TableInst>();
  t->type = tt;
  t->max_allowed = std::min<uint64_t>(tt.limits.max.value_or(0xffffffffull), st.engine->settings().max_table_elements);
  if (st.limiter && !st.limiter->table_growing(0, tt.limits.min, tt.limits.max))
    return err("table of " + std::to_string(tt.limits.min) + " elements refused by the resource limiter");
  if (tt.limits.min > t->max_allowed) return err("table minimum of " + std::to_string(tt.limits.min) + " elements exceeds the limit");
  t->elems.assign(tt.limits.min, 0);
  return t;
}

CallResult<InstanceRef> do_instantiate(StoreImpl& st, const std::shared_ptr<const ModuleInfo>& mi,
                                       const std::vector<Extern>* ext,
                                       const std::vector<std::shared_ptr<const HostFunc>>* hosts,
                                       InstanceRef (*make_ref)(StoreImpl*, Instance*)) {
  const ModuleInfo& m = *mi;
  auto inst = std::make_unique<Instance>();
  inst->module = mi;
  inst->store = &st;
  InstancePool* pool = st.engine->pool();
  if (pool) {
    int slot = pool->take(st.engine->settings().pool_wait_ms);
    if (slot < 0)
      return fail_err("instance pool exhausted: all " + std::to_string(pool->capacity()) + " instance slots are in use");
    inst->pool = pool;
    inst->pool_slot = slot;
  }
  inst->func_store.reserve(m.func_types.size());
  // imports
  size_t fi = 0;
  for (size_t i = 0; i < m.imports.size(); ++i) {
    const Import& im = m.imports[i];
    if (hosts) {
      const HostFunc* h = (*hosts)[fi].get();
      FuncInst& f = inst->func_store.emplace_back();
      f.type_id = h->type_id;
      f.type = &h->type;
      f.host = h;
      inst->funcs.push_back(&f);
      fi++;
      continue;
    }
    const Extern& e = (*ext)[i];
    if ((uint8_t)e.kind != (uint8_t)im.kind || !e.ptr) return fail_err("incompatible import type for " + import_name(im));
    switch (im.kind) {
      case ExternKind::Func: {
        FuncInst* f = (FuncInst*)e.ptr;
        if (f->type_id != m.type_ids[im.type_index]) return fail_err("incompatible import type for " + import_name(im));
        inst->funcs.push_back(f);
        break;
      }
      case ExternKind::Table: {
        TableInst* t = (TableInst*)e.ptr;
        if (t->type.elem != im.table.elem || !limits_match(t->elems.size(), t->type.limits.max, im.table.limits))
          return fail_err("incompatible import type for " + import_name(im));
        inst->tables.push_back(t);
        break;
      }
      case ExternKind::Memory: {
        MemInst* mm = (MemInst*)e.ptr;
        std::optional<uint64_t> mx;
        if (mm->has_max) mx = mm->declared_max_pages;
        if (!limits_match(mm->size / PAGE, mx, im.memory)) return fail_err("incompatible import type for " + import_name(im));
        inst->mems.push_back(mm);
        break;
      }
      case ExternKind::Global: {
        GlobalInst* g = (GlobalInst*)e.ptr;
        if (g->type.type != im.global.type || g->type.mut != im.global.mut)
          return fail_err("incompatible import type for " + import_name(im));
        inst->globals.push_back(g);
        break;
      }
    }
  }
  if (m.native && m.n_func_imports) {
    inst->native_caller = std::make_unique<Caller>(inst.get(), &st.user_data, &st.fuel);
    for (uint32_t i = 0; i < m.n_func_imports; ++i)
      inst->native_hosts.push_back(native_host_entry(inst->funcs[i], inst->native_caller.get(), &st.user_data));
  }
  // functions
  const uint32_t fuel_op = (uint32_t)interp_handler_offsets()[OP_fuel];
  for (size_t i = 0; i < m.funcs.size(); ++i) {
    FuncInst& f = inst->func_store.emplace_back();
    const CompiledFunc& cf = m.funcs[i];
    f.type_id = m.type_ids[cf.type_index];
    f.type = &m.types[cf.type_index];
    f.inst = inst.get();
    f.code = &cf;
    f.entry = m.code.data() + cf.code_offset;
    f.fast_entry = f.entry;
    if (f.entry[0] == fuel_op) {
      f.entry_cost = f.entry[1];
      f.fast_entry = f.entry + 2;
    }
    f.consts = m.const_pool.data() + cf.const_offset;
    if (m.native) {
      f.native_entry = m.native->entry[i];
      f.native_fast = m.native->fast_entry[i];
    }
    inst->funcs.push_back(&f);
  }
  // tables, memories
  for (size_t i = m.n_table_imports; i < m.tables.size(); ++i) {
    auto t = new_table(st, m.tables[i]);
    if (!t.ok()) return fail_err(t.error());
    inst->tables.push_back(t->get());
    inst->own_tables.push_back(std::move(*t));
  }
  for (size_t i = m.n_mem_imports; i < m.memories.size(); ++i) {
    auto mm = new_memory(st, m.memories[i], pool, inst->pool_slot);
    if (!mm.ok()) return fail_err(mm.error());
    inst->mems.push_back(mm->get());
    inst->own_mems.push_back(std::move(*mm));
  }
  inst->mem0 = inst->mems.empty() ? nullptr : inst->mems[0];
  // globals
  for (auto& g : m.globals) {
    auto gi = std::make_unique<GlobalInst>();
    gi->type = g.type;
    gi->value = eval_const(*inst, g.init);
    inst->globals.push_back(gi.get());
    inst->own_globals.push_back(std::move(gi));
  }
  // segments
  inst->elems.resize(m.elems.size());
  for (size_t i = 0; i < m.elems.size(); ++i) {
    auto& v = inst->elems[i];
    v.reserve(m.elems[i].items.size());
    for (auto& e : m.elems[i].items) v.push_back(eval_const(*inst, e));
  }
  inst->data_dropped.assign(m.datas.size(), 0);

  Instance* raw = inst.get();
  // From here on the instance is live: functions of it may already sit in imported tables.
  bool shares = m.n_table_imports > 0 || m.n_mem_imports > 0;
  auto finish_fail = [&](CallError e) -> CallResult<InstanceRef> {
    if (shares) st.instances.push_back(std::move(inst));  // keep what other instances may reach
    return e;
  };
  for (size_t i = 0; i < m.elems.size(); ++i) {
    const ElemSeg& s = m.elems[i];
    if (s.mode == ElemSeg::Active) {
      uint64_t off = (uint32_t)eval_const(*raw, s.offset);
      TableInst* t = raw->tables[s.table];
      uint64_t n = raw->elems[i].size();
      if (off + n > t->elems.size()) return finish_fail(CallError{TrapCode::TableOutOfBounds, trap_text(TrapCode::TableOutOfBounds)});
      if (n) std::memcpy(t->elems.data() + off, raw->elems[i].data(), n * 8);
    }
    if (s.mode != ElemSeg::Passive) raw->elems[i].clear();
  }
  for (size_t i = 0; i < m.datas.size(); ++i) {
    const DataSeg& d = m.datas[i];
    if (!d.active) continue;
    uint64_t off = (uint32_t)eval_const(*raw, d.offset);
    MemInst* mm = raw->mems[d.memory];
    if (off + d.size > mm->size) return finish_fail(CallError{TrapCode::MemoryOutOfBounds, trap_text(TrapCode::MemoryOutOfBounds)});
    if (d.size) std::memcpy(mm->base + off, m.data_bytes.data() + d.begin, d.size);
    raw->data_dropped[i] = 1;
  }
  if (m.start) {
    uint64_t buf[2] = {0, 0};
    ExecOutcome o;
    try {
      o = execute(st, raw->funcs[*m.start], buf);
    } catch (const std::exception& e) {
      return finish_fail(fail_err(std::string("host function failed: ") + e.what()));
    } catch (...) {
      return finish_fail(fail_err("host function failed"));
    }
    if (o.trap != TrapCode::None) return finish_fail(CallError{o.trap, trap_text(o.trap)});
  }
  st.instances.push_back(std::move(inst));
  return make_ref(&st, raw);
}

}  // namespace

// ---- linker --------------------------------------------------------------------------------------
struct HostFuncBox : HostFunc {
  HostFn f;
};

static void host_trampoline(void* ctx, Caller& c, const uint64_t* args, uint64_t* results) {
  (*(HostFn*)ctx)(c, args, results);
}

static std::shared_ptr<HostFuncBox> new_host(Engine& e, FuncType type, HostFn fn) {
  auto b = std::make_shared<HostFuncBox>();
  b->type = std::move(type);
  b->type_id = e.registry().intern(b->type);
  b->f = std::move(fn);
  b->ctx = &b->f;
  b->fn = host_trampoline;
  return b;
}

static void direct_i32_trampoline(void* ctx, Caller& c, const uint64_t*, uint64_t* results) {
  auto* h = static_cast<const HostFunc*>(ctx);
  results[0] = (uint32_t)h->direct_i32(c, h->direct_ctx);
}

struct Linker::Def {
  std::string module, name;
  std::shared_ptr<HostFuncBox> fn;
};

Linker::Linker(EnginePtr engine) : engine_(std::move(engine)) {}
Linker::~Linker() = default;

Status Linker::define(const std::string& module, const std::string& name, FuncType type, HostFn fn) {
  for (auto& d : defs_)
    if (d->module == module && d->name == name) return err("import `" + module + "::" + name + "` defined twice");
  auto d = std::make_shared<Def>();
  d->module = module;
  d->name = name;
  d->fn = new_host(*engine_, std::move(type), std::move(fn));
  defs_.push_back(std::move(d));
  return ok_status();
}

Status Linker::define_i32(const std::string& module, const std::string& name, HostFnI32 fn, void* ctx) {
  if (auto d = define(module, name, FuncType{{}, {ValType::I32}}, nullptr); !d.ok()) return d;
  HostFuncBox& b = *defs_.back()->fn;
  b.direct_i32 = fn;
  b.direct_ctx = ctx;
  b.ctx = &b;
  b.fn = direct_i32_trampoline;
  return ok_status();
}

// The interpreter's way into a leaf: the same function, the fuel through the store; a failed
// leaf's exception is thrown on from here, the store's fuel still that of the call.
static void leaf_i32_trampoline(void* ctx, Caller& c, const uint64_t*, uint64_t* results) {
  auto* h = static_cast<const HostFunc*>(ctx);
  const LeafI32 r = h->leaf_i32(c.user_data(), (int64_t)c.fuel());
  if (r.value == LEAF_FAILED) [[unlikely]]
    std::rethrow_exception(take_leaf_exception());
  results[0] = (uint32_t)r.value;
  c.set_fuel(r.fuel < 0 ? 0 : (uint64_t)r.fuel);
}

Status Linker::define_leaf_i32(const std::string& module, const std::string& name, HostLeafI32 fn) {
  if (auto d = define(module, name, FuncType{{}, {ValType::I32}}, nullptr); !d.ok()) return d;
  HostFuncBox& b = *defs_.back()->fn;
  b.leaf_i32 = fn;
  b.ctx = &b;
  b.fn = leaf_i32_trampoline;
  return ok_status();
}

Result<PreModule> Linker::prelink(const Module& m) const {
  if (m.engine() != engine_) return err("module was compiled for another engine");
  PreModule p;
  p.module_ = m;
  for (auto& im : m.info()->imports) {
    std::string nm = import_name(im);
    if (im.kind != ExternKind::Func)
      return err("unsupported import " + nm + ": only host functions can be imported");
    const Def* found = nullptr;
    for (auto& d : defs_)
      if (d->module == im.module && d->name == im.name) found = d.get();
    if (!found) return err("unknown import: " + nm + " has not been defined");
    const FuncType& want = m.info()->types[im.type_index];
    if (!(found->fn->type == want))
      return err("incompatible import type for " + nm + ": expected " + want.str() + ", found " + found->fn->type.str());
    p.funcs_.push_back(found->fn);
  }
  return p;
}

// ---- caller ----------------------------------------------------------------------------------------
MemoryView Caller::memory() const {
  if (!inst_ || !inst_->mem0) return {};
  return MemoryView{inst_->mem0->base, inst_->mem0->size};
}

// ---- store -----------------------------------------------------------------------------------------
Store::Store(const EnginePtr& engine, void* user_data) : impl_(std::make_unique<StoreImpl>()) {
  impl_->engine = engine;
  impl_->user_data = user_data;
}
Store::~Store() = default;
void* Store::user_data() const { return impl_->user_data; }
void Store::set_user_data(void* d) { impl_->user_data = d; }
void Store::set_limiter(ResourceLimiter* l) { impl_->limiter = l; }
void Store::set_fuel(uint64_t f) { impl_->fuel = f > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)f; }
uint64_t Store::fuel() const { return impl_->fuel < 0 ? 0 : (uint64_t)impl_->fuel; }

struct ApiAccess {
  static InstanceRef inst(StoreImpl* s, Instance* i) { return InstanceRef(s, i); }
  static Func func(StoreImpl* s, FuncInst* f) { return Func(s, f); }
  static Memory mem(MemInst* m) { return Memory(m); }
};
static InstanceRef make_ref_fn(StoreImpl* s, Instance* i) { return ApiAccess::inst(s, i); }

// Limiters may throw, and allocation may fail: both end the instantiation, never the process.
template <class F> static CallResult<InstanceRef> guarded(F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return fail_err("out of memory while instantiating");
  } catch (const std::exception& e) {
    return fail_err(std::string("host function failed: ") + e.what());
  } catch (...) {
    return fail_err("host function failed");
  }
}

CallResult<InstanceRef> Store::instantiate(const PreModule& pre) {
  if (pre.module_.engine() != impl_->engine) return fail_err("module was compiled for another engine");
  return guarded([&] { return do_instantiate(*impl_, pre.module_.info(), nullptr, &pre.funcs_, make_ref_fn); });
}

// ---- instances, exports, calls ------------------------------------------------------------------
uint8_t* Memory::base() const { return mem_->base; }
uint64_t Memory::size() const { return mem_->size; }

const FuncType& Func::type() const { return *f_->type; }

CallResult<Unit> Func::call_raw(uint64_t* io) const {
  try {
    ExecOutcome o = execute(*store_, f_, io);
    if (o.trap != TrapCode::None) return CallError{o.trap, trap_text(o.trap)};
    return Unit{};
  } catch (const std::exception& e) {
    return CallError{TrapCode::None, std::string("host function failed: ") + e.what()};
  } catch (...) {
    return CallError{TrapCode::None, "host function failed"};
  }
}

CallResult<std::vector<Value>> Func::call(std::span<const Value> args) const {
  const FuncType& t = *f_->type;
  if (args.size() != t.params.size()) return CallError{TrapCode::None, "wrong number of arguments"};
  std::vector<uint64_t> io(std::max(t.params.size(), t.results.size()) + 1);
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].type != t.params[i]) return CallError{TrapCode::None, "argument type mismatch"};
    io[i] = args[i].bits;
  }
  auto r = call_raw(io.data());
  if (!r.ok()) return r.error();
  std::vector<Value> out;
  for (size_t i = 0; i < t.results.size(); ++i) {
    uint64_t b = io[i];
    if (t.results[i] == ValType::I32 || t.results[i] == ValType::F32) b &= 0xffffffffu;
    out.push_back(Value{t.results[i], b});
  }
  return out;
}

static const Export* find_export(Instance* inst, const std::string& name) {
  return inst->module->find_export(name);
}

Result<Memory> InstanceRef::memory(const std::string& name) const {
  const Export* e = find_export(inst_, name);
  if (!e) return err("no export named `" + name + "`");
  if (e->kind != ExternKind::Memory) return err("export `" + name + "` is not a memory");
  return ApiAccess::mem(inst_->mems[e->index]);
}
Result<Func> InstanceRef::func(const std::string& name) const {
  const Export* e = find_export(inst_, name);
  if (!e) return err("no export named `" + name + "`");
  if (e->kind != ExternKind::Func) return err("export `" + name + "` is not a function");
  return ApiAccess::func(store_, inst_->funcs[e->index]);
}
Result<Func> InstanceRef::func(const std::string& name, const FuncType& type) const {
  auto f = func(name);
  if (!f.ok()) return f;
  if (!(f->type() == type))
    return err("export `" + name + "` has type " + f->type().str() + ", expected " + type.str());
  return f;
}
Result<Value> InstanceRef::global(const std::string& name) const {
  const Export* e = find_export(inst_, name);
  if (!e) return err("no export named `" + name + "`");
  if (e->kind != ExternKind::Global) return err("export `" + name + "` is not a global");
  GlobalInst* g = inst_->globals[e->index];
  uint64_t b = g->value;
  if (g->type.type == ValType::I32 || g->type.type == ValType::F32) b &= 0xffffffffu;
  return Value{g->type.type, b};
}

// ---- lower-level linking ----------------------------------------------------------------------------
CallResult<InstanceRef> instantiate_with(Store& store, const Module& m, const std::vector<Extern>& imports) {
  if (m.engine() != store.impl()->engine) return fail_err("module was compiled for another engine");
  if (imports.size() != m.info()->imports.size()) return fail_err("wrong number of imports");
  return guarded([&] { return do_instantiate(*store.impl(), m.info(), &imports, nullptr, make_ref_fn); });
}

Result<Extern> export_extern(const InstanceRef& r, const std::string& name) {
  Instance* inst = r.raw();
  const Export* e = find_export(inst, name);
  if (!e) return err("unknown import: no export named `" + name + "`");
  Extern x;
  x.kind = (ExternType)e->kind;
  switch (e->kind) {
    case ExternKind::Func: x.ptr = inst->funcs[e->index]; break;
    case ExternKind::Table: x.ptr = inst->tables[e->index]; break;
    case ExternKind::Memory: x.ptr = inst->mems[e->index]; break;
    case ExternKind::Global: x.ptr = inst->globals[e->index]; break;
  }
  return x;
}

namespace {
Instance& host_objects(StoreImpl& st) {
  if (st.instances.empty() || st.instances.front()->module) {
    auto i = std::make_unique<Instance>();
    i->store = &st;
    st.instances.insert(st.instances.begin(), std::move(i));
  }
  return *st.instances.front();
}
}  // namespace

Extern make_host_func(Store& store, FuncType type, HostFn fn) {
  StoreImpl& st = *store.impl();
  auto box = new_host(*st.engine, std::move(type), std::move(fn));
  Instance& h = host_objects(st);
  auto f = std::make_unique<FuncInst>();
  f->type_id = box->type_id;
  f->type = &box->type;
  f->host = box.get();
  st.keep.push_back(box);
  Extern x{ExternType::Func, f.get()};
  h.own_funcs.push_back(std::move(f));
  return x;
}

Extern make_table(Store& store, ValType elem, uint32_t min, std::optional<uint32_t> max) {
  StoreImpl& st = *store.impl();
  Instance& h = host_objects(st);
  auto t = std::make_unique<TableInst>();
  t->type.elem = elem;
  t->type.limits.min = min;
  if (max) t->type.limits.max = *max;
  t->max_allowed = std::min<uint64_t>(max.value_or(0xffffffffu), st.engine->settings().max_table_elements);
  t->elems.assign(min, 0);
  Extern x{ExternType::Table, t.get()};
  h.own_tables.push_back(std::move(t));
  return x;
}

Extern make_memory(Store& store, uint32_t min_pages, std::optional<uint32_t> max_pages) {
  StoreImpl& st = *store.impl();
  Instance& h = host_objects(st);
  Limits l;
  l.min = min_pages;
  if (max_pages) l.max = *max_pages;
  auto m = new_memory(st, l, nullptr, -1);
  if (!m.ok()) return Extern{ExternType::Memory, nullptr};
  Extern x{ExternType::Memory, m->get()};
  h.own_mems.push_back(std::move(*m));
  return x;
}

Extern make_global(Store& store, ValType type, bool mut, uint64_t bits) {
  StoreImpl& st = *store.impl();
  Instance& h = host_objects(st);
  auto g = std::make_unique<GlobalInst>();
  g->type.type = type;
  g->type.mut = mut;
  g->value = bits;
  Extern x{ExternType::Global, g.get()};
  h.own_globals.push_back(std::move(g));
  return x;
}

Result<FuncType> extern_func_type(const Extern& e) {
  if (e.kind != ExternType::Func || !e.ptr) return err("not a function");
  return *((FuncInst*)e.ptr)->type;
}

Result<Func> extern_as_func(Store& store, const Extern& e) {
  if (e.kind != ExternType::Func || !e.ptr) return err("not a function");
  return ApiAccess::func(store.impl(), (FuncInst*)e.ptr);
}

}  // namespace qb::wasm
