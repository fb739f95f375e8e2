#include "runner/run.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/float.h"
#include "common/utf8.h"
#include "data/bars.h"

namespace qb {

namespace {


struct PlotDecl {
  std::string name;
  bool own_pane = false;
};

std::vector<PlotDecl> read_plot_decls(const GuestMemory& mem, uint64_t A) {
  std::vector<PlotDecl> out;
  const size_t n = std::min<size_t>(mem.u32(A + abi::OFF_N_PLOTS), abi::MAX_PLOTS);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t r = A + abi::OFF_PLOTS + abi::PLOT_BYTES * i;
    out.push_back({read_name_field(mem.base + r + abi::PLOT_NAME, abi::NAME_BYTES), mem.u32(r + abi::PLOT_PANE) == 1});
  }
  return out;
}

bool is_pow2(uint64_t x) { return x != 0 && (x & (x - 1)) == 0; }

std::string bar_context(const Sim& sim) {
  const size_t b = sim.current() > 0 ? sim.current() - 1 : 0;
  const std::string when = b < sim.bars().n ? civil_from_micros(sim.bars().t[b]) : std::string();
  return "im Backtest, Bar #" + std::to_string(b) + " (" + when + ")";
}

}  // namespace

Result<std::vector<IndicatorReq>> read_requests(const GuestMemory& mem, uint64_t A) {
  if (!mem.contains(A, abi::ABI_BYTES)) return err("ABI-Block ungültig");
  const uint32_t n = mem.u32(A + abi::OFF_N_REQS);
  if (n > abi::MAX_REQS) return err("zu viele Indikator-Anfragen");
  std::vector<IndicatorReq> out;
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t r = A + abi::OFF_REQS + abi::REQ_BYTES * i;
    const uint32_t kind = mem.u32(r + abi::REQ_KIND);
    const uint32_t src = mem.u32(r + abi::REQ_SRC);
    IndicatorReq q;
    if (kind >= 1 && kind <= 55) q.kind = static_cast<IndicatorKind>(kind - 1);
    else if (kind >= 100 && kind <= 119) q.kind = static_cast<IndicatorKind>(kind - 45);
    else return err("Indikator #" + std::to_string(i) + ": unbekannte Art " + std::to_string(kind));
    if (src <= abi::SRC_HLCC4) {
      q.src = static_cast<uint16_t>(src);
      q.src_slot = static_cast<uint16_t>(src);
    } else if (src >= abi::SRC_IND && src < abi::SRC_IND + abi::MAX_SLOTS) {
      q.src = SRC_SLOT;
      q.src_slot = static_cast<uint16_t>(src - abi::SRC_IND);
    } else {
      return err("Indikator #" + std::to_string(i) + ": unbekannte Quelle " + std::to_string(src));
    }
    for (size_t k = 0; k < 4; ++k) q.p[k] = mem.f64(r + abi::REQ_P + 8 * k);
    q.tf = mem.i64(r + abi::REQ_TF);
    out.push_back(q);
  }
  return out;
}

LogRecords read_log_records(const GuestMemory& mem, uint64_t A) {
  LogRecords out;
  if (!mem.contains(A, abi::ABI_BYTES)) return out;
  out.dropped = mem.u32(A + abi::OFF_LOG_DROP);
  const uint64_t addr = mem.u32(A + abi::OFF_LOG);
  const uint64_t used = std::min<uint64_t>(mem.u32(A + abi::OFF_LOG_LEN), abi::LOG_BYTES);
  if (!mem.contains(addr, used)) return out;
  uint64_t pos = 0;
  while (used - pos >= abi::LOG_HEAD) {
    const uint64_t r = addr + pos;
    const uint32_t bar = mem.u32(r + abi::LOG_REC_BAR);
    const uint64_t len = mem.u16(r + abi::LOG_REC_LEN);
    if (len > used - pos - abi::LOG_HEAD) break;
    out.lines.push_back({bar, utf8_lossy(mem.base + r + abi::LOG_HEAD, len)});
    pos += abi::LOG_HEAD + len;
  }
  return out;
}

