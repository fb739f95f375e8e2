#include "app/chat_host.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "ai/tool_args.h"
#include "analysis/freq.h"
#include "app/chat.h"
#include "app/drawings.h"
#include "app/order_card.h"
#include "app/paper.h"
#include "app/run_state.h"
#include "app/store/chat_store.h"
#include "app/store/paper_store.h"
#include "common/decimal.h"
#include "common/float.h"
#include "common/json_write.h"
#include "common/text.h"
#include "common/utf8.h"
#include "data/bars.h"
#include "engine/metrics.h"
#include "engine/order.h"
#include "live/market.h"
#include "live/watch.h"
#include "records/records.h"

namespace qb {

using nlohmann::json;

namespace {

constexpr size_t MAX_LOG_LINES_IN_TEXT = 20;

std::string trimmed(std::string_view s) { return std::string(trim_unicode(s)); }

double metric_value(const SimResult& r, const char* name) {
  for (size_t i = 0; i < METRIC_COUNT; ++i)
    if (std::strcmp(METRIC_NAMES[i].name, name) == 0) return r.metrics[i];
  return std::numeric_limits<double>::quiet_NaN();
}

size_t first_at_or_after(const std::vector<int64_t>& t, int64_t x) {
  return static_cast<size_t>(std::lower_bound(t.begin(), t.end(), x) - t.begin());
}

std::string ascii_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

// ---- tool host --------------------------------------------------------------------------------

void ChatHost::send(const json& msg) const { channel_.send(msg); }

Result<ContextBars> ChatHost::context_bars() {
  QB_TRY(entry, load_run_bars(app_, run_req_));
  context_cache_ = std::move(entry);
  return ContextBars{&context_cache_->loaded.bars, &context_cache_->loaded.day, cfg_};
}

void ChatHost::adopt_strategy(const CurrentStrategy& s) {
  run_req_.name = s.name;
  run_req_.src = s.src;
  run_req_.inputs = s.inputs;
  send(json{{"type", "strategy"}, {"name", s.name}, {"src", s.src}});
}

Result<std::shared_ptr<const RunState>> ChatHost::chat_run(const CurrentStrategy& s, bool preview) {
  RunReq req = clone_run_req(run_req_);
  req.name = s.name;
  req.src = s.src;
  req.inputs = s.inputs;
  // The run this call made, kept here: another command may make a newer run current meanwhile.
  std::shared_ptr<const RunState> made;
  QB_TRY(summary, guard_internal([&]() -> Result<json> { return backtest_and_report(app_, std::move(req), nullptr, 0, &made); }));
  send(json{{"type", "ran"}, {"summary", std::move(summary)}, {"inputs", named_values_to_value(s.inputs)},
            {"preview", preview}});
  return made;
}

Status ChatHost::run_preview(const CurrentStrategy& s) {
  QB_TRY(run, chat_run(s, true));
  (void)run;
  return ok_status();
}

std::string backtest_text(const RunState& run) {
  const SimResult& r = run.result;
  const auto& t = run.loaded().bars.t;
  auto bar_time = [&](uint64_t i) { return i < t.size() ? civil_from_micros(t[i]) : std::string("?"); };
  std::string out = fmt::format(
      "Trades {} (offen {}), Net Profit {:.2f}, Win Rate {:.1f} %, Profit Factor {:.2f}, Max Drawdown {:.2f} %, Bars {}",
      plain_decimal(metric_value(r, "Closed Trades")), plain_decimal(metric_value(r, "Open Trades")),
      metric_value(r, "Net Profit"), metric_value(r, "Win Rate"), metric_value(r, "Profit Factor"),
      metric_value(r, "Max Drawdown %"), r.bars);
  if (r.aborted_at) out += fmt::format(", abgebrochen bei {}", bar_time(*r.aborted_at));
  out += fmt::format("\nDiagnose: {} Order-Absichten", r.intents_counted);
  const std::pair<const char*, uint32_t> rejects[] = {
      {"Richtung gesperrt", r.rejected.direction},        {"Pyramiding voll", r.rejected.pyramiding},
      {"Größe 0 oder ungültig", r.rejected.size},         {"ungültiger Typ oder Preis", r.rejected.invalid},
      {"zu viele wartende Orders", r.rejected.full},      {"Stop fehlt (Risiko-Sizing)", r.rejected.no_stop},
      {"Kaufkraft reicht nicht", r.rejected.margin}};
  for (const auto& [reason, n] : rejects)
    if (n) out += fmt::format(", verworfen „{}“ {}", reason, n);
  if (!r.logs.empty()) {
    out += fmt::format("\nStrategie-Log ({} Meldungen{}):", r.logs.size(),
                       r.logs_dropped ? fmt::format(", {} verworfen", r.logs_dropped) : std::string());
    for (size_t i = 0; i < r.logs.size() && i < MAX_LOG_LINES_IN_TEXT; ++i)
      out += fmt::format("\n{} {}", bar_time(r.logs[i].bar), r.logs[i].text);
  }
  return out;
}

Result<std::string> ChatHost::run_backtest(const CurrentStrategy& s) {
  QB_TRY(run, chat_run(s, false));
  return backtest_text(*run);
}

std::vector<GlossaryEntry> ChatHost::glossary_entries() {
  auto db = app_.db.lock();
  auto rows = load_glossary(*db);
  if (!rows) return {};
  return std::move(*rows);
}

Status ChatHost::save_glossary_entry(GlossaryEntry e) {
  auto db = app_.db.lock();
  return qb::save_glossary_entry(*db, e);
}

Status ChatHost::propose_loop_plan(const Plan& plan, bool use_open_script) {
  send(json{{"type", "loop_plan"}, {"plan", plan_to_value(plan)}, {"useOpen", use_open_script}});
  return ok_status();
}

static json report_context(const RunReq& req) {
  RunReq ctx = clone_run_req(req);
  ctx.src.clear();
  ctx.inputs.clear();
  return run_req_to_value(ctx);
}

void ChatHost::show_freq_report(const json& args, const FreqReport& report) {
  json query = args;
  if (query.is_object()) query["ctx"] = report_context(run_req_);
  std::string title = "Häufigkeit";
  if (auto t = args.is_object() ? args.find("title") : args.end();
      args.is_object() && t != args.end() && t->is_string() && !trim_unicode(t->get<std::string>()).empty())
    title = t->get<std::string>();
  json result = freq_report_json(report);
  json id = nullptr;
  {
    auto db = app_.db.lock();
    if (auto row = insert_report(*db, title, value_to_text(query), value_to_text(result)))
      id = *row;
  }
  send(json{{"type", "freq"},
            {"report", {{"id", id}, {"title", title}, {"query", query}, {"result", result}, {"saved", 0}}}});
}

std::string ChatHost::chart_state_text() {
  size_t count = 0;
  {
    auto list = app_.drawings->list.lock();
    for (const AiDrawing& d : *list) count += d.dataset == run_req_.dataset;
  }
  return fmt::format("Datensatz {}, TF {}, Zeitraum {} bis {}, Tageswechsel {}. {} KI-Zeichnungen: {}.",
                     run_req_.dataset, or_text(run_req_.tf, "des Datensatzes"), or_text(run_req_.from, "Anfang"),
                     or_text(run_req_.to, "Ende"), run_req_.roll, parse_chart_view(view_), count);
}

Result<std::string> ChatHost::set_chart(const json& args) {
  RunReq req = clone_run_req(run_req_);
  if (args.is_object()) {
    auto text = [&](const char* k) -> const json* {
      auto it = args.find(k);
      return it != args.end() && it->is_string() ? &*it : nullptr;
    };
    if (const json* d = text("dataset")) {
      std::string v = trimmed(d->get<std::string>());
      if (!v.empty()) req.dataset = v;
    }
    if (const json* v = text("tf")) req.tf = trimmed(v->get<std::string>());
    if (const json* v = text("from")) req.from = trimmed(v->get<std::string>());
    if (const json* v = text("to")) req.to = trimmed(v->get<std::string>());
  }
  QB_TRY(entry, guard_internal([&] { return load_run_bars(app_, req); }));
  const std::vector<int64_t>& t = entry->loaded.bars.t;
  const size_t n = t.size();
  if (n == 0) return err("Keine Bars im Zeitraum");
  const int64_t last = t[n - 1];

  std::optional<std::pair<size_t, size_t>> window;
  std::string show = ascii_upper(arg_string(args, "show"));
  if (!show.empty()) {
    std::optional<int64_t> days;
    size_t first = 0;
    if (show == "1T" || show == "1D") days = 1;
    else if (show == "1W") days = 7;
    else if (show == "1M") days = 30;
    else if (show == "3M") days = 91;
    else if (show == "6M") days = 182;
    else if (show == "1J" || show == "1Y") days = 365;
    else if (show == "5J" || show == "5Y") days = 1826;
    else if (show == "YTD") {
      CivilDate c = civil_from_days(floor_div(last, MICROS_PER_DAY));
      first = first_at_or_after(t, days_from_civil(c.year, 1, 1) * MICROS_PER_DAY);
    } else if (show == "ALL" || show == "ALLES") {
      first = 0;
    } else {
      return err(fmt::format("show `{}`: 1T, 1W, 1M, 3M, 6M, 1J, 5J, YTD oder Alles", show));
    }
    if (days) first = first_at_or_after(t, last - *days * MICROS_PER_DAY);
    window = std::pair{first, n};
  }
  std::string view_from = arg_string(args, "view_from");
  if (!view_from.empty()) {
    size_t end = n;
    std::string view_to = arg_string(args, "view_to");
    if (!view_to.empty()) {
      QB_TRY(to, parse_time_arg(view_to));
      end = first_at_or_after(t, to + 1);
    }
    QB_TRY(from, parse_time_arg(view_from));
    window = std::pair{first_at_or_after(t, from), end};
  }
  json new_view = json::object();
  json chart_view = nullptr;
  if (window && window->first < window->second) {
    new_view = json{{"from", t[window->first] / 1'000'000}, {"to", t[window->second - 1] / 1'000'000}};
    chart_view = json{{"from", window->first}, {"to", window->second}};
  }
  send(json{{"type", "chart"},
            {"req", {{"dataset", req.dataset}, {"tf", req.tf}, {"from", req.from}, {"to", req.to}}},
            {"view", chart_view}});
  std::string label = req.tf.empty() ? req.dataset : fmt::format("{}@{}", req.dataset, req.tf);
  std::string out = fmt::format("Chart umgestellt: {} ({} Bars, {} bis {}). {} Die App rechnet die offene Strategie neu.",
                                label, n, civil_from_micros(t[0]), civil_from_micros(last), parse_chart_view(new_view));
  view_ = std::move(new_view);
  run_req_ = std::move(req);
  context_cache_ = std::move(entry);
  return out;
}

Result<uint64_t> ChatHost::draw_shapes(const std::string& group, std::vector<AiShape> shapes) {
  uint64_t total = 0;
  {
    auto list = app_.drawings->list.lock();
    size_t others = 0;
    for (const AiDrawing& d : *list) others += d.dataset == run_req_.dataset && d.group != group;
    if (others + shapes.size() > MAX_AI_DRAWINGS)
      return err(fmt::format("Höchstens {} KI-Zeichnungen je Datensatz ({} in anderen Gruppen); erst `draw_clear`",
                             MAX_AI_DRAWINGS, others));
    std::erase_if(*list, [&](const AiDrawing& d) { return d.dataset == run_req_.dataset && d.group == group; });
    for (AiShape& s : shapes)
      list->push_back(AiDrawing{run_req_.dataset, group, std::move(s.text), s.from, s.to, s.price1, s.price2, s.kind,
                                s.side});
    total = others + shapes.size();
  }
  send(json{{"type", "draw"}, {"count", total}});
  return total;
}

Result<uint64_t> ChatHost::clear_drawings(const std::string& group) {
  size_t removed = 0, left = 0;
  {
    auto list = app_.drawings->list.lock();
    removed = std::erase_if(*list, [&](const AiDrawing& d) {
      return d.dataset == run_req_.dataset && (group.empty() || d.group == group);
    });
    for (const AiDrawing& d : *list) left += d.dataset == run_req_.dataset;
  }
  send(json{{"type", "draw"}, {"count", left}});
  return removed;
}

// ---- order cards, watch proposals, paper account ----------------------------------------------

double json_number(const json& v, const char* key) {
  if (!v.is_object()) return F64_NAN;
  auto it = v.find(key);
  if (it == v.end() || !it->is_number()) return F64_NAN;
  const double x = it->get<double>();
  return std::isfinite(x) ? x : F64_NAN;
}

namespace {

// A whole number within the signed 64-bit range; fractions and larger numbers count as absent.
std::optional<int64_t> whole_i64(const json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (it->is_number_float()) {
    const double x = it->get<double>();
    // 2^63 itself is already out of range.
    if (!std::isfinite(x) || std::trunc(x) != x || x < -9223372036854775808.0 || x >= 9223372036854775808.0)
      return std::nullopt;
    return static_cast<int64_t>(x);
  }
  return std::nullopt;
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

Result<std::string> ChatHost::live_market(const json& args) const {
  std::string market = trimmed(arg_string(args, "market"));
  if (market.empty()) market = run_req_.dataset;
  return parse_live_market(market);
}

Result<std::string> ChatHost::propose_order(const json& args) {
  QB_TRY(market, live_market(args));
  OrderCard card;
  card.market = market;
  const std::string side = ascii_lower(trimmed(arg_string(args, "side")));
  if (side == "buy" || side == "long") card.side = A_LONG;
  else if (side == "sell" || side == "short") card.side = A_SHORT;
  else if (side == "flat" || side == "close") card.side = A_FLAT;
  else return err(fmt::format("side `{}`: long, short oder close", side));
  const std::string type = ascii_lower(trimmed(arg_string(args, "type")));
  if (type.empty() || type == "market") card.type = O_MARKET;
  else if (type == "limit") card.type = O_LIMIT;
  else if (type == "stop") card.type = O_STOP;
  else return err(fmt::format("type `{}`: market, limit oder stop", type));
  card.price = json_number(args, "price");
  if (card.side == A_FLAT && card.type != O_MARKET) return err("close geht nur als market");
  if (card.type != O_MARKET && !(card.price > 0)) return err("limit/stop braucht price");
  card.reason = std::string(utf8_prefix(trim_unicode(arg_string(args, "reason")), MAX_CARD_REASON));
  if (card.reason.empty()) return err("reason: technische Begründung in einem Satz");

  {
    auto db = app_.db.lock();
    QB_TRY(accounts, list_paper_accounts(*db));
    if (auto wanted = whole_i64(args, "account")) {
      if (std::none_of(accounts.begin(), accounts.end(), [&](const AccountRow& a) { return a.id == *wanted; }))
        return err(fmt::format("Paper-Konto {} gibt es nicht", *wanted));
      card.account = *wanted;
    } else if (!accounts.empty()) {
      card.account = accounts.front().id;
    } else {
      QB_TRY(id, create_paper_account(*db, ""));
      card.account = id;
    }
  }

  QB_TRY(price, current_price(app_, card.market));
  card.px = price.second;
  const double entry = card.type == O_MARKET ? card.px : card.price;
  card.sl = json_number(args, "sl");
  card.tp = json_number(args, "tp");
  const double qty = json_number(args, "qty");
  if (card.side == A_FLAT) {
    card.qty = qty > 0 ? qty : 0;  // 0: the whole position
  } else if (qty > 0) {
    card.qty = qty;
  } else {
    QB_TRY(account, load_paper_account(app_, card.account));
    QB_TRY(state, compute_paper_state(app_, card.account, account.second));
    const double risk_pct = json_number(args, "risk_pct");
    const double money = state.equity * (risk_pct > 0 ? risk_pct : DEFAULT_CARD_RISK_PCT) / 100;
    const double raw = money / std::fabs(entry - card.sl);
    // Floored to whole millionths, with a little slack against representation error.
    card.qty = std::isfinite(raw) ? std::floor(raw * QTY_STEPS_PER_UNIT + 1e-9) / QTY_STEPS_PER_UNIT : 0;
  }

  QB_TRY(shown, keep_order_card(app_, std::move(card), entry));
  const json& pct = shown["riskPct"];
  const std::string risk_text = pct.is_number() ? fmt::format("{:.2f}", pct.get<double>()) : std::string("NaN");
  std::string answer = fmt::format(
      "Karte {} angezeigt (Risiko {} % der Paper-Equity, R {}). Der Nutzer prüft, bestätigt den Hinweis und gibt "
      "selbst frei oder lehnt ab; sie verfällt nach 3 Minuten. Fasse die technische Begründung in einem Satz "
      "zusammen, ohne Eignung oder Gewinn zu behaupten.",
      value_to_text(shown["id"]), risk_text, value_to_text(shown.value("r", json())));
  send(json{{"type", "order_card"}, {"card", std::move(shown)}});
  return answer;
}

Result<std::string> ChatHost::propose_watch(const json& args) {
  if (!args.is_object()) return err("Watch: Objekt erwartet");
  json def = args;
  QB_TRY(market, live_market(args));
  def["market"] = market;
  auto tf = def.find("tf");
  if (tf == def.end() || !tf->is_string() || trim_unicode(tf->get<std::string>()).empty()) def["tf"] = "1h";
  QB_TRY(checked, parse_watch_def(def, 0));
  (void)checked;
  send(json{{"type", "watch_card"}, {"watch", std::move(def)}});
  return std::string("Watch-Karte angezeigt; der Nutzer legt sie selbst an. Sie läuft nur, solange die App offen ist.");
}

Result<std::string> ChatHost::paper_account_state() { return paper_account_text(app_, unix_seconds_now()); }

}  // namespace qb
