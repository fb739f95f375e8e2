// A run's Monte Carlo drawdown computed while its caller goes on: on one helper thread that lives
// for the process, or by the caller itself when that thread is busy or cannot be had.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

namespace qb {

class LaterDrawdown {
 public:
  LaterDrawdown() = default;
  // Hands monte_carlo_drawdown_pct(pnls, runs, percentile, capital) to the helper thread.
  static LaterDrawdown start(std::vector<float> pnls, uint32_t runs, double percentile, double capital);
  bool valid() const { return job_ != nullptr; }
  // The drawdown, the same bits as monte_carlo_drawdown_pct. Computes it here when the helper has
  // not begun it (so concurrent runs never queue behind one another), else waits for it or helps.
  // Leaves this invalid.
  double get();
  struct Job;

 private:
  std::shared_ptr<Job> job_;
};

}  // namespace qb
