#include "ai/tool_args.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/text.h"
#include "data/bars.h"

namespace qb {

using nlohmann::json;

const json* arg_member(const json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::string arg_string(const json& args, const char* key) {
  const json* v = arg_member(args, key);
  if (!v || !v->is_string()) return {};
  return std::string(trim_unicode(v->get_ref<const std::string&>()));
}

Result<int64_t> parse_time_arg(std::string_view text) {
  std::string_view t = trim_unicode(text);
  while (!t.empty() && t.back() == 'Z') t.remove_suffix(1);
  auto bad = [&] { return err(fmt::format("Zeit `{}`: erwartet YYYY-MM-DD HH:MM", t)); };
  size_t cut = std::min<size_t>(10, t.size());
  if (cut < t.size() && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) return bad();
  QB_TRY(day, parse_date(t.substr(0, cut)));
  std::string_view rest = t.substr(cut);
  while (!rest.empty() && (rest.front() == 'T' || rest.front() == ' ')) rest.remove_prefix(1);
  if (rest.empty()) return day;
  int64_t parts[3] = {0, 0, 0};
  int count = 0;
  size_t pos = 0;
  while (true) {
    size_t colon = rest.find(':', pos);
    std::string_view part = rest.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    if (count == 3) return bad();
    part = part.substr(0, part.find('.'));
    bool neg = false;
    if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
      neg = part.front() == '-';
      part.remove_prefix(1);
    }
    if (part.empty() || part.size() > 9) return bad();
    int64_t v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return bad();
      v = v * 10 + (c - '0');
    }
    if (neg && v != 0) return bad();
    parts[count++] = v;
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  if (parts[0] > 23 || parts[1] > 59 || parts[2] > 59) return bad();
  return day + parts[0] * 3'600'000'000 + parts[1] * 60'000'000 + parts[2] * 1'000'000;
}

json strip_plan_keys(json plan) {
  if (plan.is_object())
    for (const char* k : {"prop", "props", "start", "budget", "families", "useOpenScript"}) plan.erase(k);
  return plan;
}

}  // namespace qb
