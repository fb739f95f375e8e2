// Watches: their JSON definition and its check, the evaluable conditions, one evaluation on a
// completed candle, and the watch's own candles built from a feed's one-minute buffer.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "common/decimal.h"
#include "data/bars.h"
#include "engine/indicator.h"

namespace qb {

constexpr size_t MAX_WATCH_INDS = 6;
constexpr size_t MAX_WATCH_CONDS = 6;
constexpr uint64_t MAX_WATCH_COOLDOWN = 100'000;
constexpr size_t MAX_WATCH_NAME = 60;
constexpr size_t MAX_WATCH_NOTE = 300;
constexpr size_t WATCH_WINDOW = 500;
constexpr int64_t MIN_WATCH_TF = 60'000'000;
constexpr int64_t MAX_WATCH_TF = 14'400'000'000;
constexpr size_t WATCH_ROW_FIXED = 12;

enum class OperandKind : uint8_t { Open = 0, High, Low, Close, Volume, Number, Indicator, Minute, Weekday };

struct WatchOperand {
  OperandKind kind = OperandKind::Number;
  double value = 0;   // Number
  uint32_t slot = 0;  // Indicator
};

// op: 0 cross_up, 1 cross_down, 2 above, 3 below.
struct WatchCond {
  WatchOperand a, b;
  uint8_t op = 0;
};

struct WatchSpec {
  std::vector<WatchCond> conds;
  uint32_t cooldown = 0;
  bool any = false;
  bool once = true;
};

struct WatchState {
  bool fired_before = false;
  uint64_t last_fire = 0;
  std::array<std::pair<double, double>, MAX_WATCH_CONDS> prev;
  uint64_t candles = 0;
  bool once_locked = false;
  WatchState();
};

struct ActiveWatch {
  WatchState state;
  std::string name;
  std::string market;
  std::string tf;
  std::vector<IndicatorReq> reqs;
  WatchSpec spec;
  std::string note;
  int64_t id = 0;
  int64_t tf_us = 0;
  int64_t last_candle = 0;
  bool ai = false;
};

// A watch that fired on a candle, handled after the locks are released.
struct FiredWatch {
  std::string name, text;
  int64_t id = 0;
  bool ai = false, once = false;
  std::string note;
};

Result<ActiveWatch> parse_watch_def(const nlohmann::json& def, int64_t id);
Result<WatchOperand> parse_watch_operand(const std::vector<IndicatorReq>& reqs, const std::vector<uint32_t>& offsets,
                                         const nlohmann::json& v);
Status check_watch_spec(const std::vector<WatchCond>& conds, size_t count, size_t total_slots);

double watch_operand_value(const WatchOperand& op, const double* row, size_t row_len);
// One evaluation on one completed candle's row; true means fire. Updates the state.
bool eval_watch(const WatchSpec& spec, WatchState& state, const double* row, size_t row_len);

// The completed candles of one timeframe over the last 500 of them, with their UTC day numbers.
struct WatchCandles {
  int64_t tf_us = 0;
  Bars bars;
  std::vector<uint32_t> days;
};
WatchCandles watch_candles(const Bars& minutes, int64_t tf_us);

// Watches of one timeframe share their candles while one buffer state is evaluated.
using WatchCandleCache = std::vector<WatchCandles>;

// The watch's candles from a feed's one-minute buffer (ascending), its indicators over the last
// 500 completed ones, and one evaluation when a new candle has completed. A cache must only be
// shared between calls over the same buffer state.
std::optional<FiredWatch> evaluate_watch(ActiveWatch& w, const Bars& minutes, const std::string& market,
                                         WatchCandleCache* cache = nullptr);

// "{} {}: Bedingung erfüllt, Schluss {} (Kerze {} UTC)"
std::string watch_alert_text(const std::string& market, const std::string& tf, double close, int64_t start);

}  // namespace qb
