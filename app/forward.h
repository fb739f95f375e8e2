// Forward tests: one strategy on the live candles of one market, its feed thread with the candle
// merge, the per-bar decision hook, the comparison backtest, and the stored record.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "common/result.h"
#include "live/market.h"
#include "records/types.h"
#include "runner/host_live.h"

namespace qb {

// The stop flag of the forward test started last; a test runs while that flag is present and not
// set.
struct ForwardState {
  Guarded<std::shared_ptr<std::atomic<bool>>> control;
};

constexpr int64_t FORWARD_WARMUP_MAX = 20'000;
constexpr int64_t FORWARD_BUFFER_SPAN_US = 31'622'400'000'000;  // 366 days

// The per-call channel of the test: false once the page can no longer be reached.
using ForwardSink = std::function<bool(const nlohmann::json&)>;

Result<int64_t> check_forward_timeframe(const RunReq& req);

// The feed side of a test: merges one-minute candles into bars of the test's timeframe.
class ForwardCandleMerge {
 public:
  ForwardCandleMerge(int64_t tf, bool new_york, ForwardBarSender sender, ForwardSink sink)
      : tf_(tf), new_york_(new_york), sender_(std::move(sender)), sink_(std::move(sink)) {}
  // The feed's consumer: true to go on.
  bool on_message(LiveMsg msg);
  // Closes the bar channel's sending end; an unfinished bar is dropped.
  void close() { sender_.close(); }

 private:
  bool hand_over();
  int64_t tf_;
  bool new_york_;
  ForwardBarSender sender_;
  ForwardSink sink_;
  std::optional<LiveBar> open_;
};

// The decision-time list and the "bar" messages of one test.
struct ForwardDecisions {
  int64_t tf = 0;
  int64_t trade_from = 0;
  std::vector<double> us;
  ForwardSink sink;
  void on_decision(const Sim& sim, const double* frame, size_t frame_len, LiveClock::duration since_sent);
};

// p at index floor((n - 1) q) of the sorted values; null without values or when not finite.
nlohmann::json decision_percentile(std::vector<double> sorted_or_not, double q);

// Runs the test described by `state` until it ends; the comparison report with `forward`.
Result<nlohmann::json> run_forward_test(App& app, int64_t id, const nlohmann::json& state,
                                        const std::shared_ptr<std::atomic<bool>>& stop, const ForwardSink& sink);

// The body of forward_start: the one-test rule, the stored row, the run and its outcome.
Result<nlohmann::json> start_forward_test(App& app, const std::optional<RunReq>& req, const std::string& market,
                                          int64_t warmup, std::optional<int64_t> resume, const ForwardSink& sink);

}  // namespace qb
