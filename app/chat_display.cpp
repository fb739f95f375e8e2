// The chat as the panel shows it, read from the stored messages.
#include "app/chat.h"

#include <map>

#include "ai/agent.h"

namespace qb {

using nlohmann::json;

json chat_display(const std::vector<json>& messages) {
  auto text_of = [](const json& m, const char* k) -> std::string {
    auto it = m.find(k);
    return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::map<std::string, std::string> names;
  json out = json::array();
  const json* last_assistant = nullptr;
  for (const json& m : messages) {
    if (!m.is_object()) continue;
    std::string role = text_of(m, "role");
    if (role == "assistant") {
      json tools = json::array();
      auto calls = m.find("tool_calls");
      if (calls != m.end() && calls->is_array())
        for (const json& c : *calls) {
          if (!c.is_object()) continue;
          std::string id = text_of(c, "id");
          auto fn = c.find("function");
          std::string name;
          bool name_is_text = false;
          if (fn != c.end() && fn->is_object()) {
            auto nm = fn->find("name");
            name_is_text = nm != fn->end() && nm->is_string();
            if (name_is_text) name = nm->get<std::string>();
          }
          names[id] = name;
          if (name_is_text && name != "ask_user") tools.push_back(name);
        }
      out.push_back(json{{"role", "assistant"}, {"text", text_of(m, "content")}, {"tools", std::move(tools)}});
      last_assistant = &m;
    } else if (role == "user") {
      auto c = m.find("content");
      out.push_back(json{{"role", "user"}, {"text", c != m.end() ? *c : json(nullptr)}});
    } else if (role == "tool") {
      auto it = names.find(text_of(m, "tool_call_id"));
      if (it != names.end() && it->second == "ask_user") {
        auto c = m.find("content");
        out.push_back(json{{"role", "user"}, {"text", c != m.end() ? *c : json(nullptr)}});
      }
    }
  }
  json pending = nullptr;
  json history = json::array();
  for (const json& m : messages) history.push_back(m);
  if (auto open = find_open_tool_calls(history); open && last_assistant) {
    // find_open_tool_calls skips entries that are not objects; so does this walk.
    const json* la = nullptr;
    for (const json& m : messages)
      if (m.is_object() && m.value("role", json()) == "assistant") la = &m;
    if (la) {
      auto calls = la->find("tool_calls");
      if (calls != la->end() && calls->is_array())
        for (const json& c : *calls) {
          if (!c.is_object() || c.value("id", json()) != *open) continue;
          auto fn = c.find("function");
          if (fn == c.end() || !fn->is_object()) break;
          auto a = fn->find("arguments");
          if (a == fn->end() || !a->is_string()) break;
          json args = json::parse(a->get<std::string>(), nullptr, false);
          if (args.is_discarded() || !args.is_object()) break;
          auto q = args.find("questions");
          if (q != args.end()) pending = *q;
          break;
        }
    }
  }
  return json{{"messages", std::move(out)}, {"pending", std::move(pending)}};
}

}  // namespace qb
