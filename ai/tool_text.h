// The texts tools answer the model with.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runner/host.h"

namespace qb {

// German price text: "43.250,75", "1,0845", "–" for non-finite values.
std::string format_price(double x);

// Always with a point or an exponent ("14.0", "0.5", "1e-5", "1e16").
std::string float_literal(double x);

// "YYYY-MM-DD HH:MM" in UTC.
std::string utc_minute_text(int64_t micros);

// One line per declared input: name, kind, value, range and default.
std::string inputs_text(const std::vector<InputInfo>& declared, const std::vector<NamedValue>& values);

std::string price_source_name(uint16_t src, uint16_t slot);

// The first three error blocks of compiler output (at most 4096 bytes).
std::string condense_compile_errors(std::string_view output);

}  // namespace qb
