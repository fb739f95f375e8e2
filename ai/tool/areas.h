// The tool table's parts, one per area; the table is their concatenation in this order.
#pragma once
#include <span>

#include "ai/tool_table.h"

namespace qb {

std::span<const ToolDef> research_tools();  // questions, concepts, detectors, frequencies, glossary, web
std::span<const ToolDef> strategy_tools();  // writing, inspecting, backtesting and optimising the strategy
std::span<const ToolDef> chart_tools();     // what the chart shows, bars and drawings
std::span<const ToolDef> plan_tools();      // search-loop plans
std::span<const ToolDef> paper_tools();     // order and watch cards, paper accounts

}  // namespace qb
