// Parallel jobs: one batch of independent jobs on scoped worker threads that take job indices
// one at a time from a shared counter, with one stack size, one pinning rule and one failure
// rule for every batch of the program.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace qb {

// Logical processors the calling thread may run on (all the system reports when that cannot be
// read, 4 when it reports none): one worker each for "one per processor".
size_t cpu_count();

// One processor mask per physical core (bit i = logical processor i), from sysfs, in the order
// the processors are numbered; empty when the topology cannot be read.
std::vector<uint64_t> physical_core_masks();
// The cores of physical_core_masks() the calling thread may run on, each cut down to its allowed
// processors; empty when the topology cannot be read.
std::vector<uint64_t> usable_core_masks();
// Binds the calling thread to the processors of the mask; it stays unbound when that fails.
void pin_current_thread(uint64_t mask);

// Whether a processor is left for a helper thread: fewer pool workers at their jobs in the whole
// process than the processors of the calling worker's batch (for any other thread: the processors
// it may run on, itself counted as busy). A helper beside a full batch only takes time from its
// workers and makes one of them the batch's straggler.
bool processor_to_spare();

struct ParallelJobs {
  // Names the pool in the text of a thread that cannot start ("… konnte nicht starten (…)").
  std::string_view what;
  // Threads wanted; the batch runs on min(workers, jobs) of them, at least one.
  size_t workers = 1;
  // Worker w bound to core w mod (number of cores) of usable_core_masks() as the calling thread
  // sees them when the batch starts.
  bool pin = false;
  // Read before every job, after its index was taken: once set, no worker starts another job.
  const std::atomic<bool>* stop = nullptr;
  // A thread name (at most 15 bytes); none when empty.
  std::string_view thread_name;
  // Prefix of the fault text (below); empty rethrows the first fault as it was thrown.
  std::string_view fault_prefix;
};

// Runs job(j, w) for the job indices j < jobs on worker threads w of env_thread_stack() bytes
// and returns when all of them have ended; job j never runs twice.
// Failure rule: a job that throws ends its worker, the others go on with the remaining jobs
// (a fault never cancels them), and after all ended the first fault thrown is rethrown, or
// std::runtime_error "{fault_prefix}{what}" with a prefix; a fault that is no std::exception
// counts as std::runtime_error "unbekannter Fehler". A thread that cannot start: the started
// workers take no further job, and the std::runtime_error of start_thread follows their end.
void run_parallel(size_t jobs, const ParallelJobs& opts, const std::function<void(size_t job, size_t worker)>& job);

// Calls part(from, to) for pieces that cover [0, count) once each: in up to `workers` pieces (at
// most 64) on threads of their own when `work` (the caller's measure of the whole, in rough
// operations) reaches 2^16, else in one piece on this thread, where a thread start would cost more
// than it saves. Pieces not done on those threads (one could not start, or a piece failed) run
// here afterwards, so a piece that fails again throws from here.
void share_range(size_t count, size_t work, size_t workers, const std::function<void(size_t from, size_t to)>& part);

// The results of fn(j, w) in job order, whichever worker ran a job; an empty slot is a job
// that was not run because `stop` was set.
template <class R, class F>
std::vector<std::optional<R>> parallel_results(size_t jobs, const ParallelJobs& opts, F&& fn) {
  std::vector<std::optional<R>> out(jobs);
  run_parallel(jobs, opts, [&](size_t j, size_t w) { out[j].emplace(fn(j, w)); });
  return out;
}

}  // namespace qb
