// The assistant's drawings on the charts: made by the chat's tool host, shown and cleared by the
// chart commands.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "app/app.h"

namespace qb {

// One drawing the assistant put on the chart of a dataset; times on the bar-time scale (µs).
struct AiDrawing {
  std::string dataset;
  std::string group;
  std::string label;
  int64_t from_time = 0, to_time = 0;
  double price_a = 0, price_b = 0;
  uint8_t kind = 0;  // 0 box, 1 line, 2 above, 3 below
  int8_t side = 0;
};

// The drawings of all datasets, and the set the last ai_draw_clear removed.
// Lock order: list before removed.
struct DrawingState {
  Guarded<std::vector<AiDrawing>> list;
  Guarded<std::vector<AiDrawing>> removed;
};

}  // namespace qb
