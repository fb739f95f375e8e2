// The loop commands, the loop's row, its runner thread and the `loop` event.
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "common/message.h"
#include "common/os_error.h"
#include "common/parallel.h"
#include "common/stack_thread.h"
#include "ai/loop/loops.h"
#include "app/dispatch.h"
#include "app/chat.h"
#include "app/loops.h"
#include "app/run_state.h"
#include "app/store/loop_store.h"
#include "data/load.h"
#include "records/records.h"

namespace qb {

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t SWEEP_EVENT_MS = 200;
constexpr double MAX_LOOP_MINUTES = 1440;

std::mutex settings_source_lock;
LoopSettingsSource settings_source;

struct EventContext {
  App* app = nullptr;
  int64_t id = 0;
  Clock::time_point started;
  uint64_t last_sweep_ms = 0;
};

void emit_loop_event(EventContext& ctx, const LoopEvent& e) {
  Json payload;
  switch (e.kind) {
    case LoopEvent::Kind::Step:
      payload = {{"type", "step"}, {"id", ctx.id}, {"text", e.text}};
      break;
    case LoopEvent::Kind::Sweep: {
      const auto ms = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ctx.started).count());
      if (ms < ctx.last_sweep_ms + SWEEP_EVENT_MS) return;
      ctx.last_sweep_ms = ms;
      payload = {{"type", "sweep"}, {"id", ctx.id}, {"done", e.done}, {"total", e.total}};
      break;
    }
    case LoopEvent::Kind::Saved:
      payload = {{"type", "saved"}, {"id", ctx.id}, {"state", loop_state_to_value(*e.state)}};
      break;
  }
  try {
    ctx.app->emit("loop", payload);
  } catch (...) {
    // A page that cannot be reached must not end the loop.
  }
}

Status persist_loop_state(App& app, int64_t id, const State& s) {
  auto db = app.db.lock();
  QB_TRY(saved, save_loop_row(*db, id, s));
  (void)saved;
  return ok_status();
}

Result<std::vector<LoopMarketBars>> load_loop_markets(App& app, const Plan& plan) {
  std::vector<LoopMarketBars> out;
  for (const Market& m : plan.markets) {
    QB_TRY(loaded, load_bars(app.data_dir, m.dataset, m.tf, plan.from, plan.to, plan.roll, false));
    out.push_back({market_label(m), std::move(loaded.bars), std::move(loaded.day)});
  }
  return out;
}

void loop_runner_thread(App* app, int64_t id, State s) {
  EventContext ctx{app, id, Clock::now(), 0};
  auto fail_before_run = [&](std::string text) {
    s.status = "failed";
    s.error = std::move(text);
    {
      auto db = app->db.lock();
      (void)save_loop_row(*db, id, s);
    }
    emit_loop_event(ctx, LoopEvent{LoopEvent::Kind::Saved, {}, 0, 0, &s});
  };
  auto run = [&] {
    auto settings = loop_client_settings(*app);
    if (!settings.ok()) return fail_before_run(settings.error());
    auto markets = guard_internal([&] { return load_loop_markets(*app, s.plan); });
    if (!markets.ok()) return fail_before_run(markets.error());
    ctx.started = Clock::now();
    LoopRunArgs args;
    args.settings = *settings;
    args.runtime = app->wasm_runtime.get();
    args.workers = cpu_count();
    args.stop = &app->loops->stop;
    args.persist = [app, id](const State& st) { return persist_loop_state(*app, id, st); };
    args.sink = [&ctx](const LoopEvent& e) { emit_loop_event(ctx, e); };
    args.base_elapsed_ms = s.elapsed_ms;
    args.started = Clock::now();
    s.status = "running";
    s.error.clear();
    auto end = guard_internal([&] { return run_search_loop(s, *markets, args); });
    s.elapsed_ms = args.base_elapsed_ms +
                  uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - args.started).count());
    s.step.clear();
    if (end.ok()) {
      s.status = *end;
    } else {
      s.status = "failed";
      s.error = end.error();
    }
    if (Status st = persist_loop_state(*app, id, s); !st.ok()) {
      s.status = "failed";
      s.error = fmt::format("Speichern: {}", st.error());
    }
    emit_loop_event(ctx, LoopEvent{LoopEvent::Kind::Saved, {}, 0, 0, &s});
  };
  run();
  app->loops->running.with([](std::optional<int64_t>& r) { r.reset(); });
  try {
    app->emit("loop", Json{{"type", "end"}, {"id", id}});
  } catch (...) {
  }
}

