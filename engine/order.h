// Engine side of the strategy exchange: the 48-byte order intent the strategy host copies out of
// the guest's block, its action / order-type / time-in-force codes and the frame slot layout.
#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>

namespace qb {

// Byte layout identical to the guest's record: the host may memcpy intents straight in.
struct Order {
  uint32_t action = 0;
  uint32_t otype = 0;
  uint32_t tif = 0;
  uint32_t reserved = 0;
  double price = std::numeric_limits<double>::quiet_NaN();
  double sl = std::numeric_limits<double>::quiet_NaN();
  double tp = std::numeric_limits<double>::quiet_NaN();
  int64_t until = 0;
};
static_assert(sizeof(Order) == 48, "order intent must stay 48 bytes");
static_assert(offsetof(Order, price) == 16 && offsetof(Order, sl) == 24 && offsetof(Order, tp) == 32 &&
                  offsetof(Order, until) == 40,
              "order intent field offsets");

constexpr uint32_t A_LONG = 1;
constexpr uint32_t A_SHORT = 2;
constexpr uint32_t A_CLOSE_LONG = 3;
constexpr uint32_t A_CLOSE_SHORT = 4;
constexpr uint32_t A_FLAT = 5;
constexpr uint32_t A_CANCEL = 6;
constexpr uint32_t A_SET_STOP = 7;
constexpr uint32_t A_SET_TARGET = 8;
constexpr uint32_t A_TRAIL = 9;
constexpr uint32_t A_TP_PART = 10;

constexpr uint32_t O_MARKET = 0;
constexpr uint32_t O_LIMIT = 1;
constexpr uint32_t O_STOP = 2;

constexpr uint32_t TIF_GTC = 0;
constexpr uint32_t TIF_DAY = 1;
constexpr uint32_t TIF_FOK = 2;
constexpr uint32_t TIF_GTD = 3;

constexpr size_t MAX_INTENTS = 16;
constexpr size_t MAX_PARTS = 5;
constexpr size_t MAX_PENDING = 64;

// Frame slots of one bar, as the strategy reads them.
constexpr size_t F_TS = 0;
constexpr size_t F_O = 1;
constexpr size_t F_H = 2;
constexpr size_t F_L = 3;
constexpr size_t F_C = 4;
constexpr size_t F_V = 5;
constexpr size_t F_POS = 6;
constexpr size_t F_AVG = 7;
constexpr size_t F_EQ = 8;
constexpr size_t F_DAY = 9;
constexpr size_t F_FLAGS = 10;
constexpr size_t F_ENTRY_BAR = 11;
constexpr size_t F_IND = 12;
constexpr double FLAG_NEW_DAY = 1.0;

}  // namespace qb
