// Work handed to one helper thread that lives for the process. Whoever comes first runs a piece:
// the helper, or its caller when the helper has not begun it (busy with another caller's work,
// still waking up, or no thread to be had), so concurrent callers never queue behind one another.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace qb {

struct HelperJob;

// A run's Monte Carlo drawdown, computed while its caller goes on.
class LaterDrawdown {
 public:
  LaterDrawdown() = default;
  // Hands monte_carlo_drawdown_pct(pnls, runs, percentile, capital) to the helper thread: when
  // the buffer for the shuffles' indices can be had, the helper only draws them, else it computes
  // the whole drawdown.
  static LaterDrawdown start(std::vector<float> pnls, uint32_t runs, double percentile, double capital);
  bool valid() const { return job_ != nullptr; }
  // Whether the helper, once it begins, only draws the shuffles' indices and the caller swaps and
  // measures them (false: the run holds too many, or another run's caller still reads the buffer).
  bool split() const;
  // Computes it here unless the helper has begun it; when the helper has begun drawing a split
  // job, does the caller's part. `meanwhile` is other work of the caller's, run first on this
  // thread when the helper has not yet begun a split job, so that it has the time to.
  void compute_here_unless_begun(const std::function<void()>& meanwhile = {});
  // The drawdown, the same bits as monte_carlo_drawdown_pct: computed here when the helper has
  // not begun it, else the caller's part done here or the helper's whole drawdown waited for.
  // Leaves this invalid.
  double get();
  struct Job;

 private:
  std::shared_ptr<Job> job_;
};

// A piece of work for the helper thread. It must be finished (or destroyed, which finishes it)
// before anything it refers to goes.
class HelperTask {
 public:
  HelperTask() = default;
  static HelperTask post(std::function<void()> work);
  HelperTask(HelperTask&&) = default;
  HelperTask& operator=(HelperTask&&) = delete;
  ~HelperTask();
  // Runs it here unless the helper has begun it, else waits; rethrows what the work threw.
  void finish();
  struct Job;

 private:
  std::shared_ptr<Job> job_;
};

}  // namespace qb
