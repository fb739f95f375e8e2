#include "common/parallel.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <bit>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/stack_thread.h"

namespace qb {

namespace fs = std::filesystem;

size_t cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return size_t(CPU_COUNT(&set));
  const unsigned n = std::thread::hardware_concurrency();
  return n ? n : 4;
}

std::vector<uint64_t> physical_core_masks() {
  // (package, core) -> mask, in the order the processors are numbered.
  std::vector<std::pair<std::pair<long, long>, uint64_t>> cores;
  std::error_code ec;
  fs::directory_iterator it(fs::path("/sys/devices/system/cpu"), ec);
  if (ec) return {};
  std::map<long, fs::path> cpus;
  for (const auto& e : it) {
    std::string n = e.path().filename().string();
    if (n.size() < 4 || n.compare(0, 3, "cpu") != 0) continue;
    if (n.find_first_not_of("0123456789", 3) != std::string::npos) continue;
    cpus[std::stol(n.substr(3))] = e.path();
  }
  auto read_long = [](const fs::path& p) -> std::optional<long> {
    std::ifstream f(p);
    long v;
    if (f >> v) return v;
    return std::nullopt;
  };
  for (const auto& [id, path] : cpus) {
    if (id >= 64) continue;  // masks are 64 bits wide
    auto core = read_long(path / "topology" / "core_id");
    auto pkg = read_long(path / "topology" / "physical_package_id");
    if (!core || !pkg) continue;
    std::pair<long, long> key{*pkg, *core};
    bool found = false;
    for (auto& [k, m] : cores)
      if (k == key) {
        m |= uint64_t{1} << id;
        found = true;
      }
    if (!found) cores.push_back({key, uint64_t{1} << id});
  }
  std::vector<uint64_t> masks;
  for (auto& [k, m] : cores)
    if (m) masks.push_back(m);
  return masks;
}

void pin_current_thread(uint64_t mask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int i = 0; i < 64; ++i)
    if (mask & (uint64_t{1} << i)) CPU_SET(i, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);  // best effort: unpinned still works
}

namespace {

// Pool workers inside their job loops, over every batch of the process.
std::atomic<size_t> g_busy_workers{0};
// A worker's: the processors its batch was given (0 outside a batch).
thread_local size_t t_batch_processors = 0;

// The processors the calling thread may run on; all bits when that cannot be read.
uint64_t allowed_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return ~uint64_t{0};
  uint64_t m = 0;
  for (int i = 0; i < 64; ++i)
    if (CPU_ISSET(i, &set)) m |= uint64_t{1} << i;
  return m;
}

}  // namespace

bool processor_to_spare() {
  const bool worker = t_batch_processors != 0;
  const size_t n = worker ? t_batch_processors : size_t(std::popcount(allowed_processors()));
  return g_busy_workers.load(std::memory_order_relaxed) + (worker ? 0 : 1) < n;
}

std::vector<uint64_t> usable_core_masks() {
  // Binding a thread may leave the processors its process was given (taskset, a launcher's
  // mask): the workers would then crowd cores that belong to others while the given ones idle.
  const uint64_t allowed = allowed_processors();
  std::vector<uint64_t> out;
  for (uint64_t m : physical_core_masks())
    if (m & allowed) out.push_back(m & allowed);
  return out;
}

void run_parallel(size_t jobs, const ParallelJobs& opts, const std::function<void(size_t, size_t)>& job) {
  const size_t workers = std::min(std::max<size_t>(opts.workers, 1), std::max<size_t>(jobs, 1));
  const std::vector<uint64_t> masks = opts.pin ? usable_core_masks() : std::vector<uint64_t>{};
  const size_t processors = std::max(1, std::popcount(allowed_processors()));
  const std::string name(opts.thread_name.substr(0, 15));
  std::atomic<size_t> next{0};
  std::mutex fault_mu;
  std::exception_ptr fault;

  auto work = [&](size_t w) {
    if (!name.empty()) pthread_setname_np(pthread_self(), name.c_str());
    if (!masks.empty()) pin_current_thread(masks[w % masks.size()]);
    t_batch_processors = processors;
    g_busy_workers.fetch_add(1, std::memory_order_relaxed);
    struct Leave {
      ~Leave() {
        g_busy_workers.fetch_sub(1, std::memory_order_relaxed);
        t_batch_processors = 0;
      }
    } leave;
    try {
      for (;;) {
        // The index is taken before the stop flag is read, so a taken index may stay unrun.
        const size_t j = next.fetch_add(1);
        if (j >= jobs || (opts.stop && opts.stop->load(std::memory_order_relaxed))) break;
        job(j, w);
      }
    } catch (...) {
      std::lock_guard g(fault_mu);
      if (!fault) fault = std::current_exception();
    }
  };

  {
    std::vector<StackThread> threads;
    threads.reserve(workers);
    try {
      for (size_t w = 0; w < workers; ++w)
        threads.push_back(start_thread<StackThread>(opts.what, env_thread_stack(), [&work, w] { work(w); }));
    } catch (...) {
      next.store(jobs);  // the started workers take no further job
      for (auto& t : threads) t.join();
      throw;
    }
    for (auto& t : threads) t.join();
  }
  if (!fault) return;
  std::string what = "unbekannter Fehler";
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    if (opts.fault_prefix.empty()) throw;
    what = e.what();
  } catch (...) {
  }
  throw std::runtime_error(std::string(opts.fault_prefix) + what);
}

void share_range(size_t count, size_t work, size_t workers, const std::function<void(size_t, size_t)>& part) {
  const size_t pieces = work < (size_t{1} << 16) ? 1 : std::min<size_t>({std::max<size_t>(workers, 1), 64, std::max<size_t>(count, 1)});
  if (pieces == 1) return part(0, count);
  auto from = [&](size_t k) { return count * k / pieces; };
  std::vector<std::atomic<bool>> done(pieces);
  ParallelJobs pool;
  pool.workers = pieces;
  try {
    run_parallel(pieces, pool, [&](size_t k, size_t) {
      part(from(k), from(k + 1));
      done[k].store(true, std::memory_order_relaxed);
    });
  } catch (const std::exception&) {
    // A thread that could not start, or a piece that failed: every piece not done runs here, so
    // a failing one fails again on this thread and its fault goes on from here.
  }
  for (size_t k = 0; k < pieces; ++k)
    if (!done[k].load(std::memory_order_relaxed)) part(from(k), from(k + 1));
}

}  // namespace qb
