// The optimiser's side of App: one optimisation at a time, its stop flag and the trial matrix of
// the last one run or opened.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "app/app.h"

namespace qb {

struct OptState {
  Guarded<std::vector<uint8_t>> trial_matrix;  // rows of little-endian f64
  std::mutex running;                          // held for a whole optimisation
  std::atomic<bool> cancel{false};
};

}  // namespace qb
