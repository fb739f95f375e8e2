#include "runner/opt.h"

#include "runner/run.h"

namespace qb {

OptStrategy opt_strategy(const CompiledStrategy& compiled) {
  OptStrategy s;
  for (const InputInfo& in : compiled.inputs)
    s.inputs.push_back({in.name, uint8_t(in.kind == InputKind::Int ? 0 : in.kind == InputKind::Bool ? 2 : 1), in.min, in.max});
  s.run = [&compiled](const OptCase& c, const SimConfig& cfg, std::span<const NamedValue> inputs,
                      bool detail) -> Result<SimResult> {
    const BarView cols = bar_view(c.bars(), c.day_ids());
    if (!c.base()) return run_compiled_view(compiled, cols, cfg, inputs, detail, nullptr);
    const BaseBars& b = *c.base();
    if (b.high.size() != b.open.size() || b.low.size() != b.open.size())
      return err("Basis-Bars passen nicht zu den Chart-Bars");
    const BaseBarsView view{b.open.data(), b.high.data(), b.low.data(), b.open.size(), c.base_index().data(),
                            c.base_index().size()};
    return run_compiled_view(compiled, cols, cfg, inputs, detail, &view);
  };
  return s;
}

}  // namespace qb
