#include "app/forward.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "app/live.h"
#include "app/run_state.h"
#include "app/store/forward_store.h"
#include "common/json_write.h"
#include "common/stack_thread.h"
#include "common/text.h"
#include "data/calendar.h"
#include "engine/metrics.h"
#include "engine/sim_config.h"
#include "live/feed.h"
#include "records/records.h"
#include "runner/build_run.h"
#include "runner/run.h"

namespace qb {

namespace {

using Json = nlohmann::json;

Json num_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

int64_t unix_micros_clamped() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

std::string timeframe_text(const RunReq& req) {
  std::string_view tf = trim_unicode(req.tf);
  if (!tf.empty()) return std::string(tf);
  const size_t slash = req.dataset.rfind('/');
  return slash == std::string::npos ? req.dataset : req.dataset.substr(slash + 1);
}

// The stored `tf` column: the request's text untrimmed, else the dataset's last segment.
std::string stored_timeframe(const RunReq& req) {
  if (!req.tf.empty()) return req.tf;
  const size_t slash = req.dataset.rfind('/');
  return slash == std::string::npos ? req.dataset : req.dataset.substr(slash + 1);
}

int64_t state_i64(const Json& state, const char* key) {
  auto it = state.find(key);
  if (it == state.end()) return 0;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(u);
  }
  return 0;
}

bool same_trade(const Trade& a, const Trade& b) {
  // Compared as numbers, so a NaN in either makes the pair unequal.
  return a.quantity == b.quantity && a.entry_price == b.entry_price && a.exit_price == b.exit_price &&
         a.pnl == b.pnl && a.commission == b.commission && a.mae == b.mae && a.mfe == b.mfe &&
         a.entry_bar == b.entry_bar && a.exit_bar == b.exit_bar && a.entry_day == b.entry_day &&
         a.exit_day == b.exit_day && a.is_long == b.is_long;
}

bool same_trades(const std::vector<Trade>& a, const std::vector<Trade>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!same_trade(a[i], b[i])) return false;
  return true;
}

// The outcome of the feed thread, read after it was joined.
struct FeedThreadOutcome {
  bool crashed = false;
  Status result = ok_status();
};

}  // namespace

Result<int64_t> check_forward_timeframe(const RunReq& req) {
  const std::string text = timeframe_text(req);
  QB_TRY(tf, parse_timeframe(text));
  if (tf < MICROS_PER_MINUTE || tf % MICROS_PER_MINUTE != 0)
    return err(fmt::format("Forward-Test: Timeframe ab 1m in ganzen Minuten, nicht `{}`", text));
  return tf;
}

// The receiver outlives the feed thread (the run joins the thread first), so a hand-over always
// reaches it.
bool ForwardCandleMerge::hand_over() {
  const LiveBar b = *open_;
  open_.reset();
  const int64_t t = b.time;
  const auto day = assign_trading_days(std::span<const int64_t>(&t, 1), new_york_);
  push_forward_bar(sender_, b, static_cast<uint32_t>(day.empty() ? 0 : day[0]));
  return true;
}

bool ForwardCandleMerge::on_message(LiveMsg msg) {
  if (const std::string* text = msg.as_text()) return sink_(Json{{"text", *text}, {"type", "status"}});
  const LiveBar& c = *msg.as_bar();
  const int64_t bucket = floor_div(c.time, tf_) * tf_;
  bool alive = true;
  if (open_ && open_->time != bucket) {
    alive = hand_over();
    open_ = LiveBar{bucket, c.open, c.high, c.low, c.close, c.volume};
  } else if (open_) {
    auto larger = [](double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); };
    auto smaller = [](double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); };
    open_->high = larger(open_->high, c.high);
    open_->low = smaller(open_->low, c.low);
    open_->close = c.close;
    open_->volume += c.volume;
  } else {
    open_ = LiveBar{bucket, c.open, c.high, c.low, c.close, c.volume};
  }
  if (c.time + MICROS_PER_MINUTE >= bucket + tf_) alive = hand_over() && alive;
  return alive;
}

