#include "ai/catalog/update.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "common/json_write.h"
#include "common/message.h"
#include "common/parallel.h"
#include "data/bars.h"

namespace qb {

std::mutex PROP_UPDATE_GUARD;
std::atomic<bool> PROP_UPDATE_CANCEL{false};

// ---------------------------------------------------------------- schemas

Json nullable_number_schema() { return Json{{"type", Json::array({"number", "null"})}}; }

Json amount_schema() {
  return Json{{"anyOf", Json::array({Json{{"type", "number"}},
                                     Json{{"type", "array"}, {"items", Json{{"type", "number"}}}},
                                     Json{{"type", "null"}}})}};
}

Json markets_schema() {
  return Json{{"type", "array"},
              {"items", Json{{"type", "string"}, {"enum", Json::array({"forex_cfd", "futures", "crypto", "perps"})}}}};
}

Json strict_object_schema(Json properties) {
  Json required = Json::array();
  for (auto it = properties.begin(); it != properties.end(); ++it) required.push_back(it.key());
  Json o = Json::object();
  o["type"] = "object";
  o["properties"] = std::move(properties);
  o["required"] = std::move(required);
  o["additionalProperties"] = false;
  return o;
}

namespace {

Json type_schema(const char* t) { return Json{{"type", t}}; }
Json list_schema(Json items) { return Json{{"type", "array"}, {"items", std::move(items)}}; }

}  // namespace

Json prop_firm_schema() {
  Json phase = Json::object();
  phase["target_pct"] = nullable_number_schema();
  phase["target"] = amount_schema();
  phase["min_days"] = type_schema("integer");
  phase["max_days"] = type_schema("integer");
  const Json strict_phase = strict_object_schema(std::move(phase));

  Json program = Json::object();
  program["name"] = type_schema("string");
  program["accounts"] = list_schema(type_schema("number"));
  program["fees"] = list_schema(type_schema("number"));
  program["currency"] = type_schema("string");
  program["split"] = type_schema("number");
  program["phases"] = list_schema(strict_phase);
  program["daily_loss_pct"] = nullable_number_schema();
  program["daily_loss"] = amount_schema();
  program["max_dd_pct"] = nullable_number_schema();
  program["max_dd"] = amount_schema();
  program["dd"] = Json{{"type", "string"}, {"enum", Json::array({"static", "trail_eod", "trail_intraday"})}};
  program["dd_lock"] = type_schema("boolean");
  program["consistency_pct"] = nullable_number_schema();
  program["overnight"] = type_schema("boolean");
  program["weekend"] = type_schema("boolean");
  program["max_qty"] = amount_schema();
  program["max_leverage"] = nullable_number_schema();
  program["not_checked"] = list_schema(type_schema("string"));
  program["stand"] = type_schema("string");
  program["source"] = type_schema("string");

  Json firm = Json::object();
  firm["name"] = type_schema("string");
  firm["website"] = type_schema("string");
  firm["markets"] = markets_schema();
  firm["note"] = type_schema("string");
  firm["program"] = list_schema(strict_object_schema(std::move(program)));
  return strict_object_schema(std::move(firm));
}

Json prop_new_firms_schema() {
  Json found = Json::object();
  found["name"] = type_schema("string");
  found["website"] = type_schema("string");
  found["markets"] = markets_schema();
  Json top = Json::object();
  top["firms"] = list_schema(strict_object_schema(std::move(found)));
  return strict_object_schema(std::move(top));
}

// ---------------------------------------------------------------- the request

double completion_cost(const std::optional<Json>& usage) {
  if (!usage || !usage->is_object()) return 0;
  auto it = usage->find("cost");
  if (it == usage->end() || !it->is_number()) return 0;
  return it->get<double>();
}

Result<Json> json_in_answer(std::string_view text) {
  const size_t open = text.find('{');
  const size_t close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return err("Antwort ohne JSON");
  auto v = parse_json_value(text.substr(open, close - open + 1));
  if (!v) return err("Antwort kein gültiges JSON: " + v.error());
  return v;
}

Result<Json> prop_update_request(const AiSettings& settings, std::string_view system, std::string_view user,
                                 std::string_view schema_name, Json schema, double& cost,
                                 const std::atomic<bool>& cancel, const ChatClientLimits& limits) {
  Json body = Json::object();
  body["messages"] = Json::array({Json{{"role", "system"}, {"content", std::string(system)}},
                                  Json{{"role", "user"}, {"content", std::string(user)}}});
  body["plugins"] = Json::array({Json{{"id", "web"}, {"max_results", 8}}});
  Json format = Json::object();
  format["name"] = std::string(schema_name);
  format["strict"] = true;
  format["schema"] = std::move(schema);
  body["response_format"] = Json{{"type", "json_schema"}, {"json_schema", std::move(format)}};
  // Nothing is shown while the answer streams.
  const TextSink ignore = [](std::string_view) {};
  QB_TRY(completion, stream_chat_completion(settings, body, ignore, cancel, limits));
  // Counted before the answer is looked at: an unusable answer still cost money.
  cost += completion_cost(completion.usage);
  return json_in_answer(completion.content);
}

// ---------------------------------------------------------------- one firm

namespace {

// Exact equality: an integer never equals a float, texts compare byte for byte.
bool json_same(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() != b.is_number_float()) return false;
    if (a.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<uint64_t>() == b.get<uint64_t>();
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      const Json& u = a.is_number_unsigned() ? a : b;
      const Json& s = a.is_number_unsigned() ? b : a;
      return s.get<int64_t>() >= 0 && uint64_t(s.get<int64_t>()) == u.get<uint64_t>();
    }
    return a.get<int64_t>() == b.get<int64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!json_same(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto jt = b.find(it.key());
      if (jt == b.end() || !json_same(it.value(), *jt)) return false;
    }
    return true;
  }
  return a == b;
}

