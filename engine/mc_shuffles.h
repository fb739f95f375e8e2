// The run's Monte Carlo drawdown taken apart. The index draws of every shuffle depend only on
// the seed (the trades' FNV hash) and the trade count, never on the values, and each shuffle's
// draws continue the one stream, rejections included; so one thread can draw while another
// swaps and measures the drawdowns, reading the indices as they become ready.
// monte_carlo_drawdown_pct does both in one thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qb {

enum class McIsa : uint8_t { Base, Avx2 };
// The widest form this processor runs.
McIsa mc_best_isa();

class McShuffles {
 public:
  // Draws and drawdowns of `runs` shuffles of `pnls`, which is shuffled in place and must outlive this.
  McShuffles(std::vector<float>& pnls, uint32_t runs, double percentile, double capital,
             McIsa isa = mc_best_isa());
  // The stream's start.
  static uint64_t seed(const std::vector<float>& pnls);
  // Bytes of one shuffle's indices: two per trade pair, u16 while the count allows, else u32.
  static size_t run_bytes(size_t trades);
  // Writes the indices of `count` shuffles of `trades` to out, continuing the stream s.
  static void draw(uint64_t& s, size_t trades, uint32_t count, void* out, McIsa isa = mc_best_isa());

  // The next shuffle from indices that draw() wrote.
  void take(const void* indices);
  // The next shuffle, drawn here from the stream s.
  void draw_and_take(uint64_t& s);
  uint32_t taken() const { return taken_; }
  // The percentile in % of capital once every shuffle is taken; NaN when there are no runs or no trades.
  double result();

 private:
  void flush();
  std::vector<float>& a_;
  uint32_t runs_, taken_ = 0, lane_ = 0;
  double percentile_, capital_;
  McIsa isa_;
  bool regroup_;
  size_t stride_ = 0;
  std::vector<float> group_;  // the last four shuffled orders, one after another
  std::vector<double> dds_;
};

}  // namespace qb
