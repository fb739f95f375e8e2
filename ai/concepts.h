// The built-in table of ambiguous trading concepts and the two tools that read it.
#pragma once
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qb {

struct Concept {
  std::string_view id;
  std::string_view name;
  std::vector<std::string_view> aliases;
  std::string_view description;
  std::vector<std::pair<std::string_view, std::string_view>> variants;  // label, SDK call; first recommended
};

std::span<const Concept> concepts();

// Full Unicode lower case of a UTF-8 text.
std::string unicode_lower(std::string_view s);

std::vector<const Concept*> concept_lookup(std::string_view query);
std::string concept_list_text(const nlohmann::json& args);
// The concept's text, or none when no id equals the argument.
bool concept_get_text(const nlohmann::json& args, std::string* out);

}  // namespace qb
