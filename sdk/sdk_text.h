// The guest SDK (sdk.rs) and the strategy templates, as built into the program.
#pragma once
#include <span>
#include <string_view>

namespace qb {

struct StrategyTemplate {
  std::string_view file;    // e.g. "ema_cross.rs"
  std::string_view source;
};

// The SDK text, byte for byte as in sdk/sdk.rs.
std::string_view sdk_text();

// The 13 templates in their fixed order; the first is ema_cross.rs.
std::span<const StrategyTemplate> strategy_templates();

}  // namespace qb