DrawingRecords read_drawings(const GuestMemory& mem, uint64_t A) {
  DrawingRecords out;
  if (!mem.contains(A, abi::ABI_BYTES)) return out;
  out.dropped = mem.u32(A + abi::OFF_DRAW_DROP);
  const uint64_t addr = mem.u32(A + abi::OFF_DRAW);
  const uint64_t used = std::min<uint64_t>(mem.u32(A + abi::OFF_DRAW_LEN), abi::DRAW_BYTES);
  if (!mem.contains(addr, used)) return out;
  uint64_t pos = 0;
  while (used - pos >= abi::DRAW_HEAD) {
    const uint64_t r = addr + pos;
    const uint8_t kind = mem.base[r + abi::DRAW_REC_KIND];
    const int8_t side = static_cast<int8_t>(mem.base[r + abi::DRAW_REC_SIDE]);
    const uint64_t len = mem.u16(r + abi::DRAW_REC_LEN);
    if (kind >= 4 || len > used - pos - abi::DRAW_HEAD) break;
    Drawing d;
    d.kind = kind;
    d.side = static_cast<int8_t>((side > 0) - (side < 0));
    d.bar = mem.u32(r + abi::DRAW_REC_BAR);
    d.from = mem.u32(r + abi::DRAW_REC_FROM);
    d.to = mem.u32(r + abi::DRAW_REC_TO);
    d.a = mem.f64(r + abi::DRAW_REC_A);
    d.b = mem.f64(r + abi::DRAW_REC_B);
    d.text = utf8_lossy(mem.base + r + abi::DRAW_HEAD, len);
    out.draws.push_back(std::move(d));
    pos += abi::DRAW_HEAD + len;
  }
  return out;
}

namespace {

Result<SimResult> run_on(const CompiledStrategy& compiled, const BarView& bars, const SimConfig& cfg,
                         std::span<const NamedValue> inputs, bool collect, const BaseBarsView* base_bars,
                         std::optional<LiveInput> live, StrategyInfo* info);

Result<SimResult> run_with_base(const CompiledStrategy& compiled, const BarView& bars, const SimConfig& cfg,
                                std::span<const NamedValue> inputs, bool collect, const BaseBars* base_bars,
                                std::optional<LiveInput> live, StrategyInfo* info) {
  if (!base_bars) return run_on(compiled, bars, cfg, inputs, collect, nullptr, std::move(live), info);
  const BaseBars& b = *base_bars;
  if (b.high.size() != b.open.size() || b.low.size() != b.open.size())
    return err("Basis-Bars passen nicht zu den Chart-Bars");
  const BaseBarsView view{b.open.data(), b.high.data(), b.low.data(), b.open.size(), b.first.data(), b.first.size()};
  return run_on(compiled, bars, cfg, inputs, collect, &view, std::move(live), info);
}

}  // namespace

Result<SimResult> run_compiled(const CompiledStrategy& compiled, const BarView& bars, const SimConfig& cfg,
                               std::span<const NamedValue> inputs, bool collect, const BaseBars* base_bars,
                               std::optional<LiveInput> live) {
  return run_with_base(compiled, bars, cfg, inputs, collect, base_bars, std::move(live), nullptr);
}

Result<SimResult> run_compiled_view(const CompiledStrategy& compiled, const BarView& bars, const SimConfig& cfg,
                                    std::span<const NamedValue> inputs, bool collect, const BaseBarsView* base_bars) {
  return run_on(compiled, bars, cfg, inputs, collect, base_bars, std::nullopt, nullptr);
}

