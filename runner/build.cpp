#include "runner/build.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <fmt/format.h>
#include <fstream>
#include <sstream>

#include "common/file_env.h"
#include "common/text.h"
#include "common/utf8.h"
#include "runner/build_internal.h"
#include "runner/build_wasm_info.h"
#include "runner/confine.h"
#include "runner/gate.h"
#include "sdk/sdk_text.h"

namespace qb {

namespace fs = std::filesystem;

size_t default_compiler_runs() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>((cores ? cores : 4) / 4, 1, 4);
}

CompilerBudget compiler_budget(uint64_t physical_bytes, size_t runs, uint64_t cap_mb) {
  runs = std::max<size_t>(runs, 1);
  if (physical_bytes == 0 || cap_mb == 0) return {runs, cap_mb};
  const uint64_t half_mb = physical_bytes / 2 >> 20;
  if (half_mb / runs < MIN_COMPILER_MEMORY_MB) runs = std::max<uint64_t>(1, half_mb / MIN_COMPILER_MEMORY_MB);
  // One run on a very small machine gets the half it has, even below the minimum.
  return {runs, std::max<uint64_t>(1, std::min(cap_mb, half_mb / runs))};
}

uint64_t physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGE_SIZE);
  return pages > 0 && size > 0 ? uint64_t(pages) * uint64_t(size) : 0;
}

ToolLimits::ToolLimits() {
  uint64_t cap = DEFAULT_COMPILER_MEMORY_MB;
  if (const char* v = std::getenv(COMPILER_MEMORY_ENV); v && *v) {
    uint64_t mb = 0;
    auto [end, ec] = std::from_chars(v, v + std::strlen(v), mb);
    if (ec == std::errc() && *end == '\0') cap = mb;
  }
  const CompilerBudget b = compiler_budget(physical_memory_bytes(), default_compiler_runs(), cap);
  compiler_runs = b.runs;
  compiler_memory_mb = b.memory_mb;
}

ToolLimits& tool_limits() {
  static ToolLimits limits;
  return limits;
}

ToolCommand cargo_tool_command(std::string_view tool) {
  ToolCommand cmd;
  cmd.program = std::string(tool);
  fs::path home;
  std::error_code ec;
  if (const char* ch = std::getenv("CARGO_HOME")) {
    // The compiler runs inside its build folder: a relative home would point elsewhere there.
    home = fs::absolute(ch, ec);
    if (ec) return cmd;
  } else if (const char* up = std::getenv("HOME")) {  // the user profile on this platform
    home = fs::path(up) / ".cargo";
  } else {
    return cmd;
  }
  // No `.exe` here: programs on this platform have no extension.
  fs::path candidate = home / "bin" / std::string(tool);
  if (fs::is_regular_file(candidate, ec)) cmd.program = candidate.string();
  return cmd;
}

