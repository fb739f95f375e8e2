// The native tier's module compiler and its entry from C++: the functions of a module compiled
// in chunks on a few threads (each by the function compiler of native_func.h), laid out one
// after another in one mapping that is written once and then only executable, the direct calls
// between chunks patched, the guest memory accesses handed to the fault handler's list.
#include "wasm/native.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "wasm/internal.h"

#if defined(__x86_64__)
#include "wasm/native_func.h"
#endif

namespace qb::wasm {

NativeCode::~NativeCode() {
  guard_release(guard_slot);  // before the pages go: a fault there is no access of ours then
  if (pages) munmap(pages, bytes);
}

#if !defined(__x86_64__)
std::shared_ptr<NativeCode> native_compile(const ModuleInfo&) { return nullptr; }
uint32_t native_enter(uint64_t*, NativeState*, NativeFn) { std::abort(); }
#else

using namespace jit;

namespace {

using EnterFn = uint32_t (*)(uint64_t* fp, NativeState* st, NativeFn body);

// The entry from C++ into compiled code: the pinned registers saved and loaded, the body called
// (the eight words pushed leave the stack aligned for the calls it makes), the fuel handed back.
EnterFn make_enter() {
  CodeHolder code;
  code.init(Environment::host());
  x86::Assembler a(&code);
  a.push(x86::rbp);
  a.push(x86::rbx);
  a.push(x86::r12);
  a.push(x86::r13);
  a.push(x86::r14);
  a.push(x86::r15);
  a.mov(FP, x86::rdi);
  a.mov(ST, x86::rsi);
  a.mov(FUEL, x86::qword_ptr(ST, offsetof(NativeState, fuel)));
  a.mov(MB, x86::qword_ptr(ST, offsetof(NativeState, mem_base)));
  // a direct call between compiled functions takes 16 bytes of native stack and 2 guest slots:
  // the limit at any depth is the body's stack pointer plus this (the outer entry's kept)
  a.push(x86::qword_ptr(ST, offsetof(NativeState, limit_base)));
  a.push(x86::qword_ptr(ST, offsetof(NativeState, call_base)));
  a.mov(x86::rax, x86::qword_ptr(ST, offsetof(NativeState, limit)));
  a.lea(x86::rcx, x86::qword_ptr(x86::rsp, -8));
  a.sub(x86::rax, x86::rcx);
  a.mov(x86::qword_ptr(ST, offsetof(NativeState, limit_base)), x86::rax);
  // a depth that passes the limit is below (limit - fp) / 16: with the body's stack pointer at
  // least that far above the floor, no direct call from here on finds the stack below it
  Label low = a.newLabel(), set = a.newLabel();
  a.mov(x86::r8, x86::qword_ptr(ST, offsetof(NativeState, limit)));
  a.sub(x86::r8, FP);
  a.jb(low);
  a.add(x86::r8, x86::qword_ptr(ST, offsetof(NativeState, stack_floor)));
  a.jc(low);
  a.cmp(x86::rcx, x86::r8);
  a.jb(low);
  a.mov(x86::r9, x86::rax);
  a.jmp(set);
  a.bind(low);
  a.mov(x86::r9, (uint64_t)INT64_MIN);
  a.bind(set);
  a.mov(x86::qword_ptr(ST, offsetof(NativeState, call_base)), x86::r9);
  a.call(x86::rdx);
  a.pop(x86::qword_ptr(ST, offsetof(NativeState, call_base)));
  a.pop(x86::qword_ptr(ST, offsetof(NativeState, limit_base)));
  a.mov(x86::qword_ptr(ST, offsetof(NativeState, fuel)), FUEL);
  a.pop(x86::r15);
  a.pop(x86::r14);
  a.pop(x86::r13);
  a.pop(x86::r12);
  a.pop(x86::rbx);
  a.pop(x86::rbp);
  a.ret();
  code.flatten();
  size_t size = code.codeSize();
  long page = sysconf(_SC_PAGESIZE);
  void* p = mmap(nullptr, (size_t)page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED || size > (size_t)page) std::abort();
  code.relocateToBase((uint64_t)(uintptr_t)p);
  code.copyFlattenedData(p, size, CopySectionFlags::kPadSectionBuffer);
  if (mprotect(p, (size_t)page, PROT_READ | PROT_EXEC) != 0) std::abort();
  return (EnterFn)p;  // kept for the life of the program
}

}  // namespace

uint32_t native_enter(uint64_t* fp, NativeState* st, NativeFn body) {
  static const EnterFn enter = make_enter();
  return enter(fp, st, body);
}

namespace {

// Modules with less code than this (words of pre-decoded code, about 7.5 bytes of machine code
// each) compile on the calling thread in one piece: most are far smaller, and the helpers'
// wake-up and the wait for the last of them (0.1 to 0.3 ms together) would take much of what
// splitting a smaller one saves.
constexpr size_t PARALLEL_MIN_WORDS = 8192;
// Bigger ones are split into runs of functions of about this size (at most MAX_CHUNKS), each
// compiled into its own buffer by whoever is free: more chunks than threads, so that a thread
// the system holds back leaves little waiting for it.
constexpr size_t CHUNK_WORDS = 1024;
constexpr size_t MAX_CHUNKS = 16;
constexpr size_t COMPILE_HELPERS = 3;  // besides the compiling thread
// Machine code bytes per word reserved ahead (about 7.5 are used).
constexpr size_t RESERVE_BYTES_PER_WORD = 9;
// Where chunks start in the mapping: the code aligns itself to at most FUNC_ALIGN within its
// chunk.
constexpr size_t CHUNK_ALIGN = 64;
constexpr uint32_t FUNC_ALIGN = 32;

// The first error the assembler reports (an instruction it could not encode, no memory for
// the buffer): the chunk's code is then incomplete.
class ErrorFlag : public ErrorHandler {
 public:
  Error first = kErrorOk;
  void handleError(Error err, const char*, BaseEmitter*) override {
    if (first == kErrorOk) first = err;
  }
};

// One run of functions [first, last), compiled on one thread.
struct Chunk {
  size_t first = 0, last = 0;
  ErrorFlag asm_error;
  CodeHolder code;
  std::unique_ptr<x86::Assembler> a;
  std::vector<std::unique_ptr<FuncEmitter>> fes;  // per function of the chunk: scanned, to emit
  std::vector<Label> entry, fast, inner;
  std::vector<CallSite> calls;
  std::vector<uint32_t> guards;  // the chunk's guest memory accesses
  size_t compiled = 0;
  size_t refused = SIZE_MAX;  // a function whose code the compiler gave up on half way
  std::exception_ptr scan_error, emit_error;  // the whole compile fails
  size_t base = 0, size = 0;  // its place in the mapping
};

// The chunks of one compile, taken one at a time by whoever is free: the compiling thread and
// any helpers. Every chunk is scanned before any is emitted (a call site needs its callee's scan).
class Job {
 public:
  Job(size_t n, std::function<void(size_t)> scan, std::function<void()> scanned, std::function<void(size_t)> emit)
      : n_(n), scan_(std::move(scan)), after_scan_(std::move(scanned)), emit_(std::move(emit)) {}
  // Takes chunks until none is left (the emits wait for every scan, and for what the last
  // scanner derives from them all).
  void work() {
    for (size_t k; (k = next_scan_.fetch_add(1)) < n_;) {
      scan_(k);
      if (scans_done_.fetch_add(1) + 1 == n_) {
        after_scan_();
        scanned_.store(n_);
        scanned_.notify_all();
      }
    }
    for (size_t s; (s = scanned_.load()) < n_;) scanned_.wait(s);
    for (size_t k; (k = next_emit_.fetch_add(1)) < n_;) {
      emit_(k);
      if (emitted_.fetch_add(1) + 1 == n_) emitted_.notify_all();
    }
  }
  bool done() const { return emitted_.load() == n_; }
  // Until every chunk is done, whoever took it.
  void wait() {
    for (size_t s; (s = emitted_.load()) < n_;) emitted_.wait(s);
  }