void ForwardDecisions::on_decision(const Sim& sim, const double* frame, size_t frame_len,
                                   LiveClock::duration since_sent) {
  if (sim.current() == 0 || frame_len < 9) return;
  const int64_t t = sim.bars().t[sim.current() - 1];
  if (t + tf < trade_from) return;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_sent).count();
  const double elapsed_us = static_cast<double>(ns / 1'000'000'000) * 1e6 + static_cast<double>(ns % 1'000'000'000) / 1e3;
  us.push_back(elapsed_us);
  if (sink)
    (void)sink(Json{{"avg", num_or_null(frame[F_AVG])},
                    {"c", num_or_null(frame[F_C])},
                    {"eq", num_or_null(frame[F_EQ])},
                    {"pos", num_or_null(frame[F_POS])},
                    {"t", t / MICROS_PER_SECOND},
                    {"type", "bar"},
                    {"us", num_or_null(elapsed_us)}});
}

Json decision_percentile(std::vector<double> v, double q) {
  if (v.empty()) return nullptr;
  std::sort(v.begin(), v.end(), [](double a, double b) {
    // The total order of floats: NaNs last, so the finite decisions keep their ranks.
    if (std::isnan(a) || std::isnan(b)) return !std::isnan(a) && std::isnan(b);
    return a < b;
  });
  const size_t i = static_cast<size_t>(std::floor(static_cast<double>(v.size() - 1) * q));
  return num_or_null(v[i]);
}

Result<Json> run_forward_test(App& app, int64_t id, const Json& state, const std::shared_ptr<std::atomic<bool>>& stop,
                              const ForwardSink& sink) {
  QB_TRY(req, run_req_from_value(state.contains("req") ? state["req"] : Json(nullptr)));
  std::string market;
  if (auto it = state.find("market"); it != state.end() && it->is_string()) market = it->get<std::string>();
  const int64_t from = state_i64(state, "from");
  const int64_t trade_from = state_i64(state, "tradeFrom");
  QB_TRY(tf, check_forward_timeframe(req));
  bool new_york = false;
  if (req.roll == "ny")
    new_york = true;
  else if (!req.roll.empty() && req.roll != "utc")
    return err(fmt::format("Tageswechsel `{}`: utc oder ny", req.roll));
  if (!app.wasm_runtime) throw std::runtime_error("keine WebAssembly-Laufzeit");
  QB_TRY(built, build_run(*app.wasm_runtime, req));
  const CompiledStrategy& compiled = built.compiled;
  SimConfig& cfg = built.cfg;
  cfg.trade_from = trade_from;

  (void)sink(Json{{"from", from / MICROS_PER_SECOND},
                  {"id", id},
                  {"market", market},
                  {"tradeFrom", trade_from / MICROS_PER_SECOND},
                  {"type", "start"}});

  ForwardChannel ch = make_forward_channel();
  FeedThreadOutcome feed_out;
  std::thread feed = start_thread<std::thread>("Marktdaten-Thread des Forward-Tests", [&app, market, from, stop, tf, new_york, sink, sender = ch.sender, &feed_out]() mutable {
    ForwardCandleMerge merge(tf, new_york, std::move(sender), sink);
    try {
      feed_out.result = run_market_feed(app.live->mt5_hub, market, from, *stop,
                                        [&](LiveMsg m) { return merge.on_message(std::move(m)); });
    } catch (...) {
      feed_out.crashed = true;
    }
    merge.close();
  });
  ch.sender.close();
  auto join_feed = [&] {
    stop->store(true);
    if (feed.joinable()) feed.join();
  };

  std::optional<ForwardBar> first;
  try {
    first = ch.receiver.recv();
  } catch (...) {
    join_feed();
    throw;
  }
  if (!first) {
    join_feed();
    if (feed_out.crashed) return err("Feed abgestürzt");
    if (feed_out.result) return err("Gestoppt, bevor Kurse kamen");
    return std::move(feed_out.result).take_error();
  }

  const int64_t now = unix_micros_clamped();
  const size_t capacity = static_cast<size_t>(std::max<int64_t>(0, (now - from) / tf)) +
                          static_cast<size_t>(FORWARD_BUFFER_SPAN_US / tf) + 2;
  auto buffer = std::make_shared<ForwardBarBuffer>(capacity);
  buffer->append(first->bar, first->day);

  ForwardDecisions decisions{tf, trade_from, {}, sink};
  LiveInput live;
  live.receiver = ch.receiver;
  live.bar_buffer = buffer;
  live.decision_hook = [&decisions](const Sim& sim, const double* frame, size_t len, LiveClock::duration since_sent,
                                    LiveClock::duration) { decisions.on_decision(sim, frame, len, since_sent); };
  Result<SimResult> live_run = err("");
  try {
    live_run = run_compiled(compiled, buffer->columns(), cfg, req.inputs, true, nullptr, std::move(live));
  } catch (...) {
    join_feed();
    throw;
  }
  join_feed();
  if (feed_out.crashed) return err("Feed abgestürzt");
  if (!live_run) return std::move(live_run).take_error();
  Json feed_error = feed_out.result ? Json(nullptr) : Json(feed_out.result.error());

  const BarView cols = buffer->columns();
  auto entry = std::make_shared<BarCacheEntry>();
  entry->dataset = "forward";
  entry->tf = std::to_string(id);
  entry->roll = req.roll;
  entry->loaded.bars = bars_with_capacity(cols.n);
  entry->loaded.day.reserve(cols.n);
  for (size_t i = 0; i < cols.n; ++i) {
    push_bar(entry->loaded.bars, cols.t[i], cols.o[i], cols.h[i], cols.l[i], cols.c[i], cols.v[i]);
    entry->loaded.day.push_back(static_cast<DayId>(cols.day[i]));
  }
  const int64_t last = cols.n ? cols.t[cols.n - 1] / MICROS_PER_SECOND : 0;
  QB_TRY(report, backtest_and_report(app, req, entry, trade_from));
  QB_TRY(run, current_run(app));

  Json fwd = Json::object();
  fwd["btTrades"] = run->result.trades.size();
  fwd["error"] = feed_error;
  fwd["id"] = id;
  fwd["last"] = last;
  fwd["liveTrades"] = live_run->trades.size();
  fwd["net"] = num_or_null(run->result.metrics[metric_index("Net Profit")]);
  fwd["p50"] = decision_percentile(decisions.us, 0.5);
  fwd["p99"] = decision_percentile(decisions.us, 0.99);
  fwd["same"] = same_trades(live_run->trades, run->result.trades);
  report["forward"] = std::move(fwd);
  return report;
}

