// The fault side of compiled code's bounds checks (see native_guard.h).
#include "wasm/native_guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "wasm/internal.h"

namespace qb::wasm {

#if !defined(__x86_64__) || !defined(__linux__)
int guard_claim() { return -1; }
void guard_publish(int, const GuardTable*) {}
void guard_release(int) {}
#else

namespace {

using GuardEntry = const GuardTable;

// Enough for every module alive at once (each holds one place while its code lives); a module
// beyond it checks its accesses by comparing.
constexpr size_t MAX_ENTRIES = 16384;
GuardEntry* const CLAIMED = reinterpret_cast<GuardEntry*>(uintptr_t(1));  // taken, no table yet
std::atomic<GuardEntry*> g_entries[MAX_ENTRIES];
std::atomic<size_t> g_used{0};     // places below this may be taken
std::atomic<uint32_t> g_readers{0};  // handlers looking at the table now
std::mutex g_claim_mu;             // claims and releases (never taken by the handler)
size_t g_free_from = 0;            // no free place below this (under g_claim_mu)

struct sigaction g_old_segv, g_old_bus;
const void* g_trap_stub = nullptr;  // `mov eax, MemoryOutOfBounds; test eax, eax; ret`

bool is_access(uintptr_t pc) {
  size_t used = g_used.load();
  for (size_t i = 0; i < used; ++i) {
    GuardEntry* e = g_entries[i].load();
    if (!e || e == CLAIMED || pc < e->begin || pc >= e->end) continue;
    uint32_t off = (uint32_t)(pc - e->begin);
    return std::binary_search(e->offsets, e->offsets + e->n, off);
  }
  return false;
}

// Not ours: what was installed before takes it; by default the fault repeats on return and
// ends the process as it would have without this handler.
void forward(int sig, siginfo_t* si, void* ctx) {
  const struct sigaction& old = sig == SIGSEGV ? g_old_segv : g_old_bus;
  // (the handler's two forms share their storage: SIG_DFL and SIG_IGN look the same in both)
  if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
    if (old.sa_flags & SA_SIGINFO) old.sa_sigaction(sig, si, ctx);
    else old.sa_handler(sig);
    return;
  }
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  if (si->si_code <= 0) raise(sig);  // sent, not caused by an instruction: it would not repeat
}

void on_fault(int sig, siginfo_t* si, void* ctx) {
  int saved = errno;
  auto* uc = static_cast<ucontext_t*>(ctx);
  uintptr_t pc = (uintptr_t)uc->uc_mcontext.gregs[REG_RIP];
  uintptr_t base = (uintptr_t)uc->uc_mcontext.gregs[REG_R14];  // the memory base of compiled code
  uintptr_t addr = (uintptr_t)si->si_addr;
  bool ours = false;
  if (si->si_code > 0 && addr >= base && addr - base < MEMORY_REACH) {
    g_readers.fetch_add(1);
    ours = is_access(pc);
    g_readers.fetch_sub(1);
  }
  if (ours) {
    // the access is the function's own instruction (nothing pushed): returning from there is
    // returning the trap, with the fuel and frame as the compare would have left them
    uc->uc_mcontext.gregs[REG_RIP] = (greg_t)(uintptr_t)g_trap_stub;
  } else {
    forward(sig, si, ctx);
  }
  errno = saved;
}

bool install() {
  long page = sysconf(_SC_PAGESIZE);
  void* p = mmap(nullptr, (size_t)page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  // mov eax, code; test eax, eax (a compiled caller branches on the flags); ret
  const uint8_t stub[8] = {0xb8, (uint8_t)TrapCode::MemoryOutOfBounds, 0, 0, 0, 0x85, 0xc0, 0xc3};
  std::memcpy(p, stub, sizeof stub);
  if (mprotect(p, (size_t)page, PROT_READ | PROT_EXEC) != 0) {
    munmap(p, (size_t)page);
    return false;
  }
  g_trap_stub = p;  // kept for the life of the program
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_fault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;  // an alternate stack, where a thread has one
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGSEGV, &sa, &g_old_segv) != 0) return false;
  if (sigaction(SIGBUS, &sa, &g_old_bus) != 0) {
    sigaction(SIGSEGV, &g_old_segv, nullptr);
    return false;
  }
  return true;
}

bool ready() {
  static const bool ok = install();
  return ok;
}

}  // namespace

int guard_claim() {
  if (!ready()) return -1;
  std::lock_guard<std::mutex> g(g_claim_mu);
  size_t used = g_used.load();
  for (size_t i = g_free_from; i < used; ++i) {
    GuardEntry* none = nullptr;
    if (g_entries[i].compare_exchange_strong(none, CLAIMED)) {
      g_free_from = i + 1;
      return (int)i;
    }
  }
  g_free_from = used;
  if (used == MAX_ENTRIES) return -1;
  g_entries[used].store(CLAIMED);
  g_used.store(used + 1);
  g_free_from = used + 1;
  return (int)used;
}

void guard_publish(int slot, const GuardTable* t) {
  GuardEntry* old = g_entries[(size_t)slot].exchange(t);
  if (old != CLAIMED) std::abort();  // a compiler fault: two codes in one place
}

void guard_release(int slot) {
  if (slot < 0) return;
  std::lock_guard<std::mutex> g(g_claim_mu);
  g_entries[(size_t)slot].store(CLAIMED);
  // a handler that saw the table announced itself before it looked: once none is inside, none
  // can still read it
  while (g_readers.load() != 0) sched_yield();
  g_entries[(size_t)slot].store(nullptr);
  g_free_from = std::min(g_free_from, (size_t)slot);
}

#endif

}  // namespace qb::wasm