 private:
  size_t n_;
  std::function<void(size_t)> scan_;
  std::function<void()> after_scan_;
  std::function<void(size_t)> emit_;
  std::atomic<size_t> next_scan_{0}, scans_done_{0}, scanned_{0}, next_emit_{0}, emitted_{0};
};

// A few threads kept for compiling (started on first use, for the life of the program: a new
// thread per compile costs more than a chunk's share of the work). A helper that cannot start
// leaves its share to the others and to the compiling thread.
class CompileHelpers {
 public:
  static CompileHelpers& get() {
    static CompileHelpers* h = new CompileHelpers;  // never destroyed: helpers wait in it at exit
    return *h;
  }
  // Offers `job` to up to `helpers` helpers, works on it (and on `meanwhile` when the helpers
  // still have chunks), and returns once it is done and no helper is in it any more.
  void run(Job& job, size_t helpers, const std::function<void()>& meanwhile) {
    {
      std::lock_guard<std::mutex> g(mu_);
      try {
        for (size_t i = 0; i < helpers && i < threads_; ++i) queue_.push_back(&job);
      } catch (...) {
        // fewer offers: the rest is done here
      }
    }
    cv_.notify_all();
    job.work();
    if (!job.done()) meanwhile();
    job.wait();
    std::unique_lock<std::mutex> g(mu_);
    std::erase(queue_, &job);  // offers nobody took
    done_.wait(g, [&] { return std::find(busy_.begin(), busy_.end(), &job) == busy_.end(); });
  }

