#include "engine/shapes.h"

#include <cmath>
#include <unordered_map>

#include "engine/detect.h"
#include "engine/detect_state.h"
#include "engine/plan.h"

namespace qb {

using namespace detect;

const char* mark_name(uint8_t mark) {
  switch (mark) {
    case MARK_BOX: return "box";
    case MARK_LINE: return "line";
    case MARK_ABOVE: return "above";
    case MARK_BELOW: return "below";
  }
  return "";
}

const char* pattern_name(int type) {
  static const char* const NAMES[8] = {"",        "Kanal ↑", "Kanal ↓",   "Keil ↑",
                                        "Keil ↓",  "Dreieck", "Dreieck ↑", "Dreieck ↓"};
  return type >= 0 && type < 8 ? NAMES[type] : "";
}

void push_box_shape(std::string_view text, int8_t side, const BoxSpec& box, uint64_t default_end,
                    std::vector<Shape>& list) {
  Shape s;
  s.text = std::string(text);
  s.from = box.from;
  s.to = box.end ? *box.end : default_end;
  s.top = box.top;
  s.bottom = box.bottom;
  s.seen = box.seen;
  s.mark = MARK_BOX;
  s.side = side;
  list.push_back(std::move(s));
}

void push_line_shape(int8_t side, const LineSpec& line, uint64_t default_end, std::vector<Shape>& list) {
  Shape s;
  s.from = line.from;
  s.to = line.end ? *line.end : default_end;
  s.top = line.price;
  s.bottom = line.price + line.slope * (double(s.to) - double(s.from));
  s.seen = line.seen;
  s.mark = MARK_LINE;
  s.side = side;
  list.push_back(std::move(s));
}

void push_pattern_shapes(const PatternSpec& p, uint64_t end, std::vector<Shape>& list) {
  uint64_t stop = p.bo_bar && *p.bo_bar < end ? *p.bo_bar : end;
  auto line = [&](uint64_t bar, double price, double slope, int8_t side, const char* text) {
    Shape s;
    s.text = text;
    s.from = bar;
    s.to = stop;
    s.top = price + slope * (double(bar) - double(bar));
    s.bottom = price + slope * (double(stop) - double(bar));
    s.seen = p.det_bar;
    s.mark = MARK_LINE;
    s.side = side;
    list.push_back(std::move(s));
  };
  line(p.up_bar, p.up_price, p.up_slope, -1, pattern_name(p.type));
  line(p.lo_bar, p.lo_price, p.lo_slope, +1, "");
}

void drop_shape_list(std::vector<Shape>& list) {
  list.clear();
  list.shrink_to_fit();
}

namespace {

// Age output as a whole bar count: negative or NaN as 0, saturating above.
uint64_t age_count(double a) {
  if (!(a > 0)) return 0;
  if (a >= 18446744073709549568.0) return UINT64_MAX;
  return uint64_t(a);
}
uint64_t back(uint64_t b, double age) {
  uint64_t a = age_count(age);
  return a > b ? 0 : b - a;
}
bool same_value(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

Shape label(const char* text, uint64_t bar, double price, uint8_t mark, int8_t side, uint64_t seen) {
  Shape s;
  s.text = text;
  s.from = s.to = bar;
  s.top = s.bottom = price;
  s.seen = seen;
  s.mark = mark;
  s.side = side;
  return s;
}

using Series = std::vector<std::vector<double>>;

void swing_shapes(bool high, const Series& s, size_t n, std::vector<Shape>& out) {
  bool has = false;
  uint64_t last = 0;
  for (uint64_t b = 0; b < n; ++b) {
    double p = s[0][b];
    if (std::isnan(p)) continue;
    uint64_t pb = back(b, s[1][b]);
    if (has && pb == last) continue;
    has = true;
    last = pb;
    out.push_back(high ? label("SH", pb, p, MARK_ABOVE, -1, b) : label("SL", pb, p, MARK_BELOW, +1, b));
  }
}

void zigzag_shapes(const Series& s, size_t n, std::vector<Shape>& out) {
  bool has = false;
  uint64_t pbar = 0;
  double pprice = 0;
  for (uint64_t b = 0; b < n; ++b) {
    double p = s[0][b];
    if (std::isnan(p)) continue;
    uint64_t pb = back(b, s[2][b]);
    if (has && pb == pbar) continue;
    if (has) {
      Shape l;
      l.from = pbar;
      l.to = pb;
      l.top = pprice;
      l.bottom = p;
      l.seen = b;
      l.mark = MARK_LINE;
      l.side = 0;
      out.push_back(std::move(l));
    }
    has = true;
    pbar = pb;
    pprice = p;
  }
}

// Gaps and order blocks: one box per zone, ended when it is filled or turns into a breaker.
void zone_shapes(const char* text, int8_t side, const Series& s, size_t n, std::vector<Shape>& out) {
  bool has = false;
  BoxSpec cur{};
  for (uint64_t b = 0; b < n; ++b) {
    double top = s[0][b];
    if (std::isnan(top)) continue;
    uint64_t zb = back(b, s[2][b]);
    if (!has || zb != cur.from || !(top == cur.top)) {
      if (has) push_box_shape(text, side, cur, b - 1, out);
      cur = BoxSpec{zb, top, s[1][b], b, std::nullopt};
      has = true;
    }
    if (s[3][b] >= 2 && !cur.end) cur.end = b;
  }
  if (has) push_box_shape(text, side, cur, n - 1, out);
}

void structure_shapes(const Series& s, const BarView& bars, std::vector<Shape>& out) {
  for (uint64_t b = 0; b < bars.n; ++b) {
    if (!(s[2][b] == 0)) continue;
    double level = s[1][b];
    bool up = s[0][b] > 0;
    uint64_t from = b;
    for (uint64_t j = b; j-- > 0;) {
      if ((up ? bars.h[j] : bars.l[j]) == level) {
        from = j;
        break;
      }
    }
    Shape l;
    l.text = s[3][b] == 2 ? "CHoCH" : "BOS";
    l.from = from;
    l.to = b;
    l.top = l.bottom = level;
    l.seen = b;
    l.mark = MARK_LINE;
    l.side = up ? 1 : -1;
    out.push_back(std::move(l));
  }
}

void liquidity_shapes(bool high, const Series& s, size_t n, std::vector<Shape>& out) {
  int8_t side = high ? -1 : +1;
  std::unordered_map<uint64_t, size_t> lines;
  for (uint64_t b = 0; b < n; ++b) {
    double level = s[0][b];
    if (!std::isnan(level)) {
      uint64_t pb = back(b, s[1][b]);
      auto it = lines.find(pb);
      if (it == lines.end()) {
        Shape l;
        l.from = pb;
        l.to = b;
        l.top = l.bottom = level;
        l.seen = b;
        l.mark = MARK_LINE;
        l.side = side;
        lines.emplace(pb, out.size());
        out.push_back(std::move(l));
      } else {
        out[it->second].to = b;
      }
    }
    if (s[2][b] == 0) out.push_back(label("Sweep", b, s[3][b], high ? MARK_ABOVE : MARK_BELOW, side, b));
  }
}

void dealing_range_shapes(const Series& s, size_t n, std::vector<Shape>& out) {
  uint64_t first = 0;
  for (uint64_t b = 0; b <= n; ++b) {
    bool cut = b == n || !same_value(s[0][b], s[0][first]) || !same_value(s[1][b], s[1][first]);
    if (!cut) continue;
    if (s[0][first] > s[1][first])
      push_box_shape("", 0, BoxSpec{first, s[0][first], s[1][first], first, b - 1}, b - 1, out);
    first = b;
  }
}

void session_shapes(const IndicatorReq& req, const Series& s, const BarView& bars, std::vector<Shape>& out) {
  SessionClock clk;
  clk.start = *parse_hhmm(req.p[0], 1, "SESSION");
  clk.end = *parse_hhmm(req.p[1], 2, "SESSION");
  bool open = false;
  int64_t day = 0;
  uint64_t first = 0;
  auto close = [&](uint64_t last) {
    push_box_shape("", 0, BoxSpec{first, s[2][last], s[3][last], last, last}, last, out);
  };
  for (uint64_t b = 0; b < bars.n; ++b) {
    int64_t sday = 0;
    bool in = clk.member(bars.t[b], sday);
    if (open && (!in || sday != day)) {
      close(b - 1);
      open = false;
    }
    if (in && !open) {
      open = true;
      day = sday;
      first = b;
    }
  }
  if (open) close(bars.n - 1);
}

void trendline_shapes(int8_t side, const Series& s, size_t n, std::vector<Shape>& out) {
  bool has = false;
  LineSpec cur{};
  for (uint64_t b = 0; b < n; ++b) {
    double v = s[0][b];
    if (std::isnan(v)) continue;
    uint64_t ab = back(b, s[2][b]);
    if (!has || ab != cur.from) {
      if (has) push_line_shape(side, cur, b - 1, out);
      double slope = s[1][b];
      cur = LineSpec{ab, v - slope * s[2][b], slope, b, std::nullopt};
      has = true;
    }
    if (s[3][b] == 1 && !cur.end) cur.end = b;
  }
  if (has) push_line_shape(side, cur, n - 1, out);
}

void wyckoff_shapes(const IndicatorReq& req, const Series& s, size_t n, std::vector<Shape>& out) {
  uint64_t w = uint64_t(req.p[0]);
  bool open = false;
  BoxSpec box{};
  double prev = 0;
  for (uint64_t b = 0; b < n; ++b) {
    double ph = s[0][b];
    if (!open && ph == 1) {
      open = true;
      box = BoxSpec{b >= w - 1 ? b - (w - 1) : 0, s[1][b], s[2][b], b, std::nullopt};
    }
    if (prev == 1 && ph == 2) {
      if (s[3][b] > 0) out.push_back(label("Spring", b, s[2][b], MARK_BELOW, +1, b));
      else out.push_back(label("UT", b, s[1][b], MARK_ABOVE, -1, b));
    }
    if (open && ph != 1 && ph != 2) {
      box.end = b;
      push_box_shape("Wyckoff", 0, box, b, out);
      open = false;
    }
    prev = ph;
  }
  if (open) push_box_shape("Wyckoff", 0, box, n - 1, out);
}

PatternSpec pattern_spec(const PatternInfo& p) {
  PatternSpec s{uint64_t(p.up_bar), p.up_price, p.up_slope, uint64_t(p.lo_bar), p.lo_price, p.lo_slope,
                p.type,             p.breakout, uint64_t(p.det_bar), std::nullopt};
  if (p.has_bo) s.bo_bar = uint64_t(p.bo_bar);
  return s;
}

void step_bar(DetectorState& st, const BarView& bars, uint64_t b) {
  double out[4];
  detect_step(out, st, bars.o[b], bars.h[b], bars.l[b], bars.c[b], bars.t[b], bars.day ? bars.day[b] : 0);
}

void pattern_shapes(const IndicatorReq& req, const BarView& bars, std::vector<Shape>& out) {
  auto box = validate_detector_params(req);
  if (!box.ok()) return;
  auto& st = **box;
  auto& fam = std::get<PatternS>(st.fam);
  bool active = false;
  PatternInfo cur;
  for (uint64_t b = 0; b < bars.n; ++b) {
    step_bar(st, bars, b);
    if (fam.active && active && fam.pat.det_bar != cur.det_bar) push_pattern_shapes(pattern_spec(cur), b - 1, out);
    active = fam.active;
    if (active) cur = fam.pat;
  }
  if (active) push_pattern_shapes(pattern_spec(cur), bars.n - 1, out);
}

void elliott_shapes(const IndicatorReq& req, const BarView& bars, std::vector<Shape>& out) {
  auto box = validate_detector_params(req);
  if (!box.ok()) return;
  auto& st = **box;
  auto& fam = std::get<ElliottS>(st.fam);
  static const char* const WAVE[6] = {"", "1", "2", "3", "4", "5"};
  bool drawn = false;
  int64_t drawn_origin = 0;
  int legs = 0;
  for (uint64_t b = 0; b < bars.n; ++b) {
    step_bar(st, bars, b);
    if (fam.dir == 0) continue;
    if (!drawn || fam.origin_bar != drawn_origin) {
      drawn = true;
      drawn_origin = fam.origin_bar;
      legs = 0;
    }
    const int off = fam.pivot_offset();
    const int8_t side = int8_t(fam.dir);
    for (int j = legs + 1; j <= fam.k; ++j) {
      Shape l;
      l.from = uint64_t(fam.pb[off + j - 1]);
      l.to = uint64_t(fam.pb[off + j]);
      l.top = fam.pp[off + j - 1];
      l.bottom = fam.pp[off + j];
      l.seen = b;
      l.mark = MARK_LINE;
      l.side = side;
      out.push_back(l);
      bool above = (j % 2 == 1) == (fam.dir > 0);
      out.push_back(label(WAVE[j], l.to, l.bottom, above ? MARK_ABOVE : MARK_BELOW, side, b));
    }
    if (fam.k > legs) legs = fam.k;
  }
}

}  // namespace

Result<std::vector<Shape>> detector_labels(const IndicatorReq& req, const BarView& bars) {
  std::vector<Shape> out;
  if (req.tf != 0 || !is_detector(req.kind)) return out;
  QB_TRY(s, compute_indicators(std::span<const IndicatorReq>(&req, 1), bars));
  const size_t n = bars.n;
  if (n == 0) return out;
  using K = IndicatorKind;
  switch (req.kind) {
    case K::SwingHigh: swing_shapes(true, s, n, out); break;
    case K::SwingLow: swing_shapes(false, s, n, out); break;
    case K::Zigzag: zigzag_shapes(s, n, out); break;
    case K::FvgBull: zone_shapes("FVG", +1, s, n, out); break;
    case K::FvgBear: zone_shapes("FVG", -1, s, n, out); break;
    case K::OrderBlockBull: zone_shapes("OB", +1, s, n, out); break;
    case K::OrderBlockBear: zone_shapes("OB", -1, s, n, out); break;
    case K::Structure: structure_shapes(s, bars, out); break;
    case K::LiquidityHigh: liquidity_shapes(true, s, n, out); break;
    case K::LiquidityLow: liquidity_shapes(false, s, n, out); break;
    case K::DealingRange: dealing_range_shapes(s, n, out); break;
    case K::Session: session_shapes(req, s, bars, out); break;
    case K::TrendlineUp: trendline_shapes(+1, s, n, out); break;
    case K::TrendlineDown: trendline_shapes(-1, s, n, out); break;
    case K::Pattern: pattern_shapes(req, bars, out); break;
    case K::Elliott: elliott_shapes(req, bars, out); break;
    case K::Wyckoff: wyckoff_shapes(req, s, n, out); break;
    default: break;  // PREV_DAY, PREV_WEEK and SR_ZONE draw nothing
  }
  return out;
}

}  // namespace qb