Result<Json> start_forward_test(App& app, const std::optional<RunReq>& req, const std::string& market, int64_t warmup,
                                std::optional<int64_t> resume, const ForwardSink& sink) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    auto ctl = app.forward->control.lock();
    if (*ctl && !(*ctl)->load()) return err("Es läuft schon ein Forward-Test");
    *ctl = stop;
  }
  struct SetOnExit {
    std::atomic<bool>& f;
    ~SetOnExit() { f.store(true); }
  } set_on_exit{*stop};

  try {
    Json state;
    int64_t id = 0;
    if (resume) {
      id = *resume;
      std::string text;
      {
        auto db = app.db.lock();
        QB_TRY(t, load_forward_state(*db, id));
        text = std::move(t);
      }
      try {
        state = Json::parse(text);
      } catch (const std::exception& e) {
        return err(e.what());
      }
    } else {
      if (!req) return err("Forward-Test: keine Strategie");
      QB_TRY(tf, check_forward_timeframe(*req));
      const int64_t now = unix_micros_clamped();
      const int64_t w = std::clamp<int64_t>(warmup, 1, FORWARD_WARMUP_MAX);
      const int64_t n = now / tf;
      QB_TRY(normal, parse_live_market(market));
      state = Json::object();
      state["from"] = (n - w) * tf;
      state["market"] = normal;
      state["req"] = run_req_to_value(*req);
      state["tradeFrom"] = (n + 1) * tf;
      state["warmup"] = w;
      ForwardRowValues row{req->name, normal, stored_timeframe(*req), now / MICROS_PER_SECOND, value_to_text(state)};
      auto db = app.db.lock();
      QB_TRY(new_id, insert_forward_row(*db, row));
      id = new_id;
    }

    Result<Json> result = run_forward_test(app, id, state, stop, sink);
    if (!state.is_object()) state = Json::object();
    if (!result) {
      state["status"] = result.error();
    } else {
      const Json& fwd = (*result)["forward"];
      state["status"] = fwd.contains("error") && fwd["error"].is_string() ? fwd["error"] : Json("gestoppt");
      for (const char* k : {"liveTrades", "same", "p50", "p99", "net", "last"})
        state[k] = fwd.contains(k) ? fwd[k] : Json(nullptr);
    }
    {
      const std::string text = value_to_text(state);
      auto db = app.db.lock();
      (void)update_forward_state(*db, id, unix_seconds_now(), text);
    }
    return result;
  } catch (const std::exception& e) {
    return err(fmt::format("Interner Fehler: {}", e.what()));
  } catch (...) {
    return err("Interner Fehler: ");
  }
}

}  // namespace qb