 private:
  CompileHelpers() {
    unsigned hw = std::thread::hardware_concurrency();
    size_t want = std::min<size_t>(COMPILE_HELPERS, hw > 1 ? hw - 1 : 0);
    busy_.reserve(want);  // a helper never allocates
    for (size_t i = 0; i < want; ++i) {
      try {
        std::thread([this] { serve(); }).detach();
        ++threads_;
      } catch (...) {
        break;
      }
    }
  }
  void serve() {
    std::unique_lock<std::mutex> g(mu_);
    for (;;) {
      cv_.wait(g, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      busy_.push_back(job);
      g.unlock();
      job->work();
      g.lock();
      busy_.erase(std::find(busy_.begin(), busy_.end(), job));
      done_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_, done_;
  std::deque<Job*> queue_;
  std::vector<Job*> busy_;
  size_t threads_ = 0;
};

class ModuleCompiler {
 public:
  explicit ModuleCompiler(const ModuleInfo& m)
      : m_(m), nf_(m.funcs.size()), fuel_word_((uint32_t)interp_handler_offsets()[OP_fuel]) {}
  ~ModuleCompiler() {
    if (reserved_) munmap(reserved_, reserved_bytes_);
  }
  ModuleCompiler(const ModuleCompiler&) = delete;
  ModuleCompiler& operator=(const ModuleCompiler&) = delete;

  std::shared_ptr<NativeCode> run() {
    auto out = std::make_shared<NativeCode>();
    // the code relies on the guard region only with a place in the fault handler's list
    out->guard_slot = guard_claim();
    guarded_ = out->guard_slot >= 0;
    out->entry.assign(nf_, nullptr);
    out->fast_entry.assign(nf_, nullptr);
    refused_.assign(nf_, 0);
    // the first uses of the shared tables happen here, not on several threads at once
    op_table();
    (void)CpuInfo::host();
    for (;;) {
      compile_chunks();
      for (Chunk& c : chunks_)
        if (c.scan_error) std::rethrow_exception(c.scan_error);
      for (Chunk& c : chunks_)
        if (c.emit_error) std::rethrow_exception(c.emit_error);
      // code the assembler could not complete never runs: the module stays interpreted
      for (Chunk& c : chunks_)
        if (c.asm_error.first != kErrorOk) return nullptr;
      // a function given up on half way runs interpreted; its callers are compiled again
      bool again = false;
      for (Chunk& c : chunks_)
        if (c.refused != SIZE_MAX) refused_[c.refused] = 1, again = true;
      if (!again) break;
    }
    size_t total = 0;
    for (Chunk& c : chunks_) {
      out->compiled += c.compiled;
      if (!c.compiled) continue;
      c.base = (total + CHUNK_ALIGN - 1) / CHUNK_ALIGN * CHUNK_ALIGN;
      total = c.base + c.size;
    }
    out->chunks = chunks_.size();
    if (!out->compiled) {
      guard_release(out->guard_slot);
      out->guard_slot = -1;
      return out;
    }
    size_t bytes = page_round(total);
    void* p = take_pages(bytes);
    if (!p) return nullptr;
    auto* base = (uint8_t*)p;
    std::vector<size_t> inner(nf_, 0);
    for (Chunk& c : chunks_) {
      if (!c.compiled) continue;
      if (c.code.relocateToBase((uint64_t)(uintptr_t)(base + c.base)) != kErrorOk ||
          c.code.copyFlattenedData(base + c.base, c.size, CopySectionFlags::kPadSectionBuffer) != kErrorOk) {
        munmap(p, bytes);
        return nullptr;
      }
      for (size_t i = c.first; i < c.last; ++i) {
        if (!funcs_.compiled[i]) continue;
        out->entry[i] = base + c.base + c.code.labelOffsetFromBase(c.entry[i - c.first]);
        out->fast_entry[i] = base + c.base + c.code.labelOffsetFromBase(c.fast[i - c.first]);
        inner[i] = c.base + c.code.labelOffsetFromBase(c.inner[i - c.first]);
      }
    }
    for (Chunk& c : chunks_)
      for (const CallSite& s : c.calls) {
        size_t next = c.base + s.at + 5;
        int32_t rel = (int32_t)((int64_t)inner[s.callee] - (int64_t)next);
        std::memcpy(base + next - 4, &rel, 4);
      }
    // written once, then executable and never writable again
    if (mprotect(p, bytes, PROT_READ | PROT_EXEC) != 0) {
      munmap(p, bytes);
      return nullptr;
    }
    out->pages = p;
    out->bytes = bytes;
    if (guarded_) {
      for (Chunk& c : chunks_)
        for (uint32_t g : c.guards) out->guards.push_back((uint32_t)(c.base + g));
      std::sort(out->guards.begin(), out->guards.end());
      out->guard_table = GuardTable{(uintptr_t)p, (uintptr_t)p + bytes, out->guards.data(), out->guards.size()};
      guard_publish(out->guard_slot, &out->guard_table);
    }
    return out;
  }

 private:
  const ModuleInfo& m_;
  size_t nf_;
  uint32_t fuel_word_;
  bool guarded_ = false;
  void* reserved_ = nullptr;  // pages made ready while the helpers finish
  size_t reserved_bytes_ = 0;

  static size_t page_round(size_t n) {
    static const size_t PAGE = (size_t)sysconf(_SC_PAGESIZE);
    return (n + PAGE - 1) / PAGE * PAGE;
  }
  // Room for the code, read+write, its pages present, made while the compiling thread would
  // only wait (its size from the code size: the final layout checks it).
  void reserve_pages() noexcept {
    if (reserved_) return;
    size_t bytes = page_round(m_.code.size() * RESERVE_BYTES_PER_WORD + chunks_.size() * CHUNK_ALIGN);
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) return;
    reserved_ = p;
    reserved_bytes_ = bytes;
  }
  // `bytes` of read+write pages: the reserved ones (their tail given back) when they suffice.
  void* take_pages(size_t bytes) {
    void* p = reserved_;
    size_t have = reserved_bytes_;
    reserved_ = nullptr;
    if (p && have >= bytes) {
      if (have > bytes) munmap((uint8_t*)p + bytes, have - bytes);
      return p;
    }
    if (p) munmap(p, have);
    p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  }
  std::vector<uint8_t> refused_;
  ModuleFuncs funcs_;
  std::vector<Chunk> chunks_;

  std::pair<uint32_t, uint32_t> range(size_t i) const {
    uint32_t begin = m_.funcs[i].code_offset;
    uint32_t end = i + 1 < nf_ ? m_.funcs[i + 1].code_offset : (uint32_t)m_.code.size();
    return {begin, end};
  }

  // Contiguous runs of functions of about equal code size (the same on any machine).
  void split() {
    size_t words = m_.code.size();
    size_t n = words < PARALLEL_MIN_WORDS ? 1 : std::clamp<size_t>(words / CHUNK_WORDS, 1, MAX_CHUNKS);
    chunks_ = std::vector<Chunk>(n);
    size_t i = 0;
    for (size_t k = 0; k < n; ++k) {
      Chunk& c = chunks_[k];
      c.first = i;
      if (k + 1 == n) {
        i = nf_;
      } else {
        // up to the function start nearest to this chunk's share
        size_t upto = words * (k + 1) / n;
        while (i < nf_ && range(i).second <= upto) ++i;
        if (i < nf_ && upto - range(i).first > range(i).second - upto) ++i;
      }
      c.last = i;
    }
  }

  void compile_chunks() {
    funcs_.compiled.assign(nf_, 0);
    funcs_.zeroed.assign(nf_, {});
    split();
    size_t n = chunks_.size();
    funcs_.has_loop.assign(nf_, 0);
    funcs_.callees.assign(nf_, {});
    funcs_.keeps.assign(nf_, 0);
    if (n == 1) {
      scan(chunks_[0]);
      find_keepers();
      emit(chunks_[0]);
      return;
    }
    // the biggest chunks are taken first: a big one taken last would be waited for
    std::vector<size_t> order(n);
    for (size_t k = 0; k < n; ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return words(chunks_[x]) > words(chunks_[y]); });
    Job job(
        n, [&](size_t k) { scan(chunks_[order[k]]); }, [&] { find_keepers(); }, [&](size_t k) { emit(chunks_[order[k]]); });
    CompileHelpers::get().run(job, n - 1, [this] { reserve_pages(); });
  }

  size_t words(const Chunk& c) const {
    return c.last > c.first ? range(c.last - 1).second - range(c.first).first : 0;
  }
  // Which functions of the chunk compile (calls to the others go through the interpreter).
  void scan(Chunk& c) noexcept {
    try {
      c.code.init(Environment::host());
      c.code.setErrorHandler(&c.asm_error);
      if (size_t w = words(c)) c.code.reserveBuffer(&c.code.textSection()->buffer(), w * 8);
      c.a = std::make_unique<x86::Assembler>(&c.code);
      c.a->addEncodingOptions(EncodingOptions::kOptimizedAlign);  // padding as a few long nops
      c.fes.resize(c.last - c.first);
      for (size_t i = c.first; i < c.last; ++i) {
        if (refused_[i]) continue;
        auto [begin, end] = range(i);
        auto& fe = c.fes[i - c.first];
        fe = std::make_unique<FuncEmitter>(*c.a, m_, begin, end);
        uint32_t fast = begin < end && m_.code[begin] == fuel_word_ ? begin + 2 : begin;
        funcs_.compiled[i] = begin < end && fe->scan() && fe->starts_at(fast);
        if (funcs_.compiled[i]) {
          funcs_.zeroed[i] = fe->read_before_written(m_.funcs[i]);
          funcs_.has_loop[i] = fe->call_facts(funcs_.callees[i]);
        } else {
          fe.reset();
        }
      }
    } catch (...) {
      c.scan_error = std::current_exception();
    }
  }

  // The compiled functions without a loop leave rbp and r15 alone when every compiled function
  // they call directly does as well (the run-time's ways save them): a caller's values there
  // survive a direct call to one of them.
  void find_keepers() noexcept {
    for (size_t i = 0; i < nf_; ++i) funcs_.keeps[i] = funcs_.compiled[i] && !funcs_.has_loop[i];
    for (bool changed = true; changed;) {
      changed = false;
      for (size_t i = 0; i < nf_; ++i) {
        if (!funcs_.keeps[i]) continue;
        for (uint32_t d : funcs_.callees[i])
          if (funcs_.compiled[d] && !funcs_.keeps[d]) {
            funcs_.keeps[i] = 0, changed = true;
            break;
          }
      }
    }
  }

  void emit(Chunk& c) noexcept {
    try {
      for (const Chunk& o : chunks_)
        if (o.scan_error) return;
      size_t n = c.last - c.first;
      c.entry.resize(n);
      c.fast.resize(n);
      c.inner.resize(n);
      for (size_t i = c.first; i < c.last; ++i) {
        if (!funcs_.compiled[i]) continue;
        c.entry[i - c.first] = c.a->newLabel();
        c.fast[i - c.first] = c.a->newLabel();
        c.inner[i - c.first] = c.a->newLabel();
      }
      std::unique_ptr<FuncEmitter> last;
      for (size_t i = c.first; i < c.last; ++i) {
        if (!funcs_.compiled[i]) continue;
        auto [begin, end] = range(i);
        FuncEmitter& fe = *c.fes[i - c.first];
        if (last) fe.reuse(*last);
        fe.code_word_fuel_ = fuel_word_;
        fe.nresults_ = m_.funcs[i].nresults;
        fe.func_ = &m_.funcs[i];
        fe.calls_ = &c.calls;
        fe.guarded_ = guarded_;
        fe.guards_ = &c.guards;
        uint32_t fast = m_.code[begin] == fuel_word_ ? begin + 2 : begin;
        // a function's start on its own 32 bytes: a small callee's exits and stubs then share
        // no fetch block with its caller's loop (direct calls in a loop ran 15-25 % slower)
        c.a->align(AlignMode::kCode, FUNC_ALIGN);
        try {
          fe.emit(c.entry[i - c.first], c.fast[i - c.first], c.inner[i - c.first], fast, &funcs_);
        } catch (const Unsupported&) {
          c.refused = i;
          return;
        }
        last = std::move(c.fes[i - c.first]);
        c.compiled++;
      }
      if (!c.compiled) return;
      if (c.code.flatten() != kErrorOk || c.code.resolveUnresolvedLinks() != kErrorOk) c.asm_error.first = kErrorInvalidState;
      c.size = c.code.codeSize();
    } catch (...) {
      c.emit_error = std::current_exception();
    }
  }
};

}  // namespace

// Compiles the functions in chunks on a few threads (small modules on this one), lays the
// chunks out one after another in one mapping and patches the calls between them. The same
// module gives the same code, whatever the threads' timing.
std::shared_ptr<NativeCode> native_compile(const ModuleInfo& m) { return ModuleCompiler(m).run(); }

#endif

}  // namespace qb::wasm