namespace {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct Sip {
  uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
           v3 = 0x7465646279746573ULL;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void block(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// Streaming SipHash-1-3 (keys 0) over several pieces.
class Sip13 {
 public:
  void write(std::string_view d) {
    for (unsigned char ch : d) {
      tail_ |= uint64_t(ch) << (8 * ntail_);
      if (++ntail_ == 8) {
        s_.block(tail_);
        tail_ = 0;
        ntail_ = 0;
      }
    }
    len_ += d.size();
  }
  void write_u8(uint8_t b) { write(std::string_view(reinterpret_cast<const char*>(&b), 1)); }
  void write_u64(uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = char((v >> (8 * i)) & 0xFF);
    write(std::string_view(b, 8));
  }
  uint64_t finish() const {
    Sip s = s_;
    s.block(tail_ | (uint64_t(len_ & 0xFF) << 56));
    s.v2 ^= 0xFF;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  }

 private:
  Sip s_;
  uint64_t tail_ = 0;
  unsigned ntail_ = 0;
  uint64_t len_ = 0;
};

std::atomic<const std::string*> g_version{nullptr};
std::atomic<bool> g_gate_on{true};
std::atomic<uint64_t> BUILD_COUNTER{0};

std::string trim_end(std::string s) {
  while (!s.empty() && ASCII_SPACE.find(s.back()) != std::string_view::npos) s.pop_back();
  return s;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  size_t p = 0;
  while ((p = s.find(from, p)) != std::string::npos) {
    s.replace(p, from.size(), to);
    p += to.size();
  }
  return s;
}

}  // namespace

uint64_t siphash13(std::string_view data) {
  Sip13 h;
  h.write(data);
  return h.finish();
}

std::string build_cache_key(std::string_view sdk, std::string_view src, std::string_view version) {
  std::string flags;
  for (auto f : RUSTC_FLAGS) flags += f;
  uint64_t h[2];
  for (uint64_t seed : {1, 2}) {
    Sip13 s;
    s.write_u64(seed);
    for (std::string_view part : {sdk, src, version, std::string_view(flags), BUILD_WRAPPER}) {
      s.write(part);
      s.write_u8(0xFF);
    }
    h[seed - 1] = s.finish();
  }
  return fmt::format("{:016x}{:016x}", h[0], h[1]);
}

uint64_t next_build_number() { return BUILD_COUNTER.fetch_add(1); }

Result<std::string> rustc_version_text() {
  if (const std::string* v = g_version.load(std::memory_order_acquire)) return *v;
  ToolCommand cmd = cargo_tool_command("rustc");
  cmd.args = {"-vV"};
  int64_t limit_ms = tool_limits().probe_ms.load();
  auto r = run_captured(cmd, std::chrono::milliseconds(limit_ms));
  if (!r) return err(fmt::format("rustc nicht gefunden: {}", r.error()));
  if (r->timed_out)
    return err(fmt::format("rustc -vV: Zeitlimit ({} s) überschritten", (limit_ms + 999) / 1000));
  if (r->status != 0) return err(fmt::format("rustc -vV: {}", trim_ascii(utf8_lossy(r->err))));
  auto* fresh = new std::string(utf8_lossy(r->out));
  const std::string* expected = nullptr;
  if (!g_version.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    delete fresh;
    return *expected;
  }
  return *fresh;
}

namespace detail {
void forget_rustc_version() {
  // The old text may still be read by a caller; it is left alive.
  g_version.store(nullptr);
}
void set_gate_enabled(bool on) { g_gate_on.store(on); }
}  // namespace detail

namespace build_detail {

Status write_file(const fs::path& p, std::string_view data) {
  FileEnv& env = file_env();
  int fd = -1;
  if (int e = env.open_write(p, O_CREAT | O_TRUNC, &fd)) return err(os_error_text(e));
  int e = write_all(env, fd, data);
  const int c = env.close(fd);
  if (!e) e = c;
  if (e) return err(os_error_text(e));
  return ok_status();
}

Result<std::vector<uint8_t>> read_bytes(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(os_error_text(errno));
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return err(os_error_text(e));
    }
    if (r == 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  ::close(fd);
  return out;
}

static std::string read_text_or_empty(const fs::path& p) {
  auto b = read_bytes(p);
  if (!b) return {};
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(b->data()), b->size()));
}

namespace {

// What one compiler run ended with, before it is worded for a caller: identical sources share
// a run, and each caller reads the compiler's log under its own strategy name.
struct RunOutcome {
  enum Kind { Ok, Message, CompilerLog } kind = Ok;
  std::string text;  // Message: the final text; CompilerLog: the raw log
  int status = 0;    // CompilerLog: the exit code (-1 for a signal)
};

Status word(const RunOutcome& o, std::string_view name) {
  if (o.kind == RunOutcome::Ok) return ok_status();
  if (o.kind == RunOutcome::Message) return err(o.text);
  std::string msg = trim_end(replace_all(o.text, "--> user.rs", fmt::format("--> {}", name)));
  // A compiler that fails silently still must not look like an empty success message.
  if (msg.empty())
    msg = o.status < 0 ? std::string("rustc wurde abgebrochen")
                       : fmt::format("rustc beendet mit Status {} ohne Meldung", o.status);
  return err(std::move(msg));
}

// How a compiler that ran out of its address space dies: the Rust runtime's allocation
// failure, LLVM's, or the loader's when not even the libraries fit.
bool out_of_memory(std::string_view log) {
  for (std::string_view mark : {"memory allocation of ", "out of memory", "Cannot allocate memory",
                                "failed to map segment", "std::bad_alloc", "Allocation failed",
                                "cannot catch foreign exceptions"})
    if (log.find(mark) != std::string_view::npos) return true;
  return false;
}

std::mutex g_observer_m;
BuildWaitObserver g_observer;

void tell(const BuildWaitNote& n) {
  BuildWaitObserver o;
  {
    std::lock_guard l(g_observer_m);
    o = g_observer;
  }
  if (o) o(n);
}

// The compiler runs: at most tool_limits().compiler_runs at once, the others in arrival order.
class CompilerSlots {
 public:
  void acquire(std::string_view name) {
    std::unique_lock l(m_);
    const uint64_t me = next_++;
    queue_.push_back(me);
    auto my_turn = [&] { return queue_.front() == me && running_ < std::max<size_t>(1, tool_limits().compiler_runs.load()); };
    const bool waits = !my_turn();
    if (waits) {
      const size_t ahead = queue_.size() - 1;
      l.unlock();
      tell({std::string(name), true, ahead, false});
      l.lock();
    }
    cv_.wait(l, my_turn);
    queue_.pop_front();
    ++running_;
    cv_.notify_all();  // the next in line may fit too
    if (waits) {
      l.unlock();
      tell({std::string(name), false, 0, false});
    }
  }
  void release() {
    std::lock_guard l(m_);
    --running_;
    cv_.notify_all();
  }
  CompilerLoad load() {
    std::lock_guard l(m_);
    return {running_, queue_.size()};
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<uint64_t> queue_;
  uint64_t next_ = 0;
  size_t running_ = 0;
};

CompilerSlots& compiler_slots() {
  static CompilerSlots s;
  return s;
}

// One compiler run per cache key at a time; later callers wait for its outcome.
struct Flight {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  RunOutcome outcome;
};
std::mutex g_flights_m;
std::map<std::string, std::shared_ptr<Flight>> g_flights;

// Confines the compiler to its build folder: Landlock rules that the child puts in force, or
// the command run through bwrap.
Status confine(ToolCommand& cmd, const fs::path& dir, std::unique_ptr<LandlockRules>& rules) {
  const ConfineSupport sup = confine_support();
  if (sup.kind == ConfineKind::None) return ok_status();
  ConfinePaths paths = compiler_paths(cmd.program, dir);
  if (sup.kind == ConfineKind::Landlock) {
    QB_TRY(r, LandlockRules::make(sup.landlock_abi, paths));
    rules = std::move(r);
    cmd.landlock = rules.get();
    return ok_status();
  }
  if (sup.bwrap.empty()) return err("bwrap nicht verfügbar");
  std::vector<std::string> args = bwrap_args(paths, resolve_program(cmd.program));
  args.insert(args.end(), cmd.args.begin(), cmd.args.end());
  cmd.program = sup.bwrap;
  cmd.args = std::move(args);
  return ok_status();
}

RunOutcome run_rustc(const fs::path& cache_dir, const std::string& key, std::string_view src) {
  auto fail = [](std::string m) { return RunOutcome{RunOutcome::Message, std::move(m), 0}; };
  uint64_t n = next_build_number();
  int pid = int(::getpid());
  fs::path dir = cache_dir / fmt::format("build-{}-{}-{}", key, pid, n);
  if (int e = create_dirs(file_env(), dir)) return fail(fmt::format("Build-Verzeichnis: {}", os_error_text(e)));
  for (auto [file, text] : {std::pair<const char*, std::string_view>{"main.rs", BUILD_WRAPPER},
                            {"sdk.rs", sdk_text()},
                            {"user.rs", src}}) {
    if (auto s = write_file(dir / file, text); !s) return fail(fmt::format("Build-Verzeichnis: {}", s.error()));
  }
  fs::path log = dir / "rustc.log";
  int log_fd = -1;
  if (int e = file_env().open_write(log, O_CREAT | O_TRUNC, &log_fd))
    return fail(fmt::format("Build-Verzeichnis: {}", os_error_text(e)));

  ToolCommand cmd = cargo_tool_command("rustc");
  for (auto f : RUSTC_FLAGS) cmd.args.emplace_back(f);
  cmd.args.insert(cmd.args.end(), {"-o", "out.wasm", "main.rs"});
  cmd.cwd = dir;
  cmd.env_remove = {"RUSTC_BOOTSTRAP"};
  // The linker's temporary files stay inside the one folder the compiler may write.
  cmd.env_add = {"TMPDIR=" + dir.string()};
  const uint64_t memory_mb = tool_limits().compiler_memory_mb.load();
  cmd.memory_limit = memory_mb << 20;
  std::unique_ptr<LandlockRules> rules;
  if (auto c = confine(cmd, dir, rules); !c) {
    ::close(log_fd);
    return fail(fmt::format("rustc nicht startbar: Abschottung: {}", c.error()));
  }
  auto child = spawn_to_fd(cmd, log_fd);
  ::close(log_fd);
  rules.reset();
  if (!child) return fail(fmt::format("rustc nicht startbar: {}", child.error()));

  auto waited = wait_with_limit(*child, std::chrono::milliseconds(tool_limits().build_ms.load()), BUILD_POLL);
  if (!waited) return fail(waited.error());
  std::string log_text = read_text_or_empty(log);

  RunOutcome outcome;
  std::error_code ec;
  if (waited->outcome == WaitOutcome::TimedOut) {
    outcome = fail(fmt::format("rustc: Zeitlimit ({} s) überschritten", BUILD_TIME_LIMIT_S));
  } else if (waited->status != 0 && memory_mb && out_of_memory(log_text)) {
    outcome = fail(fmt::format("rustc: Speicherlimit ({} MB) beim Übersetzen überschritten – die Strategie erzeugt "
                               "zu viel Code (z. B. durch sich vervielfachende Makros)",
                               memory_mb));
  } else if (waited->status != 0) {
    outcome = RunOutcome{RunOutcome::CompilerLog, std::move(log_text), waited->status};
  } else {
    // On the disk before it takes the final name: a crash must not leave an empty K.wasm.
    FileEnv& env = file_env();
    fs::path tmp = cache_dir / fmt::format("{}.{}-{}.wasm.tmp", key, pid, n);
    int e = sync_file(env, dir / "out.wasm");
    if (!e) e = env.rename(dir / "out.wasm", tmp);
    if (!e) {
      e = env.rename(tmp, cache_dir / fmt::format("{}.wasm", key));
      if (e) env.remove(tmp);
    }
    if (e) outcome = fail(fmt::format("Build-Verzeichnis: {}", os_error_text(e)));
  }
  fs::remove_all(dir, ec);
  return outcome;
}

}  // namespace

Status compile_with_rustc(const fs::path& cache_dir, const std::string& key, std::string_view src,
                          std::string_view name, bool replace) {
  const std::string flight_key = (cache_dir / key).string();
  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    std::lock_guard l(g_flights_m);
    auto& slot = g_flights[flight_key];
    if (!slot) {
      slot = std::make_shared<Flight>();
      leader = true;
    }
    flight = slot;
  }
  if (!leader) {
    tell({std::string(name), true, 0, true});
    std::unique_lock l(flight->m);
    flight->cv.wait(l, [&] { return flight->done; });
    RunOutcome o = flight->outcome;
    l.unlock();
    tell({std::string(name), false, 0, true});
    return word(o, name);
  }
  RunOutcome outcome;
  std::error_code ec;
  // Another caller may have finished this very build between our look and our flight.
  if (replace || !fs::exists(cache_dir / fmt::format("{}.wasm", key), ec) || ec) {
    struct Hold {
      explicit Hold(std::string_view n) { compiler_slots().acquire(n); }
      ~Hold() { compiler_slots().release(); }
    };
    try {
      Hold hold(name);
      outcome = run_rustc(cache_dir, key, src);
    } catch (const std::exception& e) {
      // The callers waiting on this flight must hear of it too.
      outcome = RunOutcome{RunOutcome::Message, fmt::format("Build abgebrochen: {}", e.what()), 0};
    }
  }
  {
    std::lock_guard l(flight->m);
    flight->outcome = outcome;
    flight->done = true;
  }
  flight->cv.notify_all();
  {
    std::lock_guard l(g_flights_m);
    g_flights.erase(flight_key);
  }
  return word(outcome, name);
}

Result<std::string> gate_and_version(std::string_view src, std::string_view name) {
  if (g_gate_on.load()) {
    if (auto g = check_source(name, src); !g) return std::move(g).take_error();
  }
  return rustc_version_text();
}

Result<Prepared> prepare(const fs::path& cache_dir, std::string_view src, std::string_view name) {
  QB_TRY(version, gate_and_version(src, name));
  Prepared p;
  p.key = build_cache_key(sdk_text(), src, version);
  if (int e = create_dirs(file_env(), cache_dir))
    return err(fmt::format("Cache {}: {}", cache_dir.string(), os_error_text(e)));
  p.wasm_path = cache_dir / fmt::format("{}.wasm", p.key);
  return p;
}

}  // namespace build_detail

