// The prop-firm challenge check: one attempt over a resampled history, and the whole check of a
// year of daily records against the shipped catalogue (every size, every scale, 2,000 histories);
// loading a user catalogue of many firms.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "prop/check.h"
#include "prop/tests/prop_fixture.h"

namespace {

qb::PropRunFacts year_run() {
  qb::PropRunFacts f;
  f.days = qb::prop_days_from_run(qb::prop_fixture_records(11, 120));
  f.hash = 0x5eed;
  f.sizing = "pct";
  f.capital = 100000;
  return f;
}

std::vector<qb::Challenge> catalogue_challenges(const qb::PropCatalog& cat) {
  std::vector<qb::Challenge> out;
  qb::CatalogChallenges it(cat);
  while (auto c = it.next()) out.push_back(std::move(*c));
  return out;
}

void BM_ChallengeAttempt(benchmark::State& state) {
  const qb::PropRunFacts run = year_run();
  const auto hist = qb::random_start_days(run.days.size(), 64, 1);
  qb::Program p;
  p.name = "2-Step";
  p.accounts = {100000};
  p.phases = {qb::PhaseSpec{10.0, {}, 4, 0}, qb::PhaseSpec{5.0, {}, 4, 0}};
  p.daily_loss_pct = 5;
  p.max_dd_pct = 10;
  p.dd = qb::DrawdownMode::trail_eod;
  // A generous floor so that attempts run their whole 243 days.
  p.max_dd_pct = 90;
  p.daily_loss_pct = 90;
  p.phases[0].target_pct = 90;
  const qb::ChallengeRules r = qb::resolve_program_rules(p, 0);
  size_t h = 0, days = 0;
  for (auto _ : state) {
    std::span<const uint32_t> order(hist.data() + (h % 64) * qb::PROP_BOOTSTRAP_DAYS, qb::PROP_BOOTSTRAP_DAYS);
    auto o = qb::simulate_challenge(run.days, order, r, 1.0, false);
    benchmark::DoNotOptimize(o);
    days += o.days;
    ++h;
  }
  state.counters["days"] = benchmark::Counter(double(days) / double(h));
}
BENCHMARK(BM_ChallengeAttempt);

// The whole check of the year on all processors.
void check_loop(benchmark::State& state, const qb::PropCatalog& cat) {
  const qb::PropRunFacts run = year_run();
  const auto list = catalogue_challenges(cat);
  size_t groups = 0;
  for (auto _ : state) {
    qb::Json reply = qb::prop_check_reply(run, list);
    groups = reply["groups"].get<size_t>();
    benchmark::DoNotOptimize(reply);
  }
  state.counters["challenges"] = double(list.size());
  state.counters["groups"] = double(groups);
  state.counters["threads"] = double(std::thread::hardware_concurrency());
}

void BM_PropCheck(benchmark::State& state) { check_loop(state, qb::shipped_prop_catalog()); }
BENCHMARK(BM_PropCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same check with 78 distinct programs of 4 sizes each, the size of a fully filled catalogue.
void BM_PropCheckFullCatalogue(benchmark::State& state) {
  qb::PropCatalog cat;
  cat.firm.push_back(qb::Firm{"Bench", "https://bench.example", {qb::AssetClass::futures}, "", {}});
  for (int i = 0; i < 78; ++i) {
    qb::Program p;
    p.name = "P" + std::to_string(i);
    p.accounts = {25000, 50000, 100000, 150000};
    p.phases = {qb::PhaseSpec{std::nullopt, qb::Amount{std::vector<double>{1500.0 + i, 3000, 6000, 9000}}, 0, 0}};
    p.max_dd = qb::Amount{std::vector<double>{1000.0 + i, 2000, 3000, 4000}};
    p.dd = qb::DrawdownMode(i % 3);
    cat.firm[0].program.push_back(p);
  }
  check_loop(state, cat);
}
BENCHMARK(BM_PropCheckFullCatalogue)->Unit(benchmark::kMillisecond)->UseRealTime();

// prop_catalog.toml with this many firms, loaded as every prop command loads it. The time per firm
// stays flat from 10,000 to 100,000 firms when the load is linear.
void BM_LoadManyFirms(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  qb::PropCatalog cat;
  cat.stand = "2026-12-13";
  for (size_t i = 0; i < n; ++i)
    cat.firm.push_back(qb::Firm{"Firma " + std::to_string(i), "https://f.example", {qb::AssetClass::futures}, "", {}});
  char dir_template[] = "/tmp/qb-bm-prop-XXXXXX";
  const std::filesystem::path dir = mkdtemp(dir_template);
  {
    std::ofstream(dir / qb::PROP_CATALOG_FILE, std::ios::binary) << qb::prop_catalog_to_toml(cat);
  }
  size_t firms = 0;
  for (auto _ : state) {
    qb::LoadedCatalog got = qb::load_prop_catalog(dir);
    if (got.warning) {
      state.SkipWithError(got.warning->c_str());
      break;
    }
    firms = got.catalog.firm.size();
    benchmark::DoNotOptimize(got);
  }
  std::filesystem::remove_all(dir);
  state.counters["firms"] = double(firms);
  state.counters["per_firm"] =
      benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LoadManyFirms)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