const Json* member(const Json& o, const std::string& key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

Json name_value(const Json& o) {
  const Json* n = member(o, "name");
  return n ? *n : Json(nullptr);
}

std::string name_text(const Json& o) {
  const Json* n = member(o, "name");
  return n && n->is_string() ? n->get<std::string>() : std::string();
}

const Json& programs_of(const Json& firm) {
  static const Json none = Json::array();
  const Json* p = member(firm, "program");
  return p && p->is_array() ? *p : none;
}

Json error_result(const std::string& name, const std::string& text) {
  Json r = Json::object();
  r["name"] = name;
  r["status"] = "error";
  r["error"] = text;
  return r;
}

}  // namespace

void prop_diff_entry(Json& diffs, std::string path, const Json* old_side, const Json* new_side) {
  if (!old_side && !new_side) return;
  if (old_side && new_side && json_same(*old_side, *new_side)) return;
  Json d = Json::object();
  d["path"] = std::move(path);
  d["old"] = old_side ? *old_side : Json(nullptr);
  d["new"] = new_side ? *new_side : Json(nullptr);
  diffs.push_back(std::move(d));
}

std::optional<Json> find_named_entry(const Json& list, const Json& name) {
  if (!list.is_array()) return std::nullopt;
  for (const Json& e : list)
    if (json_same(name_value(e), name)) return e;
  return std::nullopt;
}

std::string prop_check_user_message(const std::string& today, const Firm& firm) {
  return fmt::format("Datum (stand): {}\nAktueller Katalogeintrag:\n{}", today, firm_to_pretty_json(firm));
}

Result<Json> prop_firm_result(const PropUpdateItem& item, const Json& answer) {
  auto read = firm_from_value(answer);
  if (!read) return err("Antwort passt nicht zum Schema: " + read.error());
  Firm fresh = std::move(*read);
  if (auto s = validate_firm(fresh); !s) return std::move(s).take_error();
  if (!firm_names_equal(fresh.name, item.firm.name))
    return err(fmt::format("Antwort betrifft {} statt {}", fresh.name, item.firm.name));

  const Json old_v = item.entry ? firm_to_value(*item.entry) : Json::object();
  Json new_v = firm_to_value(fresh);
  Json diffs = Json::array();
  for (const char* key : {"website", "markets", "note"}) prop_diff_entry(diffs, key, member(old_v, key), member(new_v, key));
  const Json& old_programs = programs_of(old_v);
  const Json& new_programs = programs_of(new_v);
  for (const Json& np : new_programs) {
    const std::string pname = name_text(np);
    auto counterpart = find_named_entry(old_programs, name_value(np));
    if (!counterpart) {
      prop_diff_entry(diffs, pname, nullptr, &np);
      continue;
    }
    std::vector<std::string> keys;
    const Json& old_p = *counterpart;
    for (const Json* side : {&old_p, &np})
      if (side->is_object())
        for (auto it = side->begin(); it != side->end(); ++it)
          if (it.key() != "stand") keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (const std::string& k : keys)
      prop_diff_entry(diffs, fmt::format("{} \u203a {}", pname, k), member(*counterpart, k), member(np, k));
  }
  for (const Json& op : old_programs)
    if (!find_named_entry(new_programs, name_value(op))) prop_diff_entry(diffs, name_text(op), &op, nullptr);

  const char* status = !item.entry ? "new" : diffs.empty() ? "same" : "changed";
  Json r = Json::object();
  r["name"] = fresh.name;
  r["status"] = status;
  r["diffs"] = std::move(diffs);
  r["firm"] = std::move(new_v);
  return r;
}

