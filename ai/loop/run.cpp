// The search loop: attempt after attempt the model writes a strategy, the engine sweeps, scores
// and tests it, the attempt is booked to its family and the state is stored.
#include <thread>

#include <fmt/format.h>

#include "ai/agent.h"
#include "ai/dispatch.h"
#include "ai/tool_text.h"
#include "ai/loop/gate.h"
#include "ai/loop/loops.h"
#include "ai/prompt.h"
#include "runner/build_strategy.h"

namespace qb {

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot shrink or stretch the elapsed time.
uint64_t ms_since(Clock::time_point t) {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// The text is copied into s.step before it is moved into the event; the other way round the state
// would keep a moved-from string. Without a sink the step is still recorded.
void loop_status_text(State& s, const LoopEventSink& sink, std::string text) {
  s.step = text;
  if (sink) sink(LoopEvent{LoopEvent::Kind::Step, std::move(text), 0, 0, nullptr});
}

// Fills free places first, then rotates. Ids equal positions in s.families and families are only
// appended here, so the active list is in ascending order. With plan.families 3 and families 0 to
// 2, of which 1 is closed, a new family 3 is opened.
uint64_t choose_family(State& s) {
  std::vector<uint64_t> active;
  for (const Family& f : s.families)
    if (f.active) active.push_back(f.id);
  if (active.size() < s.plan.families) {
    Family f;
    f.id = s.families.size();
    // Starts below zero so that even a first score of 0 counts as an improvement and sets f.best.
    f.score = -1;
    f.active = true;
    s.families.push_back(f);
    return f.id;
  }
  if (!s.attempts.empty()) {
    const uint64_t last = s.attempts.back().family;
    // Takes the next higher active id after the last attempt's family, even if that family has
    // since closed. With 0, 2 and 3 active, 2 is followed by 3, and 3 wraps round to 0 through the
    // front below.
    for (uint64_t id : active)
      if (id > last) return id;
  }
  return active.front();
}

// Keeps two separate counters: f.stale decides when this family closes, s.stale is what
// run_search_loop checks to end the whole run. The index i must be the attempt's position in
// s.attempts, because f.best stores it.
void book_family(State& s, Family& f, const Attempt& a, size_t i) {
  // An unscored result counts against both the family and the run but leaves both best scores
  // untouched, since a.score holds no sweep score here.
  if (!is_scored_result(a.result)) {
    if (++f.stale >= FAMILY_STALE_LIMIT) f.active = false;
    ++s.stale;
    return;
  }
  const double sc = a.score;
  // The margin keeps tiny gains from resetting the counter: a score has to beat the family's best
  // by more than SCORE_EPSILON.
  if (sc > f.score + SCORE_EPSILON) {
    f.best = i;
    f.score = sc;
    f.stale = 0;
  } else {
    ++f.stale;
    if (a.result != "pass" && f.stale >= FAMILY_STALE_LIMIT) f.active = false;
  }
  if (a.result == "pass") {
    // A pass closes its family whatever its counter says, so the next choose_family can open a
    // fresh one in its place.
    f.active = false;
    s.best = std::max(s.best, sc);
    s.stale = 0;
  } else if (sc > s.best + SCORE_EPSILON) {
    s.best = std::max(s.best, sc);
    s.stale = 0;
  } else {
    ++s.stale;
  }
}

// Counts replies over the whole history of an attempt, so a follow-up turn on the same history
// must not be added separately.
uint64_t assistant_messages(const nlohmann::json& history) {
  uint64_t n = 0;
  for (const auto& m : history)
    if (m.is_object() && m.value("role", "") == "assistant") ++n;
  return n;
}

}  // namespace

// Events without a numeric cost leave the total unchanged, so the sum covers only what was
// reported.
void add_usage_cost(double& cost, const AgentEvent& e) {
  if (e.kind != AgentEvent::Kind::Usage || !e.usage.is_object()) return;
  auto it = e.usage.find("cost");
  if (it != e.usage.end() && it->is_number()) {
    const double c = it->get<double>();
    if (std::isfinite(c)) cost += c;  // a stored state must read back
  }
}

// The normal endings come back as the values "done", "stopped", "timeup" and "stalled". An error
// means a bad plan, data that don't fit it, a model that kept failing, or a state that could not
// be stored. a.stop and a.runtime are dereferenced unchecked and must be set.
Result<std::string> run_search_loop(State& s, const std::vector<LoopMarketBars>& markets, const LoopRunArgs& a) {
  const Plan& plan = s.plan;
  QB_TRY(metrics, check_plan(plan));
  const PropsReq props = plan_props(plan);
  QB_TRY(cfg, props_from_req(props));
  // Markets are paired with the plan by index further on, so the counts have to agree.
  if (markets.size() != plan.markets.size()) return err("Daten passen nicht zu den Märkten des Plans");
  std::vector<MarketSplit> splits;
  std::vector<std::string> labels;
  for (const LoopMarketBars& m : markets) {
    QB_TRY(split, split_is_oos(m, plan.oos));
    // The label is copied before the split is moved on the next line.
    labels.push_back(split.label);
    splits.push_back(std::move(split));
  }
  const std::string brief = build_loop_brief(plan, splits, metrics, props);
  const std::string role = std::string(loop_role_text()) + std::string(strategy_file_rules());
  // The system prompt and tools are built once and stay the same for every attempt; what changes
  // goes into the user message.
  const nlohmann::json system = build_system_prompt(role, brief);
  const nlohmann::json tools = loop_tool_definitions();
  const std::atomic<bool>& stop = *a.stop;
  auto elapsed = [&] { return a.base_elapsed_ms + ms_since(a.started); };

  int retries = 0;
  for (;;) {
    // The order of the checks decides the reported ending: a run that has enough finds is "done"
    // even if it was also stopped or ran out of time.
    s.elapsed_ms = elapsed();
    if (s.found.size() >= plan.count) return std::string("done");
    if (stop.load()) return std::string("stopped");
    if (double(s.elapsed_ms) >= plan.minutes * 60000.0) return std::string("timeup");
    if (s.stale > STALL_ATTEMPTS) return std::string("stalled");
    const Clock::time_point attempt_start = Clock::now();
    const uint64_t family = choose_family(s);
    const std::string label = family_label(family);
    Attempt at;
    at.n = s.attempts.size() + 1;
    at.family = family;
    std::optional<std::string> stored_result;  // set when the attempt ends before the build

    // The plan's own strategy takes the first attempt without a model call. A state that already
    // holds attempts skips it, as n is then above 1.
    if (at.n == 1 && plan.start) {
      at.name = plan.start->name;
      at.src = plan.start->src;
    } else {
      loop_status_text(s, a.sink, fmt::format("Versuch {} · Familie {}: Modell schreibt", at.n, label));
      nlohmann::json history = nlohmann::json::array();
      history.push_back({{"role", "user"}, {"content", build_attempt_prompt(s, family, at.n, labels, metrics)}});
      CurrentStrategy cur;
      LoopGateState gate;
      gate.settings = &a.settings;
      gate.runtime = a.runtime;
      gate.strategy = &cur;
      gate.stop = &stop;
      const ToolExecutor exec = [&gate](const std::string& name, const nlohmann::json& args) {
        return ToolReply::answer(loop_tool_gate(gate, name, args));
      };
      const AgentSink usage = [&s](const AgentEvent& e) { add_usage_cost(s.cost, e); };
      TurnOutcome out = run_agent_turn(a.settings, gate.end_turn, system, tools, history, exec, usage);
      // One reminder in the same history, with the same gate, gives the model a second chance when
      // its turn ended without a write.
      if (out.kind == TurnOutcome::Kind::Done && !gate.wrote && !gate.end_turn) {
        history.push_back({{"role", "user"},
                           {"content", "Kein strategy_write erhalten. Rufe jetzt strategy_write mit der vollständigen "
                                       "Datei auf."}});
        out = run_agent_turn(a.settings, gate.end_turn, system, tools, history, exec, usage);
      }
      s.calls += assistant_messages(history);
      // Written code is used even if the turn failed afterwards; the failure matters only when
      // there is nothing to build.
      if (!cur.src.empty()) {
        at.name = cur.name;
        at.src = cur.src;
      } else if (out.kind == TurnOutcome::Kind::Failed) {
        if (retries >= MODEL_RETRIES) return err(fmt::format("Modell: {}", out.error));
        ++retries;
        loop_status_text(s, a.sink, fmt::format("Modell-Fehler, neuer Versuch in {} s: {}", 5 * retries, out.error));
        // The wait grows by 5 s per consecutive failure: 5 s, then 10 s. The continue below leaves
        // the attempt unbooked, so its number is used again.
        if (a.retry_sleep)
          a.retry_sleep(retries);
        else
          std::this_thread::sleep_for(std::chrono::seconds(5 * retries));
        continue;
      } else if (stop.load()) {
        return std::string("stopped");
      } else {
        // No usable code still counts as an attempt, so it is booked and the family's counter
        // moves. The last rejected write is kept with its answer.
        at.result = "compile";
        if (gate.last_failed_write) {
          at.name = gate.last_failed_write->name;
          at.src = gate.last_failed_write->src;
          at.note = gate.last_failed_write->answer;
        } else {
          at.note = "Kein strategy_write.";
        }
        stored_result = at.result;
      }
    }

    std::vector<DayReturn> daily;
    if (!stored_result) {
      at.key = code_fingerprint(at.src);
      // A match on the fingerprint sets the result, which skips the build and the sweep below.
      for (const Attempt& prev : s.attempts)
        if (prev.key == at.key) {
          at.result = "repeat";
          at.note = fmt::format("gleicher Code wie Versuch {}", prev.n);
          break;
        }
    }
    if (!stored_result && at.result.empty()) {
      auto built = build_strategy(*a.runtime, at.src, at.name.empty() ? "loop.rs" : at.name);
      if (!built.ok()) {
        at.result = "compile";
        at.note = condense_compile_errors(built.error());
      } else {
        loop_status_text(s, a.sink, fmt::format("Versuch {} · Familie {}: Sweep über die Input-Bereiche", at.n, label));
        SweepOutcome sw = evaluate_variants_parallel(*built, plan, metrics, splits, cfg, a.workers, stop, a.sink);
        // A sweep that was stopped drops the attempt unbooked, while a failed sweep is booked as
        // "crash" and the loop goes on.
        if (sw.kind == SweepOutcome::Kind::Stopped) return std::string("stopped");
        if (sw.kind == SweepOutcome::Kind::Failed) {
          at.result = "crash";
          at.note = sw.error;
        } else {
          const SweepResult& r = sw.result;
          at.x = r.inputs;
          at.is_v = nullable_value_lists(r.is_values);
          at.oos_v = nullable_value_lists(r.oos_values);
          at.score = r.score;
          at.tested = r.variants;
          at.oos_ok = r.oos_pass;
          at.hash = hex16(r.fingerprint);
          // Exactly 100 needs a hit on every target in every market. Each hit adds exactly 1, so a
          // full score suffers no rounding and the plain comparison holds.
          if (at.score < 100) {
            at.result = "miss";
          } else if (!at.oos_ok) {
            at.result = "no_oos";
          } else {
            loop_status_text(s, a.sink, fmt::format("Versuch {}: Vergleich mit den Funden", at.n));
            // Runs the winning inputs over the undivided markets, not the splits, to get the daily
            // returns compared with earlier finds.
            auto ret = candidate_daily_returns(*built, at.x, markets, cfg);
            if (!ret.ok()) {
              at.result = "crash";
              at.note = ret.error();
            } else if (auto sim = daily_return_correlation(s.found, *ret)) {
              const Attempt* f = attempt_at(s, sim->attempt);
              at.result = "similar";
              at.note = fmt::format("Tages-Korrelation {:.2f} zum Fund aus Versuch {}", sim->r, f ? f->n : sim->attempt + 1);
            } else {
              at.result = "pass";
              daily = std::move(*ret);
            }
          }
        }
      }
    }

    // Book the attempt.
    at.ms = ms_since(attempt_start);
    // Taken before the push, so i is the new attempt's position; Found and the family's best both
    // refer to it.
    const size_t i = s.attempts.size();
    s.attempts.push_back(at);
    if (at.result == "pass") s.found.push_back(Found{i, std::move(daily)});
    if (Family* f = family < s.families.size() ? &s.families[family] : nullptr) book_family(s, *f, at, i);
    // Only consecutive model failures count towards the limit.
    retries = 0;
    s.elapsed_ms = elapsed();
    // The state is stored before the sink hears "Saved", and a failed store ends the run.
    if (a.persist)
      if (Status st = a.persist(s); !st.ok()) return std::move(st).take_error();
    if (a.sink) a.sink(LoopEvent{LoopEvent::Kind::Saved, {}, 0, 0, &s});
  }
}

}  // namespace qb
