#include "analysis/windows.h"

#include <cmath>
#include <limits>
#include <string>

#include "analysis/mc.h"
#include "common/quantile.h"
#include "common/rng.h"
#include "data/bars.h"

namespace qb {

namespace {

constexpr size_t kNetProfit = 0, kMaxDrawdownPct = 12, kClosedTrades = 26;

int64_t seconds(int64_t us) { return floor_div(us, kMicrosPerSecond); }

}  // namespace

Result<std::vector<BarWindow>> random_day_windows(std::span<const DayId> day, uint64_t count, uint64_t days,
                                                  uint64_t seed) {
  std::vector<uint64_t> starts;
  for (size_t i = 0; i < day.size(); ++i)
    if (i == 0 || day[i] != day[i - 1]) starts.push_back(i);
  const uint64_t D = starts.size();
  if (count == 0 || days == 0 || D < days)
    return err(std::to_string(D) + " Handelstage reichen nicht für Fenster à " + std::to_string(days) + " Tage");
  starts.push_back(day.size());
  const uint64_t s = D - days + 1;
  XoshiroRng rng(seed);
  std::vector<BarWindow> out;
  out.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t d = rng.next_below(s);
    out.emplace_back(starts[d], starts[d + days]);
  }
  return out;
}

Result<std::vector<BarWindow>> purged_sections(size_t B) {
  const size_t E = std::max<size_t>(static_cast<size_t>(std::floor(CV_EMBARGO_SHARE * static_cast<double>(B))), 1);
  const size_t gaps = (CV_SECTIONS - 1) * E;
  const size_t R = B < gaps ? 0 : B - gaps;
  if (R <= CV_SECTIONS - 1)
    return err(std::to_string(B) + " Bars reichen nicht für " + std::to_string(CV_SECTIONS) + " Abschnitte");
  const size_t L = R / CV_SECTIONS;
  std::vector<BarWindow> out;
  for (size_t k = 0; k < CV_SECTIONS; ++k) out.emplace_back(k * (L + E), k * (L + E) + L);
  return out;
}

bool purged_cv_passed(std::span<const double> v) {
  if (v.empty()) return false;
  size_t positive = 0;
  for (double x : v) positive += x > 0;
  if (2 * positive <= v.size()) return false;
  double m = -std::numeric_limits<double>::infinity();
  double sum = -0.0;
  for (double x : v) {
    if (x > m) m = x;  // NaN never wins
    sum += x;
  }
  return m < sum;
}

nlohmann::json window_result_json(const Bars& bars, uint64_t from, uint64_t to, const WindowFigures& f) {
  nlohmann::json j = nlohmann::json::object();
  j["dd"] = f.dd;
  j["from"] = seconds(bars.t[from]);
  j["net"] = f.net;
  j["to"] = seconds(bars.t[to - 1]);
  j["trades"] = f.trades;
  return j;
}

Result<std::vector<WindowFigures>> run_window_figures(const WasmRuntime& runtime, const RunReq& req,
                                                      const LoadedBars& loaded, std::span<const BarWindow> windows,
                                                      size_t workers) {
  std::vector<WindowFigures> figs(windows.size());
  auto keep = [&](size_t k, SimResult& r) {
    figs[k] = {r.metrics[kNetProfit], r.metrics[kClosedTrades], r.metrics[kMaxDrawdownPct]};
  };
  auto st = run_windows_each(runtime, req, loaded, windows, keep, workers);
  if (!st.ok()) return std::move(st).take_error();
  return figs;
}

Result<nlohmann::json> mc_windows_json(const WasmRuntime& runtime, const RunReq& req, const LoadedBars& loaded,
                                       uint64_t hash, uint64_t count, uint64_t days, size_t workers) {
  QB_TRY(windows, random_day_windows(loaded.day, count, days, hash));
  QB_TRY(figs, run_window_figures(runtime, req, loaded, windows, workers));
  std::vector<double> nets;
  nets.reserve(figs.size());
  size_t positive = 0;
  for (const WindowFigures& f : figs) {
    nets.push_back(f.net);
    positive += f.net > 0;
  }
  nlohmann::json j = nlohmann::json::object();
  j["hist"] = histogram_json(histogram40(nets));
  j["p_profit"] = static_cast<double>(positive) / static_cast<double>(nets.size());
  j["p5"] = quantile(nets, 0.05);
  j["median"] = quantile(nets, 0.5);
  j["p95"] = quantile(nets, 0.95);
  nlohmann::json list = nlohmann::json::array();
  for (size_t k = 0; k < windows.size(); ++k)
    list.push_back(window_result_json(loaded.bars, windows[k].first, windows[k].second, figs[k]));
  j["windows"] = std::move(list);
  return j;
}

Result<nlohmann::json> purged_cv_json(const WasmRuntime& runtime, const RunReq& req, const LoadedBars& loaded,
                                      size_t workers) {
  QB_TRY(sections, purged_sections(loaded.bars.t.size()));
  QB_TRY(figs, run_window_figures(runtime, req, loaded, sections, workers));
  std::vector<double> nets;
  for (const WindowFigures& f : figs) nets.push_back(f.net);
  nlohmann::json folds = nlohmann::json::array();
  for (size_t k = 0; k < sections.size(); ++k)
    folds.push_back(window_result_json(loaded.bars, sections[k].first, sections[k].second, figs[k]));
  nlohmann::json j = nlohmann::json::object();
  j["folds"] = std::move(folds);
  j["pass"] = purged_cv_passed(nets);
  return j;
}

}  // namespace qb