std::pair<double, uint64_t> check_prop_firm(PropUpdateContext& ctx) {
  double cost = 0;
  uint64_t calls = 0;
  for (;;) {
    const uint64_t i = ctx.next.fetch_add(1);
    if (i >= ctx.items.size()) break;
    {
      std::lock_guard lock(ctx.slots_mutex);
      if (ctx.slots[i]) continue;
    }
    if (ctx.cancel.load(std::memory_order_relaxed)) break;
    ++calls;
    const PropUpdateItem& item = ctx.items[i];
    Result<Json> result = [&]() -> Result<Json> {
      QB_TRY(answer, prop_update_request(ctx.settings, PROP_CHECK_SYSTEM_PROMPT,
                                         prop_check_user_message(ctx.today, item.firm), "firm", prop_firm_schema(),
                                         cost, ctx.cancel, ctx.limits));
      return prop_firm_result(item, answer);
    }();
    if (!result) {
      // A failure caused by the stop leaves the firm for the next run.
      if (ctx.cancel.load(std::memory_order_relaxed)) break;
      result = error_result(item.firm.name, result.error());
    }
    // Stored, reported and saved under one lock, so a saved list never lacks a reported
    // result and an older list never replaces a newer one.
    std::lock_guard lock(ctx.slots_mutex);
    ctx.slots[i] = std::move(*result);
    std::vector<Json> filled;
    for (const auto& s : ctx.slots)
      if (s) filled.push_back(*s);
    if (ctx.progress) ctx.progress(filled.size() + 1, ctx.total, item.firm.name);
    if (ctx.save_partial) ctx.save_partial(filled);
  }
  return {cost, calls};
}

// ---------------------------------------------------------------- the run

std::optional<Json> find_earlier_prop_result(const std::vector<Json>& earlier, std::string_view name) {
  for (const Json& r : earlier) {
    if (!r.is_object()) continue;
    const Json* status = member(r, "status");
    if (status && status->is_string() && status->get<std::string>() == "error") continue;
    const Json* n = member(r, "name");
    if (n && n->is_string() && firm_names_equal(n->get<std::string>(), name)) return r;
  }
  return std::nullopt;
}

void push_prop_update_item(std::vector<PropUpdateItem>& items, Firm firm) {
  for (const PropUpdateItem& it : items)
    if (firm_names_equal(it.firm.name, firm.name)) return;
  items.push_back(PropUpdateItem{std::nullopt, std::move(firm)});
}

Result<std::vector<Firm>> new_firms_from_answer(const Json& answer, const std::vector<Firm>& catalogue) {
  const Json* list = member(answer, "firms");
  if (!list || !list->is_array()) return err("firms fehlt");
  std::vector<Firm> taken;
  for (const Json& e : *list) {
    Json o = Json::object();
    for (const char* k : {"name", "website", "markets"}) {
      const Json* m = member(e, k);
      o[k] = m ? *m : Json(nullptr);
    }
    auto f = firm_from_value(o);
    if (!f || !validate_firm(*f)) continue;
    bool known = false;
    for (const Firm& c : catalogue) known = known || firm_names_equal(c.name, f->name);
    for (const Firm& t : taken) known = known || firm_names_equal(t.name, f->name);
    if (known || taken.size() >= MAX_NEW_FIRMS) continue;
    taken.push_back(std::move(*f));
  }
  return taken;
}

