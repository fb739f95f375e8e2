// Host copy of the exchange block that a strategy module shares with the program: offsets of the
// block, its records, the frame ring, the log and drawing records. The SDK's sdk.rs mirrors every
// value here; both sides must agree byte for byte.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/indicator.h"
#include "engine/order.h"

namespace qb::abi {

// Version and sizes
inline constexpr uint32_t ABI_VERSION = 4;
inline constexpr size_t ABI_BYTES = 14672;
inline constexpr size_t NAME_BYTES = 32;
inline constexpr size_t INPUT_BYTES = 64;
inline constexpr size_t REQ_BYTES = 48;
inline constexpr size_t INTENT_BYTES = 48;
inline constexpr size_t PLOT_BYTES = 40;
inline constexpr size_t MSG_BYTES = 256;
inline constexpr size_t LOG_BYTES = 65536;
inline constexpr size_t LOG_MSG = 512;
inline constexpr size_t LOG_HEAD = 6;
inline constexpr size_t DRAW_BYTES = 65536;
inline constexpr size_t DRAW_HEAD = 32;
inline constexpr size_t DRAW_TEXT = 64;

// Limits
inline constexpr size_t MAX_INPUTS = 64;
inline constexpr size_t MAX_REQS = 128;
inline constexpr size_t MAX_SLOTS = 256;
inline constexpr size_t MAX_INTENTS = 16;
inline constexpr size_t MAX_PLOTS = 16;
inline constexpr size_t MAX_PARTS = 5;
inline constexpr size_t MAX_RING = 4096;

// Offsets inside the block
inline constexpr size_t OFF_VERSION = 0;
inline constexpr size_t OFF_N_INPUTS = 4;
inline constexpr size_t OFF_N_REQS = 8;
inline constexpr size_t OFF_N_INTENTS = 12;
inline constexpr size_t OFF_FRAME_LEN = 16;
inline constexpr size_t OFF_RING_LEN = 20;
inline constexpr size_t OFF_RING = 24;
inline constexpr size_t OFF_MSG_LEN = 28;
inline constexpr size_t OFF_N_SET = 32;
inline constexpr size_t OFF_SET_VALS = 40;
inline constexpr size_t OFF_SET_NAMES = 552;
inline constexpr size_t OFF_INPUTS = 2600;
inline constexpr size_t OFF_REQS = 6696;
inline constexpr size_t OFF_INTENTS = 12840;
inline constexpr size_t OFF_MSG = 13608;
inline constexpr size_t OFF_LOG = 13864;
inline constexpr size_t OFF_LOG_LEN = 13868;
inline constexpr size_t OFF_LOG_DROP = 13872;
inline constexpr size_t OFF_N_PLOTS = 13880;
inline constexpr size_t OFF_PLOTS = 13888;
inline constexpr size_t OFF_PLOT_VALS = 14528;
inline constexpr size_t OFF_DRAW = 14656;
inline constexpr size_t OFF_DRAW_LEN = 14660;
inline constexpr size_t OFF_DRAW_DROP = 14664;

// InputDecl (64 bytes)
inline constexpr size_t INPUT_NAME = 0;
inline constexpr size_t INPUT_KIND = 32;
inline constexpr size_t INPUT_DEFAULT = 40;
inline constexpr size_t INPUT_MIN = 48;
inline constexpr size_t INPUT_MAX = 56;

// PlotDecl (40 bytes)
inline constexpr size_t PLOT_NAME = 0;
inline constexpr size_t PLOT_PANE = 32;

// Req (48 bytes)
inline constexpr size_t REQ_KIND = 0;
inline constexpr size_t REQ_SRC = 4;
inline constexpr size_t REQ_P = 8;
inline constexpr size_t REQ_TF = 40;

// Log record: bar u32, length u16, text
inline constexpr size_t LOG_REC_BAR = 0;
inline constexpr size_t LOG_REC_LEN = 4;

// Drawing record head
inline constexpr size_t DRAW_REC_KIND = 0;
inline constexpr size_t DRAW_REC_SIDE = 1;
inline constexpr size_t DRAW_REC_LEN = 2;
inline constexpr size_t DRAW_REC_BAR = 4;
inline constexpr size_t DRAW_REC_FROM = 8;
inline constexpr size_t DRAW_REC_TO = 12;
inline constexpr size_t DRAW_REC_A = 16;
inline constexpr size_t DRAW_REC_B = 24;

// Frame
inline constexpr size_t F_TS = 0;
inline constexpr size_t F_O = 1;
inline constexpr size_t F_H = 2;
inline constexpr size_t F_L = 3;
inline constexpr size_t F_C = 4;
inline constexpr size_t F_V = 5;
inline constexpr size_t F_POS = 6;
inline constexpr size_t F_AVG = 7;
inline constexpr size_t F_EQ = 8;
inline constexpr size_t F_DAY = 9;
inline constexpr size_t F_FLAGS = 10;
inline constexpr size_t F_ENTRY_BAR = 11;
inline constexpr size_t F_IND = 12;
inline constexpr uint32_t FLAG_NEW_DAY = 1;

// Inputs
inline constexpr uint32_t IN_INT = 0;
inline constexpr uint32_t IN_FLOAT = 1;
inline constexpr uint32_t IN_BOOL = 2;

// Actions, order types, time in force
inline constexpr uint32_t A_LONG = 1;
inline constexpr uint32_t A_SHORT = 2;
inline constexpr uint32_t A_CLOSE_LONG = 3;
inline constexpr uint32_t A_CLOSE_SHORT = 4;
inline constexpr uint32_t A_FLAT = 5;
inline constexpr uint32_t A_CANCEL = 6;
inline constexpr uint32_t A_SET_STOP = 7;
inline constexpr uint32_t A_SET_TARGET = 8;
inline constexpr uint32_t A_TRAIL = 9;
inline constexpr uint32_t A_TP_PART = 10;
inline constexpr uint32_t O_MARKET = 0;
inline constexpr uint32_t O_LIMIT = 1;
inline constexpr uint32_t O_STOP = 2;
inline constexpr uint32_t TIF_GTC = 0;
inline constexpr uint32_t TIF_DAY = 1;
inline constexpr uint32_t TIF_FOK = 2;
inline constexpr uint32_t TIF_GTD = 3;

// Sources
inline constexpr uint32_t SRC_OPEN = 0;
inline constexpr uint32_t SRC_HIGH = 1;
inline constexpr uint32_t SRC_LOW = 2;
inline constexpr uint32_t SRC_CLOSE = 3;
inline constexpr uint32_t SRC_VOLUME = 4;
inline constexpr uint32_t SRC_HL2 = 5;
inline constexpr uint32_t SRC_HLC3 = 6;
inline constexpr uint32_t SRC_OHLC4 = 7;
inline constexpr uint32_t SRC_HLCC4 = 8;
inline constexpr uint32_t SRC_IND = 1000;

// Drawings
inline constexpr uint8_t D_BOX = 0;
inline constexpr uint8_t D_LINE = 1;
inline constexpr uint8_t D_ABOVE = 2;
inline constexpr uint8_t D_BELOW = 3;

static_assert(OFF_SET_VALS + 8 * MAX_INPUTS == OFF_SET_NAMES);
static_assert(OFF_SET_NAMES + NAME_BYTES * MAX_INPUTS == OFF_INPUTS);
static_assert(OFF_INPUTS + INPUT_BYTES * MAX_INPUTS == OFF_REQS);
static_assert(OFF_REQS + REQ_BYTES * MAX_REQS == OFF_INTENTS);
static_assert(OFF_INTENTS + INTENT_BYTES * MAX_INTENTS == OFF_MSG);
static_assert(OFF_MSG + MSG_BYTES == OFF_LOG);
static_assert(OFF_PLOTS + PLOT_BYTES * MAX_PLOTS == OFF_PLOT_VALS);
static_assert(OFF_PLOT_VALS + 8 * MAX_PLOTS == OFF_DRAW);
static_assert(OFF_DRAW_DROP + 8 == ABI_BYTES);
static_assert(OFF_INTENTS % 8 == 0 && OFF_PLOT_VALS % 8 == 0 && OFF_SET_VALS % 8 == 0);

// The engine's own copies of the shared values.
static_assert(sizeof(qb::Order) == INTENT_BYTES);
static_assert(qb::MAX_INTENTS == MAX_INTENTS && qb::MAX_PARTS == MAX_PARTS);
static_assert(qb::MAX_SLOTS == MAX_SLOTS && qb::MAX_REQS == MAX_REQS);
static_assert(qb::A_LONG == A_LONG && qb::A_TP_PART == A_TP_PART && qb::A_TRAIL == A_TRAIL);
static_assert(qb::O_STOP == O_STOP && qb::TIF_GTD == TIF_GTD);
static_assert(qb::F_IND == F_IND && qb::F_ENTRY_BAR == F_ENTRY_BAR && qb::F_FLAGS == F_FLAGS);
static_assert(qb::SRC_HLCC4 == SRC_HLCC4);

}  // namespace qb::abi
