// Paper accounts and forward tests: the replay of an account with 1,000 journal rows over 30 days
// of one-minute candles on three markets, and a forward test's decision time from a candle's
// hand-over by the feed thread to the strategy's decision on it (p50 and p99 as counters).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "app/forward.h"
#include "app/live.h"
#include "app/paper.h"
#include "runner/build_strategy.h"
#include "runner/run.h"
#include "sdk/sdk_text.h"
#include "bench/cargo_home.h"

namespace {

namespace fs = std::filesystem;
// Measures two independent things on deterministic sine prices: rebuilding an account's state from
// its journal, and the delay between a bar's hand-over and the strategy's decision. The replay
// works on a temporary database and in-memory feeds prepared before timing. The latency benchmark
// runs the strategy on the benchmark thread while a feeder thread sends bars in lockstep with its
// decisions. Times are in microseconds, so this constant is one minute.
constexpr int64_t MIN_VALUE = 60'000'000;
constexpr size_t kDays = 30;
constexpr size_t kCandles = kDays * 1440;

// The tag keeps the two benchmarks' directories apart, the process id those of simultaneous runs.
fs::path bench_dir(const char* tag) {
  fs::path p = fs::temp_directory_path() / (std::string("qb-bench-") + tag + "-" + std::to_string(::getpid()));
  fs::create_directories(p);
  return p;
}

// Stays within 6 % of `base`, so 94 to 106 for a base of 100. Callers open candle i at price_at(i)
// and close it at price_at(i + 1), so neighbouring candles join without gaps.
double price_at(size_t i, double base) {
  const double x = static_cast<double>(i);
  return base * (1 + 0.05 * std::sin(x / 900.0) + 0.01 * std::sin(x / 37.0));
}

struct PaperWorld {
  fs::path dir = bench_dir("paper");
  std::unique_ptr<qb::App> app;
  int64_t account = 0;
  PaperWorld() {
    app = std::make_unique<qb::App>(std::move(qb::Db::open(dir / "app.sqlite")).value());
    // The start of the last completed minute: at 12:34:20 this gives 12:33:00, a candle that
    // closed at 12:34:00.
    const int64_t last = qb::floor_div(qb::unix_micros_now(), MIN_VALUE) * MIN_VALUE - MIN_VALUE;
    // Candle 43,199, the last of 43,200, then falls exactly on `last`.
    const int64_t first = last - static_cast<int64_t>(kCandles - 1) * MIN_VALUE;
    const char* markets[] = {"binance/AUSDT", "binance/BUSDT", "mt5/CCC"};
    const double bases[] = {100, 2500, 1.1};
    {
      auto db = app->db.lock();
      account = *qb::create_paper_account(*db, "Bench");
    }
    for (int m = 0; m < 3; ++m) {
      auto f = std::make_shared<qb::MarketFeed>();
      f->start = 0;
      for (size_t i = 0; i < kCandles; ++i) {
        const double o = price_at(i, bases[m]), c = price_at(i + 1, bases[m]);
        qb::push_bar(f->bars, first + static_cast<int64_t>(i) * MIN_VALUE, o, std::max(o, c) * 1.0005,
                     std::min(o, c) * 0.9995, c, 1);
      }
      app->live->market_feeds.with([&](auto& feeds) { feeds[markets[m]] = f; });
    }
    // 1,000 rows: entries with stop and target and closes, spread over the 30 days.
    for (int k = 0; k < 1000; ++k) {
      // Market and row kind cycle with different periods, 3 and 4, so within 12 rows each market
      // gets two longs, one short and one close.
      const int m = k % 3;
      // Multiplying before dividing spreads the rows evenly: k = 1 gives candle 43 and k = 999
      // gives candle 43,146, which leaves candles after the last row.
      const size_t i = static_cast<size_t>(k) * (kCandles - 10) / 1000;
      // The close of candle i. A long at 100 gets its stop at 97 and its target at 104; a short
      // has them mirrored, at 103 and 96.
      const double px = price_at(i + 1, bases[m]);
      qb::Order o;
      if (k % 4 == 3) {
        o.action = 5;
      } else {
        const bool is_long = k % 2 == 0;
        o.action = is_long ? 1 : 2;
        o.sl = px * (is_long ? 0.97 : 1.03);
        o.tp = px * (is_long ? 1.04 : 0.96);
      }
      // Keeps the position value near 1,000 in each market, for example 0.4 units at a base of
      // 2,500.
      const double qty = 1000 / bases[m];
      (void)qb::insert_journal_entry(*app, account, markets[m], first + static_cast<int64_t>(i) * MIN_VALUE, o,
                                     o.action == 5 ? 0 : qty, 1, "bench");
    }
  }
  ~PaperWorld() {
    // The app holds the database inside `dir`, so it must be gone before the directory is removed.
    app.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_PaperReplay(benchmark::State& state) {
  // Built outside the loop, so neither the candles nor the journal inserts count towards the
  // replay time.
  PaperWorld w;
  for (auto _ : state) {
    auto s = qb::compute_paper_state(*w.app, w.account, qb::PAPER_CAPITAL);
    if (!s.ok()) {
      state.SkipWithError(s.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(s->equity);
  }
}
BENCHMARK(BM_PaperReplay)->Unit(benchmark::kMillisecond);

// One candle at a time, as a live feed delivers them: the feed thread hands a bar over and waits
// until the strategy has decided on it before the next one closes.
void BM_ForwardDecisionLatency(benchmark::State& state) {
  fs::path dir = bench_dir("forward");
  qbbench::default_cargo_home(dir);
  auto rt = qb::new_wasm_runtime(dir / "cache", 4);
  if (!rt.ok()) {
    state.SkipWithError(rt.error().c_str());
    return;
  }
  auto compiled = qb::build_strategy(*rt, qb::strategy_templates()[0].source, "ema_cross.rs");
  if (!compiled.ok()) {
    state.SkipWithError(compiled.error().c_str());
    return;
  }
  const size_t warm = 500, live = 2000;
  std::vector<double> all;
  for (auto _ : state) {
    auto buf = std::make_shared<qb::ForwardBarBuffer>(warm + live + 2);
    auto bar = [](size_t i) {
      const double o = price_at(i, 100), c = price_at(i + 1, 100);
      return qb::LiveBar{1'700'000'000'000'000 + static_cast<int64_t>(i) * MIN_VALUE, o, std::max(o, c) + 0.1,
                         std::min(o, c) - 0.1, c, 1};
    };
    // These bars are in the buffer before the run starts; only the 2,000 after them go through the
    // channel.
    for (size_t i = 0; i < warm; ++i) buf->append(bar(i), static_cast<uint32_t>(i / 1440));
    auto ch = qb::make_forward_channel();
    std::mutex m;
    std::condition_variable cv;
    size_t decided = 0;
    qb::ForwardDecisions decisions{MIN_VALUE, 0, {}, nullptr};
    qb::LiveInput in;
    in.receiver = ch.receiver;
    in.bar_buffer = buf;
    in.decision_hook = [&](const qb::Sim& sim, const double* frame, size_t len, qb::LiveClock::duration sent,
                           qb::LiveClock::duration) {
      // Recorded before the count rises, so the feeder cannot send the next bar until this
      // decision has been stored, unless its wait times out.
      decisions.on_decision(sim, frame, len, sent);
      std::lock_guard l(m);
      ++decided;
      cv.notify_all();
    };
    std::thread feeder([&, sender = ch.sender]() mutable {
      for (size_t i = warm; i < warm + live; ++i) {
        qb::push_forward_bar(sender, bar(i), static_cast<uint32_t>(i / 1440));
        std::unique_lock l(m);
        // Bar 500 waits for the first decision and bar 2,499 for the 2,000th. The timeout lets the
        // feeder move on rather than block forever when a decision does not come.
        cv.wait_for(l, std::chrono::seconds(5), [&] { return decided >= i - warm + 1; });
      }
      sender.close();
    });
    // The feeder has its own copy of the sender and closes it after its last bar.
    ch.sender.close();
    auto r = qb::run_compiled(*compiled, buf->columns(), qb::SimConfig{}, {}, true, nullptr, std::move(in));
    // Must come before the error return: destroying a joinable thread terminates the process, and
    // the feeder refers to locals of this iteration.
    feeder.join();
    if (!r.ok()) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    // Pools the samples of all iterations, so the percentiles below are taken over the whole set
    // rather than averaged per iteration.
    all.insert(all.end(), decisions.us.begin(), decisions.us.end());
  }
  state.counters["p50_us"] = qb::decision_percentile(all, 0.5).get<double>();
  state.counters["p99_us"] = qb::decision_percentile(all, 0.99).get<double>();
  state.counters["decisions"] = static_cast<double>(all.size());
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_ForwardDecisionLatency)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
