// Order blocks (order_block_bull, order_block_bear): the block before a structure break and its state.
#pragma once
#include "engine/detect_common.h"
#include "engine/detect_structure.h"

namespace qb::detect {

struct OrderBlockS {
  StructureTracker st;
  bool bull = true;
  bool has = false;
  double top = F64_NAN, bottom = F64_NAN;
  int64_t bar = 0;
  int state = 0;

  void step(int64_t i, double, const Bar& b, double* out) {
    if (has) {
      bool breaker, mitigated;
      if (bull) {
        breaker = b.c < bottom;
        mitigated = b.l <= top;
      } else {
        breaker = b.c > top;
        mitigated = b.h >= bottom;
      }
      if (breaker && state < 2) state = 2;
      else if (mitigated && state < 1) state = 1;
    }
    // The candidate is read before the step: a pivot confirmed on this bar recomputes it.
    Candle cand = bull ? st.low_c : st.high_c;
    int breaks = st.step(i, b);
    // A candle whose prices are all NaN forms no block.
    if ((breaks & (bull ? 1 : 2)) && cand.ext == cand.ext) {
      if (bull) {
        top = cand.other;
        bottom = cand.ext;
      } else {
        top = cand.ext;
        bottom = cand.other;
      }
      bar = cand.bar;
      state = 0;
      has = true;
    }
    if (has) {
      out[0] = top;
      out[1] = bottom;
      out[2] = double(i - bar);
      out[3] = double(state);
    } else {
      out[0] = out[1] = out[2] = out[3] = F64_NAN;
    }
  }
};

}  // namespace qb::detect
