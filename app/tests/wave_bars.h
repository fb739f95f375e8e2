// Hourly bars of a slow wave written as one year file, so that two EMAs cross now and then.
#pragma once
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "data/bars.h"
#include "data/kzb.h"

namespace qbtest {

inline void write_wave(const std::filesystem::path& folder, int64_t first, size_t n, double period = 20) {
  std::filesystem::create_directories(folder);
  qb::Bars bars;
  for (size_t i = 0; i < n; ++i) {
    double p = 100 + 10 * std::sin(static_cast<double>(i) / period) + 0.3 * std::sin(static_cast<double>(i) * 1.7);
    qb::push_bar(bars, first + static_cast<int64_t>(i) * 3600000000LL, p, p + 0.5, p - 0.5, p + 0.1, 10);
  }
  const std::string bytes = qb::encode_bar_file(bars)->bytes;
  std::ofstream(folder / "2024.kzb", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace qbtest
