#include <gtest/gtest.h>

#include <cmath>

#include "analysis/freq.h"

namespace {

using namespace qb;
using nlohmann::json;

constexpr int64_t kDay0 = 19723;  // 2024-01-01, a Monday

// Units from (open, close) pairs, one per day from 2024-01-01 at 00:00 UTC.
struct Series {
  Bars bars;
  std::vector<DayId> day;
  void add(double o, double c, int64_t d, int64_t hour = 0) {
    push_bar(bars, d * kMicrosPerDay + hour * kMicrosPerHour, o, std::max(o, c) + 1, std::min(o, c) - 1, c, 1);
    day.push_back(static_cast<DayId>(d));
  }
};

Series daily(const std::vector<std::pair<double, double>>& oc, int64_t first = kDay0) {
  Series s;
  for (size_t i = 0; i < oc.size(); ++i) s.add(oc[i].first, oc[i].second, first + static_cast<int64_t>(i));
  return s;
}

FreqReport report(const Series& s, const char* req) {
  auto r = frequency_report(s.bars, s.day, json::parse(req));
  EXPECT_TRUE(r.ok()) << req << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? *r : FreqReport{};
}

TEST(FrequencyReport, Refusals) {
  Series s = daily({{1, 2}});
  struct Case {
    const char* req;
    const char* msg;
  } cases[] = {
      {R"({"when":[{},{},{},{},{}],"then":{"type":"next","dir":"green"}})", "höchstens 4 Bedingungen"},
      {R"({"when":[{"type":"moon"}],"then":{"type":"next","dir":"green"}})", "unbekannte Bedingung `moon`"},
      {R"({"when":[{}],"then":{"type":"next","dir":"green"}})", "unbekannte Bedingung ``"},
      {R"({"when":[{"type":"candle","dir":"up"}]})", "candle: dir `up`, erwartet green oder red"},
      {R"({"when":[{"type":"gap"}]})", "gap: dir ``, erwartet up oder down"},
      {R"({"when":[{"type":"hour","n":24}]})", "hour: n 0 bis 23, nicht Some(24.0)"},
      {R"({"when":[{"type":"streak","dir":"red","n":60}]})", "streak: n 1 bis 50, nicht Some(60.0)"},
      {R"({"when":[{"type":"trend","dir":"above","n":1.5}]})", "trend: n 2 bis 1000, nicht Some(1.5)"},
      {R"({"when":[{"type":"weekday"}]})", "weekday: n 0 bis 6, nicht None"},
      {R"({"when":[{"type":"month","n":"3"}]})", "month: n 1 bis 12, nicht None"},
      // the first failing condition comes before the event
      {R"({"when":[{"type":"candle","dir":"green"},{"type":"x"}],"then":{}})", "unbekannte Bedingung `x`"},
      {R"({"then":{"type":"later"}})", "unbekanntes Ereignis `later`"},
      {R"({"then":5})", "unbekanntes Ereignis ``"},
      {R"({})", "unbekanntes Ereignis ``"},
      {R"({"then":{"type":"ret","dir":"green"}})", "ret: dir `green`, erwartet up oder down"},
      {R"({"then":{"type":"next"}})", "next: dir ``, erwartet green oder red"},
  };
  for (auto& c : cases) {
    auto r = frequency_report(s.bars, s.day, json::parse(c.req));
    ASSERT_FALSE(r.ok()) << c.req;
    EXPECT_EQ(r.error(), c.msg) << c.req;
  }
}

TEST(FrequencyReport, NoConditionsEqualsBaseRate) {
  Series s = daily({{1, 2}, {2, 1}, {1, 3}, {3, 4}, {4, 2}, {2, 2}});
  FreqReport r = report(s, R"({"then":{"type":"next","dir":"green"}})");
  EXPECT_EQ(r.n, 5u);
  EXPECT_EQ(r.k, 2u);  // units 2 and 3 are green
  EXPECT_EQ(r.baseK, r.k);
  EXPECT_EQ(r.baseN, r.n);
  EXPECT_EQ(r.units, 6u);
  EXPECT_EQ(r.first, kDay0 * kMicrosPerDay);
  EXPECT_EQ(r.last, (kDay0 + 5) * kMicrosPerDay);
  // halves at floor(6 / 2) = 3: units 0..2 and 3..4
  EXPECT_EQ(r.halves[0], (std::array<uint64_t, 2>{2, 3}));
  EXPECT_EQ(r.halves[1], (std::array<uint64_t, 2>{0, 2}));
}

TEST(FrequencyReport, ReturnHorizon) {
  std::vector<std::pair<double, double>> oc;
  for (int i = 0; i < 100; ++i) oc.push_back({100.0 + i, 100.5 + i});
  Series s = daily(oc);
  struct Case {
    const char* req;
    uint64_t n, k;
  } cases[] = {
      {R"({"then":{"type":"ret","dir":"up","n":5}})", 95, 95},
      {R"({"then":{"type":"ret","dir":"down","n":5}})", 95, 0},
      {R"({"then":{"type":"ret","dir":"up","n":0}})", 99, 99},
      {R"({"then":{"type":"ret","dir":"up","n":900}})", 0, 0},  // cut to 500
      {R"({"then":{"type":"ret","dir":"up","n":5.0}})", 99, 99},  // not a plain whole number: 1
      {R"({"then":{"type":"ret","dir":"up","n":-3}})", 99, 99},
      {R"({"then":{"type":"ret","dir":"up"}})", 99, 99},
  };
  for (auto& c : cases) {
    FreqReport r = report(s, c.req);
    EXPECT_EQ(r.n, c.n) << c.req;
    EXPECT_EQ(r.k, c.k) << c.req;
  }
}

TEST(FrequencyReport, Conditions) {
  // Mon..Sun, then Mon: green, red, red, red, green, gap up, green.
  Series s = daily({{10, 11}, {11, 10}, {10, 9}, {9, 8}, {8, 12}, {13, 14}, {14, 13}, {13, 15}});
  struct Case {
    const char* when;
    uint64_t n;
  } cases[] = {
      {R"([{"type":"candle","dir":"red"}])", 4},
      {R"([{"type":"streak","dir":"red","n":3}])", 1},     // unit 3 only
      {R"([{"type":"streak","dir":"green","n":3}])", 0},   // unit 1 has too few units before it
      {R"([{"type":"streak","dir":"green","n":2.9}])", 1},  // cut to 2: units 5
      {R"([{"type":"gap","dir":"up"}])", 6},               // open >= previous close: units 1 .. 6
      {R"([{"type":"gap","dir":"up","n":-5}])", 1},        // 13 >= 1.05 * 12
      {R"([{"type":"gap","dir":"down","n":0}])", 5},       // all but unit 5 (13 > 12)
      {R"([{"type":"break_prev","dir":"high"}])", 2},      // units 4 and 5; unit 6 only equals
      {R"([{"type":"weekday","n":1}])", 1},                // two Mondays, but the last unit has no next
      {R"([{"type":"month","n":1}])", 7},
      {R"([{"type":"hour","n":0}])", 7},
      {R"([{"type":"trend","dir":"above","n":2}])", 2},    // mean of two closes below the close: 4, 5
      {R"([{"type":"candle","dir":"green"},{"type":"weekday","n":1}])", 1},
  };
  for (auto& c : cases) {
    std::string req = std::string(R"({"then":{"type":"next","dir":"green"},"when":)") + c.when + "}";
    FreqReport r = report(s, req.c_str());
    EXPECT_EQ(r.n, c.n) << c.when;
    EXPECT_EQ(r.baseN, 7u);
  }
}

TEST(FrequencyReport, DayCandlesAndBarUnits) {
  // Two bars a day, at 09:00 and 15:00: the day candle opens with the first and closes with the last.
  Series s;
  for (int d = 0; d < 6; ++d) {
    s.add(10 + d, 11 + d, kDay0 + d, 9);
    s.add(11 + d, 10.5 + d, kDay0 + d, 15);
  }
  FreqReport days = report(s, R"({"then":{"type":"next","dir":"green"},"when":[{"type":"hour","n":0}]})");
  EXPECT_EQ(days.units, 6u);
  EXPECT_EQ(days.n, 5u);
  EXPECT_EQ(days.k, 5u);  // each day candle closes above its open
  FreqReport bars =
      report(s, R"({"unit":"bar","then":{"type":"next","dir":"green"},"when":[{"type":"hour","n":15}]})");
  EXPECT_EQ(bars.units, 12u);
  EXPECT_EQ(bars.n, 5u);
  EXPECT_EQ(bars.k, 5u);
  EXPECT_EQ(bars.first, kDay0 * kMicrosPerDay + 9 * kMicrosPerHour);
}

TEST(FrequencyReport, WilsonInterval) {
  struct Case {
    uint64_t k, n;
    double lo, hi;
  } cases[] = {{0, 0, 0, 1}, {10, 10, 0.7225, 1}, {0, 10, 0, 0.2775}};
  for (auto& c : cases) {
    std::vector<std::pair<double, double>> oc;
    for (uint64_t i = 0; i < c.n; ++i) oc.push_back(i < c.k ? std::pair{1.0, 2.0} : std::pair{2.0, 1.0});
    oc.insert(oc.begin(), {1, 1});
    Series s = daily(c.n ? oc : std::vector<std::pair<double, double>>{});
    FreqReport r = report(s, R"({"then":{"type":"next","dir":"green"}})");
    EXPECT_EQ(r.n, c.n);
    EXPECT_EQ(r.k, c.k);
    EXPECT_NEAR(r.lo, c.lo, 0.0001);
    EXPECT_NEAR(r.hi, c.hi, 0.0001);
  }
}

TEST(FrequencyReport, YearsAndJson) {
  Series s = daily({{1, 2}, {1, 2}, {2, 1}, {1, 2}}, kDay0 - 2);  // 2023-12-30 .. 2024-01-02
  FreqReport r = report(s, R"({"then":{"type":"next","dir":"green"}})");
  ASSERT_EQ(r.years.size(), 2u);
  EXPECT_EQ(r.years[0].year, 2023);
  EXPECT_EQ(r.years[0].n, 2u);
  EXPECT_EQ(r.years[0].k, 1u);
  EXPECT_EQ(r.years[1].year, 2024);
  json j = freq_report_json(r);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"baseK", "baseN", "first", "halves", "hi", "k", "last", "lo", "n",
                                            "units", "years"}));
  EXPECT_EQ(j["years"].dump(), "[[2023,1,2],[2024,1,1]]");
  EXPECT_EQ(j["halves"].dump(), "[[1,2],[1,1]]");
  FreqReport empty = report(Series{}, R"({"then":{"type":"next","dir":"red"}})");
  EXPECT_EQ(empty.units, 0u);
  EXPECT_EQ(freq_report_json(empty)["first"], 0);
}

}  // namespace
