#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "common/rng.h"
#include "common/stack_thread.h"
#include "prop/check.h"
#include "prop/tests/prop_fixture.h"

namespace qb {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

PropRunFacts fixture_run(double drift = 120) {
  PropRunFacts f;
  f.days = prop_days_from_run(prop_fixture_records(11, drift));
  f.hash = 0x5eed;
  f.sizing = "pct";
  f.capital = 100000;
  return f;
}

std::vector<Challenge> fixture_challenges() {
  auto cat = parse_prop_catalog(R"(stand = "2027-01-01"
[[firm]]
name = "Alpha"
website = "https://alpha.example"
markets = ["forex_cfd"]
[[firm.program]]
name = "2-Step"
accounts = [50000, 100000]
fees = [300, 500]
phases = [{ target_pct = 8, min_days = 3 }, { target_pct = 5, min_days = 3 }]
daily_loss_pct = 5
max_dd_pct = 10
[[firm.program]]
name = "Same rules"
accounts = [100000]
fees = [100]
split = 90
phases = [{ target_pct = 8, min_days = 3 }, { target_pct = 5, min_days = 3 }]
daily_loss_pct = 5
max_dd_pct = 10
[[firm]]
name = "Beta|Futures"
website = "https://beta.example"
markets = ["futures"]
[[firm.program]]
name = "Eval"
accounts = [50000, 100000]
phases = [{ target = [3000, 6000], max_days = 60 }]
max_dd = [2000, 3000]
dd = "trail_eod"
overnight = false
max_qty = [2, 4]
consistency_pct = 40
[[firm.program]]
name = "Instant"
accounts = [25000]
fees = [200]
daily_loss_pct = 4
max_dd_pct = 6
dd = "trail_intraday"
dd_lock = true
)");
  EXPECT_TRUE(cat) << cat.error();
  std::vector<Challenge> out;
  CatalogChallenges it(*cat);
  while (auto c = it.next()) out.push_back(std::move(*c));
  return out;
}

TEST(PropHistories, BlocksOfFiveFromTheSeededGenerator) {
  // Reference values computed independently from SplitMix64, xoshiro256** and the bounded draw.
  const auto h = random_start_days(250, 2, 42);
  ASSERT_EQ(h.size(), 486u);
  const std::vector<uint32_t> head(h.begin(), h.begin() + 12);
  EXPECT_EQ(head, (std::vector<uint32_t>{20, 21, 22, 23, 24, 94, 95, 96, 97, 98, 170, 171}));
  EXPECT_EQ(h[240], 214u);
  EXPECT_EQ(h[242], 216u);
  const auto wrap = random_start_days(3, 1, 1);
  for (uint32_t x : wrap) EXPECT_LT(x, 3u);
  const auto forty = random_start_days(250, 40, 9);
  const auto many = random_start_days(250, 2000, 9);
  EXPECT_TRUE(std::equal(forty.begin(), forty.end(), many.begin()));
}

TEST(PropPool, AWorkerThatCannotStartIsNamedInGerman) {
  const PropRunFacts run = fixture_run();
  const auto hist = random_start_days(run.days.size(), 50, run.hash);
  std::vector<ChallengeRules> jobs;
  for (const Challenge& c : fixture_challenges()) jobs.push_back(job_rules(c.rules, 1.0));
  for (long started : {0L, 2L}) {
    refuse_thread_starts_for_test(EAGAIN, started);
    std::string what;
    try {
      (void)run_prop_pool(jobs, run.days, hist, 5);
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
    refuse_thread_starts_for_test(0);
    EXPECT_EQ(what, "Worker der Challenge-Prüfung konnte nicht starten (zu wenig Speicher oder zu viele Threads)");
  }
}

TEST(PropPool, SameOutcomesAsOneThread) {
  const PropRunFacts run = fixture_run();
  const auto hist = random_start_days(run.days.size(), 300, run.hash);
  std::vector<ChallengeRules> jobs;
  for (const Challenge& c : fixture_challenges()) jobs.push_back(job_rules(c.rules, 1.0));
  const auto one = run_prop_pool(jobs, run.days, hist, 1);
  const auto many = run_prop_pool(jobs, run.days, hist, 5);
  ASSERT_EQ(one.size(), jobs.size());
  for (size_t j = 0; j < jobs.size(); ++j) {
    EXPECT_EQ(one[j].job, j);
    EXPECT_EQ(many[j].job, j);
    EXPECT_EQ(one[j].rates, many[j].rates);
    EXPECT_EQ(one[j].fails, many[j].fails);
    EXPECT_EQ(int(one[j].cls), int(many[j].cls));
    EXPECT_EQ(one[j].size, many[j].size);
    EXPECT_EQ(one[j].starts, many[j].starts);
  }
  EXPECT_EQ(prop_worker_count(1, 8), 1u);
  EXPECT_EQ(prop_worker_count(100, 0), 4u);
  EXPECT_EQ(prop_worker_count(0, 8), 1u);
}

TEST(PropOutcome, ClassesAndHints) {
  ChallengeRules r;
  r.size = 100000;
  r.fee = 0;
  r.split = 1;
  r.phases = {{5000, 0, 0}};
  r.daily_loss = INF;
  r.max_dd = 10000;
  r.consistency = INF;
  r.max_qty = INF;
  r.max_leverage = INF;
  std::vector<PropDay> days(120);
  for (auto& d : days) {
    d.pnl = 60;
    d.high = 60;
    d.traded = true;
  }
  const std::vector<uint32_t> none;
  // +60 a day: 5000 after 84 days at 1.0 → pass.
  EXPECT_EQ(int(challenge_outcome(0, days, none, r).cls), int(ChallengeClass::pass));
  // With a target of 9000 only 1.25× and above pass within the history: almost, size hint 1.25.
  r.phases[0].target = 9000;
  ChallengeOutcome o = challenge_outcome(0, days, none, r);
  EXPECT_EQ(int(o.cls), int(ChallengeClass::almost));
  ASSERT_TRUE(o.hints.size);
  EXPECT_EQ(*o.hints.size, 4u);
  EXPECT_EQ(o.size, 4u);
  EXPECT_TRUE(o.hints.slow);
  EXPECT_EQ(o.lo, 0);
  EXPECT_EQ(o.hi, 1);
  EXPECT_TRUE(std::isnan(o.days_med));
  // A quantity cap alone blocks the pass.
  r.phases[0].target = 5000;
  r.max_qty = 1;
  for (auto& d : days) d.max_qty = 2;
  o = challenge_outcome(0, days, none, r);
  EXPECT_EQ(int(o.cls), int(ChallengeClass::almost));
  ASSERT_TRUE(o.hints.only);
  EXPECT_EQ(*o.hints.only, FailReason::qty);
  EXPECT_EQ(o.hints.size, std::nullopt);
  // A drawdown failure with 40 % progress: nofit; without phases and never 30 days: nofit.
  r.max_qty = INF;
  for (auto& d : days) d.max_qty = 0;
  std::vector<PropDay> loss(days.begin(), days.begin() + 34);
  loss.push_back(PropDay{-13000, -13000, 0, 0, 0, 0, 1, false, false, true});
  o = challenge_outcome(0, loss, none, r);
  EXPECT_EQ(int(o.cls), int(ChallengeClass::nofit));
  std::vector<PropDay> loss5(days.begin(), days.begin() + 42);
  loss5.push_back(loss.back());
  EXPECT_EQ(int(challenge_outcome(0, loss5, none, r).cls), int(ChallengeClass::almost));
  ChallengeRules inst = r;
  inst.phases.clear();
  std::vector<PropDay> short_days(days.begin(), days.begin() + 20);
  EXPECT_EQ(int(challenge_outcome(0, short_days, none, inst).cls), int(ChallengeClass::nofit));
}

TEST(PropOutcome, WilsonIntervalAndVerdict) {
  // Every history passes: rate 1, robust; interval below 1 only at its lower end.
  ChallengeRules r;
  r.size = 1000;
  r.split = 1;
  r.phases = {{10, 0, 0}};
  r.daily_loss = r.max_dd = r.consistency = r.max_qty = r.max_leverage = INF;
  std::vector<PropDay> days(10);
  for (auto& d : days) d.pnl = d.high = 20;
  const auto hist = random_start_days(days.size(), 2000, 1);
  ChallengeOutcome o = challenge_outcome(0, days, hist, r);
  EXPECT_EQ(o.rates[3], 1.0);
  EXPECT_EQ(int(o.verdict), int(RobustnessVerdict::robust));
  EXPECT_NEAR(o.lo, 0.99808, 1e-4);
  EXPECT_DOUBLE_EQ(o.hi, 1.0);
  EXPECT_EQ(o.days_med, 1.0);
  EXPECT_EQ(o.fails, (std::array<uint32_t, 8>{}));
}

TEST(PropCheck, JobsCollapseWithPercentSizingOnly) {
  PropRunFacts run = fixture_run();
  const auto all = fixture_challenges();
  std::vector<Challenge> alpha(all.begin(), all.begin() + 3);  // 2-Step 50k, 100k; Same rules 100k
  Json pct = prop_check_reply(run, alpha, 2);
  EXPECT_EQ(pct["groups"], 1);
  const Json& a50 = pct["challenges"][0];
  const Json& a100 = pct["challenges"][1];
  EXPECT_EQ(a50["stress"]["rates"], a100["stress"]["rates"]);
  EXPECT_EQ(a50["out"]["room"], a100["out"]["room"]);
  EXPECT_DOUBLE_EQ(a50["profile"]["worst_day"].get<double>() * 2, a100["profile"]["worst_day"].get<double>());
  // The same rules at another fee and split share the job but not the money.
  const Json& same = pct["challenges"][2];
  EXPECT_EQ(same["stress"]["rates"], a100["stress"]["rates"]);
  if (a100["stress"]["payout"].get<double>() > 0) {
    EXPECT_NEAR(same["stress"]["payout"].get<double>() / a100["stress"]["payout"].get<double>(), 0.9 / 0.8, 1e-9);
  }
  run.sizing = "units";
  EXPECT_EQ(prop_check_reply(run, alpha, 2)["groups"], 2);
}

TEST(PropCheck, GoldenReplyOnFixture) {
  const PropRunFacts run = fixture_run();
  auto list = fixture_challenges();
  Program preset;
  preset.name = "Mein Preset";
  preset.accounts = {100000};
  preset.phases = {PhaseSpec{6.0, {}, 0, 0}};
  preset.max_dd_pct = 8;
  for (auto& c : expand_program_sizes(PRESET_FIRM, {AssetClass::forex_cfd, AssetClass::futures, AssetClass::crypto,
                                                    AssetClass::perps},
                                      preset, 7))
    list.push_back(std::move(c));
  Json reply = prop_check_reply(run, list, 3);
  EXPECT_TRUE(reply["ms"].is_number());
  reply.erase("ms");
  EXPECT_EQ(reply["challenges"][2]["id"], "Alpha|Same rules|100000");
  EXPECT_EQ(reply["challenges"][3]["id"], "Beta\\|Futures|Eval|50000");
  EXPECT_EQ(reply["challenges"].back()["id"], "custom:7|100000");
  EXPECT_EQ(reply["challenges"].back()["custom"], 7);
  EXPECT_TRUE(reply["challenges"][0]["custom"].is_null());
  const std::string path = std::string(std::getenv("QB_SOURCE_DIR") ? std::getenv("QB_SOURCE_DIR") : ".") +
                           "/prop/tests/golden/prop_check.json";
  const std::string text = reply.dump(1) + "\n";
  if (std::getenv("QB_UPDATE_GOLDEN")) std::ofstream(path) << text;
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  const std::string golden((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, golden);
}

TEST(PropDetail, RowsAndFan) {
  const PropRunFacts run = fixture_run();
  const auto list = fixture_challenges();
  const Challenge& c = list[0];  // 50000 at a run capital of 100000: x = 0.5
  Json d = prop_detail_reply(run, c, 1.0);
  EXPECT_EQ(d["account"], 50000.0);
  EXPECT_EQ(d["start"], 19723);
  const size_t n = d["t"].size();
  ASSERT_GT(n, 0u);
  for (const char* k : {"phase", "eq", "lo", "floor", "daily", "target"}) EXPECT_EQ(d[k].size(), n) << k;
  EXPECT_DOUBLE_EQ(d["eq"][0].get<double>(), 50000 + run.days[0].pnl * 0.5);
  EXPECT_EQ(d["t"][0], 0);
  ASSERT_EQ(d["fan"].size(), 40u);
  for (const Json& f : d["fan"]) {
    EXPECT_EQ(f["t"].size(), f["y"].size());
    EXPECT_LE(f["t"].size(), 243u);
    EXPECT_EQ(f["t"][0], 0);
  }
  EXPECT_EQ(prop_detail_reply(run, c, 1.0)["fan"], d["fan"]);
  // Without a daily-loss rule every daily line is null.
  Json e = prop_detail_reply(run, list[3], 1.0);
  for (const Json& x : e["daily"]) EXPECT_TRUE(x.is_null());
}

}  // namespace
}  // namespace qb