// The slot is filled and the thread started under the held lock; a thread that cannot start
// leaves the slot empty.
Status spawn_loop_thread(App& app, std::optional<int64_t>& slot, int64_t id, State s) {
  slot = id;
  try {
    StackThread(env_thread_stack(), [app = &app, id, s = std::move(s)]() mutable { loop_runner_thread(app, id, std::move(s)); }).detach();
  } catch (const std::system_error& e) {
    slot.reset();
    return err(msg_thread_start("Loop-Thread", e));
  } catch (const std::exception& e) {
    slot.reset();
    return err(fmt::format("Loop-Thread: {}", e.what()));
  }
  return ok_status();
}

Result<Json> loop_open(App& app, int64_t id, uint64_t attempt, uint64_t market) {
  QB_TRY(s, load_loop_state(app, id));
  const Attempt* a = attempt_at(s, attempt);
  if (!a) return err("kein solcher Versuch");
  const Market* m = market_at(s.plan, market);
  if (!m) return err("kein solcher Markt");
  if (a->src.empty()) return err("Versuch ohne Quelltext");
  RunReq req;
  req.name = a->name.empty() ? "loop.rs" : a->name;
  req.src = a->src;
  req.dataset = m->dataset;
  req.tf = m->tf;
  req.from = s.plan.from;
  req.to = s.plan.to;
  req.roll = s.plan.roll;
  req.inputs = a->x;
  req.props = plan_props(s.plan);
  return run_req_to_value(req);
}

}  // namespace

void set_loop_settings_source(LoopSettingsSource source) {
  std::lock_guard l(settings_source_lock);
  settings_source = std::move(source);
}

Result<AiSettings> loop_client_settings(App& app) {
  LoopSettingsSource source;
  {
    std::lock_guard l(settings_source_lock);
    source = settings_source;
  }
  if (!source) return ai_client_settings(app);
  return source(app);
}

State new_loop_state(const Plan& plan) {
  State s;
  s.plan = plan;
  s.status = "stopped";
  s.best = -1;
  return s;
}

Result<State> load_loop_state(App& app, int64_t id) {
  std::string text;
  {
    auto db = app.db.lock();
    auto t = load_loop_row(*db, id);
    if (!t.ok()) return err(fmt::format("Loop {}: {}", id, t.error()));
    text = std::move(*t);
  }
  auto s = loop_state_from_json(text);
  if (!s.ok()) return err(fmt::format("Loop {}: {}", id, s.error()));
  if (s->status == "running") {
    const auto running = app.loops->running.with([](std::optional<int64_t>& r) { return r; });
    if (running != id) s->status = "stopped";
  }
  return s;
}

Result<int64_t> loop_start(App& app, const Plan& plan) {
  QB_TRY(checked, check_plan(plan));
  (void)checked;
  QB_TRY(settings, loop_client_settings(app));
  (void)settings;
  auto slot = app.loops->running.lock();
  if (slot->has_value()) return err("Es läuft bereits ein Loop");
  app.loops->stop.store(false);
  State s = new_loop_state(plan);
  s.status = "running";
  int64_t id = 0;
  {
    auto db = app.db.lock();
    QB_TRY(new_id, save_loop_row(*db, std::nullopt, s));
    id = new_id;
  }
  QB_TRY(spawned, spawn_loop_thread(app, *slot, id, std::move(s)));
  (void)spawned;
  return id;
}