namespace {

Result<SimResult> run_on(const CompiledStrategy& compiled, const BarView& bars, const SimConfig& cfg,
                         std::span<const NamedValue> inputs, bool collect, const BaseBarsView* base_bars,
                         std::optional<LiveInput> live, StrategyInfo* info) {
  QB_TRY(si, instantiate_strategy(compiled, inputs));
  si.inputs.clear();
  const uint64_t A = si.abi;
  GuestMemory mem = si.guest_memory();

  QB_TRY(reqs, read_requests(mem, A));
  std::vector<PlotDecl> plot_decls;
  if (collect && !live) plot_decls = read_plot_decls(mem, A);

  QB_TRY(sim, new_sim(bars, reqs, cfg, collect));
  if (base_bars) {
    auto s = attach_base_bars(sim, *base_bars);
    if (!s.ok()) return std::move(s).take_error();
  }

  const uint64_t frame_len = mem.u32(A + abi::OFF_FRAME_LEN);
  const uint64_t ring_len = mem.u32(A + abi::OFF_RING_LEN);
  const uint64_t ring = mem.u32(A + abi::OFF_RING);
  const uint64_t want = abi::F_IND + sim.outputs();
  if (frame_len != want)
    return err("Frame-Länge des Gasts (" + std::to_string(frame_len) + ") passt nicht zu den Indikatoren (" +
               std::to_string(want) + ")");
  const bool ring_ok = mem.contains(ring, frame_len * ring_len * 8) && ring_len <= abi::MAX_RING &&
                       is_pow2(ring_len) && ring % 8 == 0 &&
                       (ring + frame_len * ring_len * 8 <= A || ring >= A + abi::ABI_BYTES);
  if (!ring_ok) return err("Frame-Ring des Gasts ungültig");

  GuestState& st = *si.state;
  st.live_source = std::move(live);
  // One column per declared plot, built in place: a run without plots allocates none.
  st.plots.resize(plot_decls.size());
  for (std::vector<double>& column : st.plots) column.assign(bars.n, F64_NAN);
  st.mem_base = si.memory.base();
  st.abi = A;
  st.ring = ring;
  st.frame_len = frame_len;
  st.ring_mask = ring_len - 1;
  bind_bar_loop(st, &sim);

  si.store->set_fuel(BAR_FUEL);
  auto r = si.run.call();
  bind_bar_loop(st, nullptr);

  if (!st.internal_failure.empty()) throw std::runtime_error(st.internal_failure);
  if (!r.ok()) return err(map_guest_error(st, si.guest_memory(), A, r.error(), bar_context(sim)));
  if (!st.bars_done) return err("Strategie hat die Bar-Schleife vorzeitig verlassen");
  if (st.live_source && st.live_source->buffer_full)
    return err("Live-Puffer voll (" + std::to_string(sim.end()) + " Bars); bitte den Forward-Test neu starten");

  // First, so that a Monte Carlo drawdown left for later runs while the rest is collected.
  SimResult res = finish_sim(std::move(sim));
  LogRecords logs;
  DrawingRecords draws;
  if (collect) {
    mem = si.guest_memory();
    logs = read_log_records(mem, A);
    draws = read_drawings(mem, A);
  }
  std::vector<std::vector<double>> series = std::move(st.plots);
  si.store.reset();
  si.state.reset();

  res.logs = std::move(logs.lines);
  res.logs_dropped = logs.dropped;
  res.draws = std::move(draws.draws);
  res.draws_dropped = draws.dropped;
  res.plots.reserve(plot_decls.size());
  for (size_t k = 0; k < plot_decls.size(); ++k)
    res.plots.push_back({std::move(plot_decls[k].name), plot_decls[k].own_pane, std::move(series[k])});
  if (info) info->requests = std::move(reqs);
  return res;
}

}  // namespace

Result<SimResult> run_compiled(const CompiledStrategy& compiled, const Bars& bars, std::span<const DayId> day,
                               const SimConfig& cfg, std::span<const NamedValue> inputs, bool collect,
                               const BaseBars* base_bars, StrategyInfo* info) {
  if (day.size() != bars.size()) return err("Tag-IDs passen nicht zu den Bars");
  return run_with_base(compiled, bar_view(bars, day), cfg, inputs, collect, base_bars, std::nullopt, info);
}

Result<StrategyInfo> inspect_strategy(const CompiledStrategy& compiled, std::span<const NamedValue> inputs) {
  QB_TRY(si, instantiate_strategy(compiled, inputs));
  QB_TRY(reqs, read_requests(si.guest_memory(), si.abi));
  return StrategyInfo{std::move(reqs)};
}

}  // namespace qb
