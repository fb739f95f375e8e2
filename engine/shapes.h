// Chart shapes: boxes, lines and labels between bar indices. The detectors' labelled shapes are
// built here; the strategy's and the assistant's drawings use the same record.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "engine/indicator.h"

namespace qb {

enum : uint8_t { MARK_BOX = 0, MARK_LINE = 1, MARK_ABOVE = 2, MARK_BELOW = 3 };

struct Shape {
  std::string text;    // empty for unlabelled shapes
  uint64_t from = 0;   // first bar index
  uint64_t to = 0;     // last bar index
  double top = 0;      // box: upper price; line: price at `from`; label: its price
  double bottom = 0;   // box: lower price; line: price at `to`; label: same as top
  uint64_t seen = 0;   // bar at which the shape became known
  uint8_t mark = MARK_BOX;
  int8_t side = 0;     // +1 bullish, -1 bearish, 0 neutral
  bool operator==(const Shape&) const = default;
};

// "box", "line", "above", "below"
const char* mark_name(uint8_t mark);
// Chart-pattern names by type 0..7 (0 is the empty text).
const char* pattern_name(int type);

struct BoxSpec {
  uint64_t from;
  double top, bottom;
  uint64_t seen;
  std::optional<uint64_t> end;
};
struct LineSpec {
  uint64_t from;
  double price;  // at `from`
  double slope;  // per bar
  uint64_t seen;
  std::optional<uint64_t> end;
};
struct PatternSpec {
  uint64_t up_bar;
  double up_price, up_slope;
  uint64_t lo_bar;
  double lo_price, lo_slope;
  int type;
  int breakout;
  uint64_t det_bar;
  std::optional<uint64_t> bo_bar;
};

void push_box_shape(std::string_view text, int8_t side, const BoxSpec& box, uint64_t default_end,
                    std::vector<Shape>& list);
void push_line_shape(int8_t side, const LineSpec& line, uint64_t default_end, std::vector<Shape>& list);
// The pattern's upper line (named, bearish side) then its lower line (bullish side), both ending at
// the breakout bar when that comes before `end`.
void push_pattern_shapes(const PatternSpec& p, uint64_t end, std::vector<Shape>& list);
void drop_shape_list(std::vector<Shape>& list);

// The shapes of one detector request over the bars (indices into the view). A request with a
// timeframe of its own, or of an indicator kind, gives no shapes. Fails only with the message of
// the evaluation.
Result<std::vector<Shape>> detector_labels(const IndicatorReq& req, const BarView& bars);

}  // namespace qb
