// The system message of every model request: the role text, the SDK reference cut from the
// shipped SDK, one example strategy (all marked for the prompt cache), and the context.
#pragma once
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qb {

// The public surface of the SDK: doc comments and signatures, bodies and private items left out.
std::string sdk_reference(std::string_view sdk);

nlohmann::json build_system_prompt(std::string_view role, std::string_view context);

// The chat's three role texts.
std::string_view builder_prompt();
std::string_view strategy_file_rules();
std::string_view pine_mql_map();

// The chat's system message for a context text.
nlohmann::json chat_system_prompt(std::string_view context);

}  // namespace qb
