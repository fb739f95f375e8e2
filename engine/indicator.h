// The vocabulary of the indicator engine: the 75 kinds (55 indicators, 20 detectors), the
// engine's form of one request and the borrowed view of the bars a block evaluation reads.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

constexpr size_t EVAL_BLOCK = 1024;
constexpr size_t MAX_SLOTS = 256;
constexpr size_t MAX_REQS = 128;
constexpr int64_t MAX_PERIOD = 100000;
constexpr size_t KIND_COUNT = 75;
constexpr size_t FIRST_DETECTOR = 55;

// Positions 0..54 are the indicators (request id = position + 1), 55..74 the detectors
// (request id = position + 45).
enum class IndicatorKind : uint8_t {
  Sma, Ema, Wma, Dema, Tema, Trima, Kama, T3, Bbands, Midpoint,
  Midprice, Sar, Rsi, Macd, Stoch, Stochf, Stochrsi, Adx, Adxr, Dx,
  PlusDi, MinusDi, PlusDm, MinusDm, Cci, Mfi, Mom, Roc, Rocp, Rocr,
  Willr, Apo, Ppo, Cmo, Aroon, Aroonosc, Bop, Trix, Ultosc, Obv,
  Ad, Adosc, Atr, Natr, Trange, Stddev, Var, Linearreg, LinearregSlope, LinearregAngle,
  LinearregIntercept, Tsf, Max, Min, Sum,
  // detectors
  SwingHigh, SwingLow, Zigzag, FvgBull, FvgBear, Structure, OrderBlockBull, OrderBlockBear,
  LiquidityHigh, LiquidityLow, DealingRange, PrevDay, PrevWeek, Session, SrZone, TrendlineUp,
  TrendlineDown, Pattern, Elliott, Wyckoff,
};

// Name as in the kind tables ("SMA", "LINEARREG_SLOPE", "SWING_HIGH", ...).
const char* kind_name(IndicatorKind k);
// Number of output slots a request of this kind occupies.
unsigned kind_outputs(IndicatorKind k);
// Request id: 1..55 for the indicators, 100..119 for the detectors.
unsigned kind_request_id(IndicatorKind k);
// Kind of a request id, or none for an unknown id.
std::optional<IndicatorKind> kind_from_request_id(uint32_t id);
inline bool is_detector(IndicatorKind k) { return static_cast<size_t>(k) >= FIRST_DETECTOR; }
inline size_t kind_index(IndicatorKind k) { return static_cast<size_t>(k); }

// Source codes: 0..8 prices, 9 the output slot `src_slot` of an earlier request.
enum : uint16_t {
  SRC_OPEN = 0, SRC_HIGH = 1, SRC_LOW = 2, SRC_CLOSE = 3, SRC_VOLUME = 4,
  SRC_HL2 = 5, SRC_HLC3 = 6, SRC_OHLC4 = 7, SRC_HLCC4 = 8, SRC_SLOT = 9,
};

struct IndicatorReq {
  double p[4] = {0, 0, 0, 0};
  int64_t tf = 0;         // µs; 0 = chart timeframe
  uint16_t src = SRC_CLOSE;
  uint16_t src_slot = 0;  // only for src == SRC_SLOT
  IndicatorKind kind = IndicatorKind::Sma;
};

// Borrowed bar columns; n is the series length. day = trading-day id per bar.
struct BarView {
  const int64_t* t;
  const double* o;
  const double* h;
  const double* l;
  const double* c;
  const double* v;
  const int32_t* day;
  size_t n;
};

// Shortest text that reads back to the same double, never with an exponent; whole values have no
// decimal point; NaN, inf, -inf and -0 print as such. Used for every number inside a message.
std::string fmt_num(double x);

}  // namespace qb