CompilerLoad compiler_load() { return build_detail::compiler_slots().load(); }

void set_build_wait_observer(BuildWaitObserver observer) {
  std::lock_guard l(build_detail::g_observer_m);
  build_detail::g_observer = std::move(observer);
}

using namespace build_detail;

Result<WasmBuild> build_wasm(const fs::path& cache_dir, std::string_view src, std::string_view name) {
  QB_TRY(prep, prepare(cache_dir, src, name));
  WasmBuild b;
  b.key = prep.key;
  b.wasm_path = prep.wasm_path;
  std::error_code ec;
  if (!fs::exists(b.wasm_path, ec)) {
    if (auto s = compile_with_rustc(cache_dir, b.key, src, name); !s) return std::move(s).take_error();
    b.compiled_now = true;
  }
  for (;;) {
    auto bytes = read_bytes(b.wasm_path);
    if (!bytes) return std::move(bytes).take_error();
    auto info = read_wasm_info(*bytes);
    if (info) {
      b.bytes = std::move(*bytes);
      return b;
    }
    // A damaged cache entry is built again once; a fresh build that is still broken fails.
    if (b.compiled_now) return err(fmt::format("WASM ungültig: {}", info.error()));
    if (auto s = compile_with_rustc(cache_dir, b.key, src, name, true); !s) return std::move(s).take_error();
    b.compiled_now = true;
  }
}

Status seed_strategies_folder(const fs::path& dir) {
  FileEnv& env = file_env();
  std::vector<std::string> names;
  if (int e = env.list(dir, &names)) return err(fmt::format("{}: {}", dir.string(), os_error_text(e)));
  if (!names.empty()) return ok_status();
  const StrategyTemplate& first = strategy_templates().front();
  fs::path p = dir / "ema_cross.rs";
  // Through a temporary file: a full disk leaves no half template that would stop the next seed.
  fs::path tmp = dir / fmt::format(".ema_cross.rs.{}-{}.tmp", ::getpid(), next_build_number());
  if (int e = replace_file(env, p, tmp, first.source)) return err(fmt::format("{}: {}", p.string(), os_error_text(e)));
  return ok_status();
}

}  // namespace qb
