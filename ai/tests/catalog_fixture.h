// Firms and scripted model answers shared by the catalogue-update tests.
#pragma once
#include <stdexcept>
#include <string>

#include "ai/tests/fake_llm.h"
#include "prop/catalog.h"

namespace qbtest {

using CatJson = nlohmann::json;

inline qb::Firm firm_of(const char* json) {
  auto f = qb::firm_from_value(CatJson::parse(json));
  if (!f) throw std::runtime_error(f.error());
  return *f;
}

// A firm entry as a strict schema makes the model write it: every key present, null for a
// limit that is not set.
inline CatJson full_answer(CatJson f) {
  if (!f.contains("program")) f["program"] = CatJson::array();
  if (!f.contains("note")) f["note"] = "";
  for (CatJson& p : f["program"]) {
    for (const char* k : {"daily_loss_pct", "daily_loss", "max_dd_pct", "max_dd", "consistency_pct", "max_qty",
                          "max_leverage"})
      if (!p.contains(k)) p[k] = nullptr;
    if (!p.contains("phases")) p["phases"] = CatJson::array();
    for (CatJson& ph : p["phases"]) {
      for (const char* k : {"target_pct", "target"})
        if (!ph.contains(k)) ph[k] = nullptr;
      for (const char* k : {"min_days", "max_days"})
        if (!ph.contains(k)) ph[k] = 0;
    }
    if (!p.contains("dd_lock")) p["dd_lock"] = false;
    if (!p.contains("not_checked")) p["not_checked"] = CatJson::array();
  }
  return f;
}
inline CatJson full_answer(const qb::Firm& f) { return full_answer(qb::firm_to_value(f)); }

// A streamed answer: the text in two pieces, then the usage with its cost.
inline Scripted answer_with(const std::string& text, double cost, int pause_ms = 0) {
  auto content = [](const std::string& t) {
    return CatJson{{"choices", CatJson::array({{{"delta", {{"content", t}}}}})}}.dump();
  };
  Scripted s = sse({content(text.substr(0, text.size() / 2)), content(text.substr(text.size() / 2)),
                    CatJson{{"choices", CatJson::array()}, {"usage", {{"cost", cost}}}}.dump()});
  if (pause_ms) s.pieces.front().pause_ms = pause_ms;
  return s;
}

// What a request asks about: "search", or the name of the entry under review.
inline std::string asked_for(const Received& r) {
  const CatJson body = CatJson::parse(r.body);
  if (body["response_format"]["json_schema"]["name"] == "new_firms") return "search";
  const std::string user = body["messages"][1]["content"];
  const size_t at = user.find("\"name\": \"");
  return user.substr(at + 9, user.find('"', at + 9) - at - 9);
}

}  // namespace qbtest