namespace {

Result<PropUpdateOutcome> run_prop_update_inner(const AiSettings& settings, const std::vector<Firm>& firms,
                                                const std::string& today, const std::vector<Json>& earlier,
                                                const PropProgress& progress, const PropPartialSave& save_partial,
                                                const ChatClientLimits& limits) {
  const std::atomic<bool>& cancel = PROP_UPDATE_CANCEL;
  PropUpdateOutcome out;
  out.calls = 1;
  PropUpdateContext ctx(cancel);
  for (const Firm& f : firms) ctx.items.push_back(PropUpdateItem{f, f});
  for (const Json& r : earlier) {
    const Json* status = member(r, "status");
    if (!status || !status->is_string() || status->get<std::string>() != "new") continue;
    const Json* fv = member(r, "firm");
    auto f = firm_from_value(fv ? *fv : Json(nullptr));
    if (f) push_prop_update_item(ctx.items, std::move(*f));
  }
  uint64_t taken_over = 0;
  for (const PropUpdateItem& it : ctx.items) taken_over += find_earlier_prop_result(earlier, it.firm.name) ? 1 : 0;
  if (progress) progress(taken_over, ctx.items.size() + 1, "Neue Firmen suchen");

  std::string names;
  for (const Firm& f : firms) names += (names.empty() ? "" : ", ") + f.name;
  std::optional<Json> search_failure;
  auto searched = [&]() -> Result<std::vector<Firm>> {
    QB_TRY(answer, prop_update_request(settings, PROP_SEARCH_SYSTEM_PROMPT,
                                       fmt::format("Bekannte Firmen ({}): {}", firms.size(), names), "new_firms",
                                       prop_new_firms_schema(), out.cost, cancel, limits));
    return new_firms_from_answer(answer, firms);
  }();
  if (searched) {
    for (Firm& f : *searched) push_prop_update_item(ctx.items, std::move(f));
  } else if (!cancel.load()) {
    search_failure = error_result("Neue Firmen", searched.error());
  }

  ctx.slots.resize(ctx.items.size());
  for (size_t i = 0; i < ctx.items.size(); ++i) ctx.slots[i] = find_earlier_prop_result(earlier, ctx.items[i].firm.name);
  ctx.total = ctx.items.size() + 1;
  ctx.settings = settings;
  ctx.today = today;
  ctx.progress = progress;
  ctx.save_partial = save_partial;
  ctx.limits = limits;

  // Each worker takes firms from the shared list until none is left. A fault inside one worker
  // must not take the process down; the run fails after all ended.
  std::vector<std::pair<double, uint64_t>> totals(PROP_UPDATE_THREADS);
  ParallelJobs pool;
  pool.what = "Worker des Katalog-Abgleichs";
  pool.workers = PROP_UPDATE_THREADS;
  try {
    run_parallel(PROP_UPDATE_THREADS, pool, [&](size_t w, size_t) { totals[w] = check_prop_firm(ctx); });
  } catch (const std::exception& e) {
    return err(msg_internal(e.what()));
  }
  for (const auto& [c, n] : totals) {
    out.cost += c;
    out.calls += n;
  }
  if (search_failure) out.results.push_back(std::move(*search_failure));
  for (auto& s : ctx.slots) {
    if (s) out.results.push_back(std::move(*s));
    else out.cancelled = true;
  }
  if (progress) progress(ctx.total, ctx.total, "");
  return out;
}

}  // namespace

Result<PropUpdateOutcome> run_prop_update(const AiSettings& settings, const std::vector<Firm>& firms,
                                          const std::string& today, const std::vector<Json>& earlier,
                                          PropProgress progress, PropPartialSave save_partial,
                                          const ChatClientLimits& limits) {
  try {
    return run_prop_update_inner(settings, firms, today, earlier, progress, save_partial, limits);
  } catch (const std::exception& e) {
    return err(msg_internal(e.what()));
  }
}

// ---------------------------------------------------------------- records between runs

Json prop_update_progress_value(uint64_t done, uint64_t total, const std::string& firm) {
  Json m = Json::object();
  m["done"] = done;
  m["total"] = total;
  m["firm"] = firm;
  return m;
}

std::string prop_update_partial_text(const std::string& stand, const std::vector<Json>& results, bool complete) {
  Json p = Json::object();
  p["stand"] = stand;
  p["results"] = Json::array();
  for (const Json& r : results) p["results"].push_back(r);
  p["complete"] = complete;
  return value_to_text(p);
}

std::vector<Json> earlier_prop_results(const std::optional<std::string>& stored, const std::string& stand) {
  if (!stored || stored->empty()) return {};
  auto v = parse_json_value(*stored);
  if (!v || !v->is_object()) return {};
  const Json* results = member(*v, "results");
  const Json* s = member(*v, "stand");
  const Json* complete = member(*v, "complete");
  if (!results || !results->is_array() || !s || !s->is_string() || s->get<std::string>() != stand || !complete ||
      !complete->is_boolean() || complete->get<bool>())
    return {};
  return std::vector<Json>(results->begin(), results->end());
}

Json prop_update_reply(const PropUpdateOutcome& o) {
  Json r = Json::object();
  r["results"] = Json::array();
  for (const Json& x : o.results) r["results"].push_back(x);
  r["cost"] = std::isfinite(o.cost) ? Json(o.cost) : Json(nullptr);
  r["calls"] = o.calls;
  r["cancelled"] = o.cancelled;
  return r;
}

std::string prop_today_stand() {
  using namespace std::chrono;
  const int64_t secs = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  const int64_t days = secs < 0 ? 0 : secs / 86400;
  const CivilDate d = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

}  // namespace qb