Status loop_resume(App& app, int64_t id, double extra) {
  QB_TRY(s, load_loop_state(app, id));
  QB_TRY(settings, loop_client_settings(app));
  (void)settings;
  auto slot = app.loops->running.lock();
  if (slot->has_value()) return err("Es läuft bereits ein Loop");
  app.loops->stop.store(false);
  if (extra > 0) s.plan.minutes = std::min(MAX_LOOP_MINUTES, extra + double(s.elapsed_ms) / 60000.0);
  s.stale = 0;
  s.status = "running";
  {
    auto db = app.db.lock();
    QB_TRY(saved, save_loop_row(*db, id, s));
    (void)saved;
  }
  return spawn_loop_thread(app, *slot, id, std::move(s));
}

// The slot stays locked across the delete, so a resume cannot start the loop in between.
Status loop_delete(App& app, int64_t id) {
  auto slot = app.loops->running.lock();
  if (*slot == id) return err("Loop läuft noch: erst stoppen");
  auto db = app.db.lock();
  return delete_loop_row(*db, id);
}

void register_loop_commands(Registry& r) {
  r.add("loop_start", Arm::Task, [](App& app, Args& a) -> Result<Reply> {
    QB_TRY(plan, a.record<Plan>("plan", [](const Json& v) { return plan_from_json(v); }));
    return guard_internal([&]() -> Result<Reply> {
      QB_TRY(id, loop_start(app, plan));
      return Reply(Json(id));
    });
  });
  r.add("loop_resume", Arm::Task, [](App& app, Args& a) -> Result<Reply> {
    QB_TRY(id, a.i64("id"));
    QB_TRY(extra, a.num("extra"));
    return guard_internal([&]() -> Result<Reply> {
      QB_TRY(done, loop_resume(app, id, extra));
      (void)done;
      return Reply(Json(nullptr));
    });
  });
  r.add("loop_get", Arm::Task, [](App& app, Args& a) -> Result<Reply> {
    QB_TRY(id, a.i64("id"));
    return guard_internal([&]() -> Result<Reply> {
      QB_TRY(s, load_loop_state(app, id));
      return Reply(loop_state_to_value(s));
    });
  });
  r.add("loop_list", Arm::Task, [](App& app, Args&) -> Result<Reply> {
    return guard_internal([&]() -> Result<Reply> {
      const auto running = app.loops->running.with([](std::optional<int64_t>& s) { return s; });
      Json rows;
      {
        auto db = app.db.lock();
        QB_TRY(list, list_loop_rows(*db));
        rows = std::move(list);
      }
      for (Json& row : rows)
        if (row.value("status", "") == "running" && (!running || row.value("id", int64_t(-1)) != *running))
          row["status"] = "stopped";
      return Reply(std::move(rows));
    });
  });
  r.add("loop_open", Arm::Task, [](App& app, Args& a) -> Result<Reply> {
    QB_TRY(id, a.i64("id"));
    QB_TRY(attempt, a.i64("attempt"));
    QB_TRY(market, a.i64("market"));
    return guard_internal([&]() -> Result<Reply> {
      // A negative index is as far outside the lists as one past their end.
      QB_TRY(req, loop_open(app, id, attempt < 0 ? UINT64_MAX : uint64_t(attempt), market < 0 ? UINT64_MAX : uint64_t(market)));
      return Reply(std::move(req));
    });
  });
  r.add("loop_delete", Arm::Task, [](App& app, Args& a) -> Result<Reply> {
    QB_TRY(id, a.i64("id"));
    return guard_internal([&]() -> Result<Reply> {
      QB_TRY(done, loop_delete(app, id));
      (void)done;
      return Reply(Json(nullptr));
    });
  });
}

}  // namespace qb
