// Watches: 20 watches of one market evaluated on a fresh candle (each builds its candles, runs
// its indicators over 500 of them and checks its condition), and the time from a candle sent by
// a Binance stream on loopback to the shown notification of the watch it fires.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "live/binance_feed.h"
#include "live/notify.h"
#include "live/tests/fake_binance.h"
#include "live/watch.h"

namespace {

using Json = nlohmann::json;

qb::Bars wave_minutes(size_t n) {
  qb::Bars b;
  const int64_t t0 = 1709251200LL * 1'000'000;
  for (size_t i = 0; i < n; ++i) {
    const double p = 100 + 5 * std::sin(static_cast<double>(i) / 40.0) + 0.7 * std::sin(static_cast<double>(i) * 1.3);
    qb::push_bar(b, t0 + static_cast<int64_t>(i) * 60'000'000, p, p + 0.4, p - 0.4, p + 0.1, 10);
  }
  return b;
}

// Indicator conditions as a user writes them; `tf` sets the watch candles.
std::vector<qb::ActiveWatch> twenty_watches(const char* tf) {
  const char* inds[] = {R"([{"name":"RSI","p":[14]}])", R"([{"name":"EMA","p":[50]},{"name":"EMA","p":[200]}])",
                        R"([{"name":"BBANDS","p":[20,2,2]}])", R"([{"name":"MACD","p":[12,26,9]}])",
                        R"([{"name":"ATR","p":[14]}])"};
  const char* conds[] = {R"([{"a":"ind0","op":"above","b":70}])", R"([{"a":"ind0","op":"cross_up","b":"ind1"}])",
                         R"([{"a":"close","op":"cross_up","b":"ind0.0"}])", R"([{"a":"ind0.0","op":"cross_down","b":"ind0.1"}])",
                         R"([{"a":"ind0","op":"above","b":2}])"};
  std::vector<qb::ActiveWatch> out;
  for (int i = 0; i < 20; ++i) {
    Json d = {{"market", "binance/BTCUSDT"}, {"tf", tf}, {"once", false}};
    d["inds"] = Json::parse(inds[i % 5]);
    d["conds"] = Json::parse(conds[i % 5]);
    out.push_back(std::move(qb::parse_watch_def(d, i + 1)).value());
  }
  return out;
}

void eval_all(benchmark::State& state, const char* tf) {
  const qb::Bars buf = wave_minutes(40'000);
  auto watches = twenty_watches(tf);
  size_t fired = 0;
  for (auto _ : state) {
    qb::WatchCandleCache candles;  // as one fresh candle of a feed evaluates its market's watches
    for (auto& w : watches) {
      w.last_candle = 0;  // the same candle counts as new again
      fired += qb::evaluate_watch(w, buf, w.market, &candles).has_value();
    }
  }
  state.counters["fired"] = static_cast<double>(fired);
}

void BM_WatchEval(benchmark::State& state) { eval_all(state, "1m"); }
BENCHMARK(BM_WatchEval)->Unit(benchmark::kMicrosecond);

void BM_WatchEval_15m(benchmark::State& state) { eval_all(state, "15m"); }
BENCHMARK(BM_WatchEval_15m)->Unit(benchmark::kMicrosecond);

// Twenty watches on twenty different timeframes: every one aggregates its own candles.
void BM_WatchEval_MixedTf(benchmark::State& state) {
  const qb::Bars buf = wave_minutes(40'000);
  std::vector<qb::ActiveWatch> watches;
  for (int i = 0; i < 20; ++i) {
    auto w = twenty_watches(fmt::format("{}m", 5 + i).c_str());
    watches.push_back(std::move(w[static_cast<size_t>(i)]));
  }
  for (auto _ : state) {
    qb::WatchCandleCache candles;
    for (auto& w : watches) {
      w.last_candle = 0;
      benchmark::DoNotOptimize(qb::evaluate_watch(w, buf, w.market, &candles));
    }
  }
}
BENCHMARK(BM_WatchEval_MixedTf)->Unit(benchmark::kMicrosecond);

// One candle over the stream, through the feed, the evaluation and the notification. With no
// notification service on the session bus the notification fails fast and the time ends there.
void BM_CandleToNotification(benchmark::State& state) {
  qbtest::FakeBinance fake;
  const int64_t t0 = 1709251200LL * 1000;
  for (int i = 0; i < 600; ++i) fake.put({t0 + i * 60'000, 100, 101, 99, 100, 1});
  Json d = {{"market", "binance/BTCUSDT"},
            {"tf", "1m"},
            {"once", false},
            {"inds", Json::parse(R"([{"name":"RSI","p":[14]}])")},
            {"conds", Json::parse(R"([{"a":"close","op":"above","b":1000},{"a":"ind0","op":"above","b":-1}])")}};
  qb::ActiveWatch w = std::move(qb::parse_watch_def(d, 1)).value();
  qb::Bars buf;
  std::mutex m;
  std::condition_variable cv;
  int64_t shown_for = 0;
  std::atomic<bool> stop{false};
  std::thread feed([&] {
    (void)qb::run_binance_feed({fake.rest_base(), fake.ws_base()}, "BTCUSDT", t0 * 1000, stop, [&](qb::LiveMsg msg) {
      const qb::LiveBar* b = msg.as_bar();
      if (!b) return true;
      qb::push_bar(buf, b->time, b->open, b->high, b->low, b->close, b->volume);
      if (auto f = qb::evaluate_watch(w, buf, w.market)) {
        (void)qb::show_notification("Watch: " + f->name, f->text);
        std::lock_guard l(m);
        shown_for = b->time;
        cv.notify_all();
      }
      return true;
    });
  });
  fake.wait_connections(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int64_t ms = t0 + 599 * 60'000;
  std::vector<double> lat;
  for (auto _ : state) {
    ms += 60'000;
    const auto sent = std::chrono::steady_clock::now();
    fake.send(qbtest::kline_message({ms, 1500, 2100, 1400, 2000, 5}, true));
    std::unique_lock l(m);
    cv.wait(l, [&] { return shown_for == ms * 1000; });
    lat.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent).count());
  }
  stop = true;
  feed.join();
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    state.counters["p50_us"] = lat[lat.size() / 2];
    state.counters["p99_us"] = lat[lat.size() * 99 / 100];
  }
}
BENCHMARK(BM_CandleToNotification)->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
