// Compact JSON text: the one float text and the one value writer behind every record, reply,
// event and stored column, so that a number reads the same wherever the program writes it.
#pragma once
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace qb {

using Json = nlohmann::json;

// Shortest text that reads back to d; plain with ".0" for exponents -5..15, else 1.5e-7 / 1e+16.
// d must be finite.
std::string float_text(double d);
// float_text, or null when d is NaN or infinite.
void write_f64(std::string& out, double d);
// A JSON string: \" \\ \b \t \n \f \r, other controls as \u00xx, everything else as UTF-8 bytes.
// Invalid UTF-8 is written as U+FFFD so that the text always reads back.
void write_json_string(std::string& out, std::string_view s);
// Compact text of a value: members in key order, floats in the float text, non-finite as null.
void write_value(std::string& out, const Json& v);
std::string value_to_text(const Json& v);

// A float as a value: finite as a float number, otherwise null.
Json f64_to_value(double d);

}  // namespace qb
