// The optimize command with its progress channel, the trial matrix of the last optimisation, and
// the saved optimisations.
#include <chrono>
#include <cmath>
#include <cstring>

#include "app/dispatch.h"
#include "app/optimize.h"
#include "app/run_state.h"
#include "app/store/opt_store.h"
#include "common/parallel.h"
#include "engine/metrics.h"
#include "engine/report.h"
#include "optim/driver.h"
#include "records/json.h"
#include "records/records.h"
#include "runner/build_run.h"
#include "runner/opt.h"

namespace qb {

namespace {

constexpr uint64_t PROGRESS_EVERY_MS = 100;
constexpr size_t WF_EQUITY_POINTS = 2000;

Json num(double v) { return f64_to_value(v); }

Json nums(std::span<const double> v) {
  Json a = Json::array();
  for (double x : v) a.push_back(num(x));
  return a;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// The summary object of an optimisation; the keys sort themselves when written.
Json opt_summary_json(const OptSpec& spec, const std::vector<OptMarket>& markets, const OptSummary& s) {
  Json o = Json::object();
  Json params = Json::array();
  for (const ParamReq& p : spec.params)
    params.push_back({{"name", p.name}, {"lo", num(p.lo)}, {"hi", num(p.hi)}, {"step", num(p.step)}});
  o["params"] = std::move(params);
  Json criteria = Json::array();
  for (size_t i = 0; i < METRIC_COUNT; ++i) criteria.push_back(metric_name(uint8_t(i)));
  o["criteria"] = std::move(criteria);
  o["goals"] = spec.goals.size();
  o["method"] = opt_method_name(spec.method);
  Json cases = Json::array();
  for (const OptMarket& m : markets) cases.push_back(m.name);
  o["cases"] = std::move(cases);
  o["trials"] = s.trials.size();
  size_t full = 0;
  for (const TrialResult& t : s.trials) full += t.full ? 1 : 0;
  o["full"] = full;
  o["feasible"] = s.ranking.size();
  o["ranking"] = s.ranking;
  o["best"] = s.ranking.empty() ? Json(nullptr) : num(s.trials[s.ranking[0]].score());
  o["dsr"] = num(s.dsr);
  o["pbo"] = num(s.pbo);
  Json oos = Json::array();
  for (const OosResult& r : s.oos)
    oos.push_back({{"trial", r.trial}, {"score", num(r.score)}, {"drop", num(r.drop)}, {"v", nums(r.metrics)}});
  o["oos"] = std::move(oos);
  if (s.wf && !markets.empty()) {
    const Bars& b = *markets[0].bars;
    auto when = [&](uint64_t i) { return civil_from_micros(b.t[std::min<size_t>(i, b.size() - 1)]); };
    Json windows = Json::array();
    for (const WfWindowResult& w : s.wf->windows) {
      windows.push_back({{"isFrom", when(w.is_from)},
                         {"isTo", when(w.is_to - 1)},
                         {"oosFrom", when(w.oos_from)},
                         {"oosTo", when(w.oos_to - 1)},
                         {"trials", w.trials},
                         {"x", nums(w.values)},
                         {"isScore", num(w.is_score)},
                         {"oosScore", num(w.oos_score)},
                         {"isV", nums(w.is_metrics)},
                         {"oosV", nums(w.oos_metrics)}});
    }
    Json equity = {{"t", Json::array()}, {"y", Json::array()}};
    if (!s.wf->windows.empty()) {
      const size_t from = std::min<size_t>(s.wf->windows[0].oos_from, b.size());
      const size_t n = std::min(s.wf->equity.size(), b.size() - from);
      auto [t, y] = equity_points(std::span<const int64_t>(b.t).subspan(from, n),
                                  std::span<const double>(s.wf->equity).first(n), WF_EQUITY_POINTS);
      for (int64_t x : t) equity["t"].push_back(floor_div(x, 1'000'000));
      equity["y"] = nums(y);
    }
    o["wf"] = {{"windows", std::move(windows)},
               {"equity", std::move(equity)},
               {"wfe", num(s.wf->wfe)},
               {"drift", nums(s.wf->drift)}};
  } else {
    o["wf"] = nullptr;
  }
  Json ms = Json::array();
  for (const MarketResult& m : s.markets) ms.push_back({{"name", m.name}, {"score", num(m.score)}, {"v", nums(m.metrics)}});
  o["markets"] = std::move(ms);
  o["cancelled"] = s.cancelled;
  o["error"] = s.error ? Json(*s.error) : Json(nullptr);
  o["runs"] = s.runs;
  o["bars"] = s.bars;
  o["hash"] = hash_text(s.hash);
  return o;
}

// One row per trial: inputs, the 67 metrics, the goal scores, stability, full and peak flags.
std::vector<double> opt_matrix_values(const std::vector<TrialResult>& trials) {
  std::vector<double> out;
  for (const TrialResult& t : trials) {
    out.insert(out.end(), t.values.begin(), t.values.end());
    out.insert(out.end(), t.metrics.begin(), t.metrics.end());
    out.insert(out.end(), t.scores.begin(), t.scores.end());
    out.push_back(t.stability);
    out.push_back(t.full ? 1 : 0);
    const double s = t.score();
    out.push_back(std::isnan(s) ? 0 : t.stability >= s - std::fabs(s) / 2 ? 0 : 1);
  }
  return out;
}

std::vector<uint8_t> f64_bytes(const std::vector<double>& v) {
  std::vector<uint8_t> b(v.size() * 8);
  if (!v.empty()) std::memcpy(b.data(), v.data(), b.size());  // little-endian hosts only
  return b;
}

std::vector<double> f64_from_bytes(const std::vector<uint8_t>& b) {
  std::vector<double> v(b.size() / 8);
  if (!v.empty()) std::memcpy(v.data(), b.data(), v.size() * 8);
  return v;
}

namespace {

std::string market_key(const std::string& dataset, const std::string& tf) {
  return tf.empty() ? dataset : dataset + "@" + tf;
}

Result<Reply> run_optimize_command(App& app, const OptReq& req, const Channel& progress) {
  std::unique_lock<std::mutex> lock(app.opt->running, std::try_to_lock);
  if (!lock.owns_lock()) return err("Es läuft bereits eine Optimierung");
  app.opt->cancel.store(false);

  QB_TRY(built, build_run(*app.wasm_runtime, req.run));
  const CompiledStrategy& compiled = built.compiled;
  const SimConfig& cfg = built.cfg;
  const double compile_ms = std::chrono::duration<double, std::milli>(built.build_time).count();

  OptSpec spec;
  QB_TRY(space, search_space(req.params, req.run.inputs));
  spec.params = std::move(space.params);
  spec.fixed_inputs = std::move(space.fixed);
  QB_TRY(method, parse_opt_method(req.method));
  spec.method = method;
  for (const std::string& text : req.objectives) {
    QB_TRY(g, parse_objective(text));
    spec.goals.push_back(std::move(g));
  }
  for (const std::string& text : req.constraints) {
    QB_TRY(c, parse_constraint(text));
    spec.constraints.push_back(c);
  }
  QB_TRY(validation, parse_validation(req.validation));
  spec.validation = validation;
  spec.budget = req.budget;
  spec.seed = req.seed;
  spec.halving = req.halving;
  spec.require_all = req.require_all;

  const auto t0 = std::chrono::steady_clock::now();
  QB_TRY(base, load_run_bars(app, req.run));
  std::vector<LoadedBars> more;
  more.reserve(req.markets.size());
  for (const MarketReq& m : req.markets) {
    QB_TRY(loaded, load_bars(app.data_dir, m.dataset, m.tf, req.run.from, req.run.to, req.run.roll, req.run.props.magnifier));
    more.push_back(std::move(loaded));
  }
  const double load_ms = ms_since(t0);

  auto view = [](std::string key, const LoadedBars& l) {
    return OptMarket{std::move(key), &l.bars, l.day, l.base ? &*l.base : nullptr};
  };
  std::vector<OptMarket> markets{view(market_key(req.run.dataset, req.run.tf), base->loaded)};
  for (size_t i = 0; i < more.size(); ++i) markets.push_back(view(market_key(req.markets[i].dataset, req.markets[i].tf), more[i]));

  const OptStrategy strategy = opt_strategy(compiled);
  const auto opt_start = std::chrono::steady_clock::now();
  std::atomic<uint64_t> last_ms{0};
  const ProgressSink sink = [&](const OptProgress& p) {
    const auto since = std::chrono::steady_clock::now() - opt_start;
    const uint64_t now = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
    const uint64_t last = last_ms.load(std::memory_order_relaxed);
    if (now < last + PROGRESS_EVERY_MS) return;
    last_ms.store(now, std::memory_order_relaxed);
    const double secs = std::chrono::duration<double>(since).count();
    progress.send({{"done", p.done}, {"total", p.total}, {"best", num(p.best)}, {"rate", num(double(p.done) / secs)}});
  };
  QB_TRY(result, run_optimization(strategy, markets, cfg, spec, cpu_count(), app.opt->cancel, sink));
  const double opt_ms = ms_since(opt_start);

  Json summary = opt_summary_json(spec, markets, result);
  summary["timings"] = {{"compile", compile_ms}, {"load", load_ms}, {"opt", opt_ms}};
  const std::vector<double> matrix = opt_matrix_values(result.trials);

  if (!result.cancelled) {
    OptRowValues row;
    row.strategy = req.run.name;
    for (size_t i = 0; i < markets.size(); ++i) row.dataset += (i ? ", " : "") + markets[i].name;
    row.method = opt_method_name(spec.method);
    row.trials = int64_t(result.trials.size());
    row.best = summary["best"].is_number() ? summary["best"].get<double>() : std::nan("");
    row.hash = hash_text(result.hash);
    row.req = opt_req_to_json(req);
    row.summary = value_to_text(summary);
    row.matrix = f64_bytes(matrix);
    auto db = app.db.lock();
    QB_TRY(id, insert_opt_row(*db, row));
    summary["id"] = id;
  }
  summary["req"] = opt_req_to_value(req);
  app.opt->trial_matrix.with([&](std::vector<uint8_t>& m) { m = f64_bytes(matrix); });
  return Reply(std::move(summary));
}

Result<Reply> open_opt(App& app, int64_t id) {
  std::string req, summary;
  std::vector<uint8_t> matrix;
  {
    auto db = app.db.lock();
    QB_TRY(row, load_opt_row(*db, id));
    req = std::move(row.req);
    summary = std::move(row.summary);
    matrix = std::move(row.matrix);
  }
  auto parse = [id](const std::string& text) -> Result<Json> {
    try {
      return Json::parse(text);
    } catch (const Json::exception& e) {
      return err("Optimierung " + std::to_string(id) + ": " + e.what());
    }
  };
  QB_TRY(out, parse(summary));
  if (!out.is_object()) return err("Optimierung " + std::to_string(id) + ": kein Objekt");
  out["id"] = id;
  QB_TRY(r, parse(req));
  out["req"] = std::move(r);
  app.opt->trial_matrix.with([&](std::vector<uint8_t>& m) { m = std::move(matrix); });
  return Reply(std::move(out));
}

}  // namespace

void register_optimize_commands(Registry& r) {
  r.add("optimize", Arm::Task, [](App& app, Args& a) -> Result<Reply> {
    QB_TRY(req, a.record<OptReq>("req", [](const Json& v) { return opt_req_from_value(v); }));
    QB_TRY(progress, a.channel("progress"));
    return run_optimize_command(app, req, progress);
  });
  r.add("opt_matrix", Arm::Task, [](App& app, Args&) -> Result<Reply> {
    std::vector<uint8_t> bytes = app.opt->trial_matrix.with([](const std::vector<uint8_t>& m) { return m; });
    return Reply::raw(f64_from_bytes(bytes));
  });
  r.add("list_opts", Arm::Task, [](App& app, Args&) -> Result<Reply> {
    auto db = app.db.lock();
    QB_TRY(rows, list_opt_rows(*db));
    return Reply(std::move(rows));
  });
  r.add("open_opt", Arm::Task, [](App& app, Args& a) -> Result<Reply> {
    QB_TRY(id, a.i64("id"));
    return open_opt(app, id);
  });
  r.add("delete_opt", Arm::Task, [](App& app, Args& a) -> Result<Reply> {
    QB_TRY(id, a.i64("id"));
    auto db = app.db.lock();
    QB_CHECK(delete_opt_row(*db, id));
    return Reply(Json(nullptr));
  });
}

}  // namespace qb
