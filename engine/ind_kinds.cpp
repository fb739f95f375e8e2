#include <charconv>
#include <cmath>
#include <cstring>

#include "engine/indicator.h"

namespace qb {

namespace {

constexpr const char* NAMES[KIND_COUNT] = {
    "SMA", "EMA", "WMA", "DEMA", "TEMA", "TRIMA", "KAMA", "T3", "BBANDS", "MIDPOINT",
    "MIDPRICE", "SAR", "RSI", "MACD", "STOCH", "STOCHF", "STOCHRSI", "ADX", "ADXR", "DX",
    "PLUS_DI", "MINUS_DI", "PLUS_DM", "MINUS_DM", "CCI", "MFI", "MOM", "ROC", "ROCP", "ROCR",
    "WILLR", "APO", "PPO", "CMO", "AROON", "AROONOSC", "BOP", "TRIX", "ULTOSC", "OBV",
    "AD", "ADOSC", "ATR", "NATR", "TRANGE", "STDDEV", "VAR", "LINEARREG", "LINEARREG_SLOPE",
    "LINEARREG_ANGLE", "LINEARREG_INTERCEPT", "TSF", "MAX", "MIN", "SUM",
    "SWING_HIGH", "SWING_LOW", "ZIGZAG", "FVG_BULL", "FVG_BEAR", "STRUCTURE",
    "ORDER_BLOCK_BULL", "ORDER_BLOCK_BEAR", "LIQUIDITY_HIGH", "LIQUIDITY_LOW", "DEALING_RANGE",
    "PREV_DAY", "PREV_WEEK", "SESSION", "SR_ZONE", "TRENDLINE_UP", "TRENDLINE_DOWN", "PATTERN",
    "ELLIOTT", "WYCKOFF",
};

constexpr unsigned char OUTPUTS[KIND_COUNT] = {
    1, 1, 1, 1, 1, 1, 1, 1, 3, 1,  // SMA..MIDPOINT
    1, 1, 1, 3, 2, 2, 2, 1, 1, 1,  // MIDPRICE..DX
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // PLUS_DI..ROCR
    1, 1, 1, 1, 2, 1, 1, 1, 1, 1,  // WILLR..OBV
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // AD..LINEARREG_ANGLE
    1, 1, 1, 1, 1,                 // LINEARREG_INTERCEPT..SUM
    2, 2, 4, 4, 4, 4, 4, 4, 4, 4,  // SWING_HIGH..LIQUIDITY_LOW
    3, 4, 2, 4, 4, 4, 4, 4, 4, 4,  // DEALING_RANGE..WYCKOFF
};

}  // namespace

const char* kind_name(IndicatorKind k) {
  size_t i = kind_index(k);
  return i < KIND_COUNT ? NAMES[i] : "?";
}

unsigned kind_outputs(IndicatorKind k) {
  size_t i = kind_index(k);
  return i < KIND_COUNT ? OUTPUTS[i] : 0;
}

unsigned kind_request_id(IndicatorKind k) {
  size_t i = kind_index(k);
  return i < FIRST_DETECTOR ? unsigned(i + 1) : unsigned(i + 45);
}

std::optional<IndicatorKind> kind_from_request_id(uint32_t id) {
  if (id >= 1 && id <= 55) return static_cast<IndicatorKind>(id - 1);
  if (id >= 100 && id <= 119) return static_cast<IndicatorKind>(id - 45);
  return std::nullopt;
}

std::string fmt_num(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (x == 0) return std::signbit(x) ? "-0" : "0";
  // Fixed notation of a double needs at most ~330 digits (denormals).
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace qb
