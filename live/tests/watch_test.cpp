// Watch definitions, one evaluation, and the watch's own candles from a one-minute buffer.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "live/watch.h"

namespace {

using Json = nlohmann::json;

Json base_def() {
  return Json::parse(R"({"market":"binance/BTCUSDT","tf":"15m","conds":[{"a":"close","op":"above","b":50000}]})");
}

TEST(WatchDef, TheSmallestDefinitionTakesEveryDefault) {
  Json d = base_def();
  d["market"] = "binance/btcusdt";
  auto w = qb::parse_watch_def(d, 7);
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ(w->name, "Watch");
  EXPECT_EQ(w->market, "binance/BTCUSDT");
  EXPECT_EQ(w->tf, "15m");
  EXPECT_EQ(w->tf_us, 900'000'000);
  EXPECT_TRUE(w->reqs.empty());
  EXPECT_FALSE(w->spec.any);
  EXPECT_EQ(w->spec.cooldown, 0u);
  EXPECT_TRUE(w->spec.once);
  EXPECT_FALSE(w->ai);
  EXPECT_EQ(w->note, "");
  EXPECT_EQ(w->id, 7);
  EXPECT_EQ(w->last_candle, 0);
  ASSERT_EQ(w->spec.conds.size(), 1u);
  EXPECT_EQ(w->spec.conds[0].a.kind, qb::OperandKind::Close);
  EXPECT_EQ(w->spec.conds[0].b.value, 50000);
}

TEST(WatchDef, RefusalsInTheirOrder) {
  struct Case {
    const char* patch;  // merged into the base definition
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {R"({"market":"BTCUSDT"})", "Markt `BTCUSDT`: binance/SYMBOL (Spot) oder mt5/SYMBOL"},
      {R"({"market":5})", "Markt ``: binance/SYMBOL (Spot) oder mt5/SYMBOL"},
      {R"({"tf":" 1h "})", nullptr},
      {R"({"tf":"240m"})", nullptr},
      {R"({"tf":"4h"})", nullptr},
      {R"({"tf":"120s"})", nullptr},
      {R"({"tf":"90s"})", "Watch-Timeframe: 1m bis 4h in ganzen Minuten"},
      {R"({"tf":"5h"})", "Watch-Timeframe: 1m bis 4h in ganzen Minuten"},
      {R"({"tf":"1d"})", "Watch-Timeframe: 1m bis 4h in ganzen Minuten"},
      {R"({"tf":"15x"})", "Timeframe `15x`: Einheit s, m, h oder d"},
      {R"({"inds":[{"name":"NOPE"}]})", "Indikator `NOPE` unbekannt (TA-Lib-Name, z. B. EMA, RSI, ATR)"},
      {R"({"inds":[{}]})", "Indikator `` unbekannt (TA-Lib-Name, z. B. EMA, RSI, ATR)"},
      {R"({"inds":[{"name":"ema","p":[14]}]})", nullptr},
      {R"({"inds":[{"name":"EMA","src":"Close","p":[14]}]})", "src `Close`: open, high, low, close, volume, hl2, hlc3, ohlc4"},
      {R"({"inds":[{"name":"EMA","p":[14,"x"]}]})", "p: Zahlen"},
      {R"({"inds":[{"name":"EMA","p":[1,2,3,4,"x"]}]})", nullptr},
      {R"({"inds":[{"name":"EMA","p":[5]},{"name":"EMA","p":[5]},{"name":"EMA","p":[5]},{"name":"EMA","p":[5]},{"name":"EMA","p":[5]},{"name":"EMA","p":[5]},{"name":"EMA","p":[5]}]})",
       "Höchstens 6 Indikatoren je Watch"},
      {R"({"inds":[{"name":"EMA","p":[5]},{"name":"EMA","p":[5]},{"name":"EMA","p":[5]},{"name":"EMA","p":[5]},{"name":"EMA","p":[5]},{"name":"EMA","p":[5]},{"name":"BAD"}]})",
       "Indikator `BAD` unbekannt (TA-Lib-Name, z. B. EMA, RSI, ATR)"},
      {R"({"conds":[{"a":"close","op":"over","b":1}]})", "op `over`: cross_up, cross_down, above, below"},
      {R"({"conds":[{"a":"close","b":1}]})", "op ``: cross_up, cross_down, above, below"},
      {R"({"conds":[{"a":"price","op":"above","b":1}]})",
       "Operand `price`: open, high, low, close, volume, minute, weekday, ind<Nr> oder Zahl"},
      {R"({"conds":[{"a":" Close ","op":"above","b":"1e3"}]})", nullptr},
      {R"({"conds":[{"a":"close","op":"above","b":"nan"}]})", "Bedingung verweist auf einen fehlenden Indikator oder eine ungültige Zahl"},
      {R"({"conds":[{"a":"close","op":"above","b":"inf"}]})", "Bedingung verweist auf einen fehlenden Indikator oder eine ungültige Zahl"},
      {R"({"inds":[{"name":"AROON","p":[14]}],"conds":[{"a":" IND0.1 ","op":"above","b":50}]})", nullptr},
      {R"({"inds":[{"name":"AROON","p":[14]}],"conds":[{"a":"ind0.2","op":"above","b":50}]})",
       "`ind0.2`: ind<Nr>[.<Ausgabe>] eines angegebenen Indikators"},
      {R"({"inds":[{"name":"EMA","p":[14]}],"conds":[{"a":"ind1","op":"above","b":50}]})",
       "`ind1`: ind<Nr>[.<Ausgabe>] eines angegebenen Indikators"},
      {R"({"inds":[{"name":"EMA","p":[14]}],"conds":[{"a":"ind+0","op":"above","b":50}]})", nullptr},
      {R"({"inds":[{"name":"EMA","p":[14]}],"conds":[{"a":"ind-0","op":"above","b":50}]})",
       "`ind-0`: ind<Nr>[.<Ausgabe>] eines angegebenen Indikators"},
      {R"({"conds":[]})", "Eine Watch braucht 1 bis 6 Bedingungen"},
      {R"({"conds":null})", "Eine Watch braucht 1 bis 6 Bedingungen"},
      {R"({"conds":[{"a":"close","op":"above","b":1},{"a":"close","op":"above","b":1},{"a":"close","op":"above","b":1},{"a":"close","op":"above","b":1},{"a":"close","op":"above","b":1},{"a":"close","op":"above","b":1},{"a":"close","op":"above","b":1}]})",
       "Eine Watch braucht 1 bis 6 Bedingungen"},
  };
  for (const Case& c : cases) {
    Json d = base_def();
    d.merge_patch(Json::parse(c.patch));
    if (d.contains("conds") && d["conds"].is_null()) d.erase("conds");
    auto w = qb::parse_watch_def(d, 0);
    if (c.error) {
      ASSERT_FALSE(w.ok()) << c.patch;
      EXPECT_EQ(w.error(), c.error) << c.patch;
    } else {
      EXPECT_TRUE(w.ok()) << c.patch << ": " << w.error();
    }
  }
}

TEST(WatchDef, TextsSettingsAndIndicatorSlots) {
  Json d = base_def();
  d["tf"] = " 120s ";
  d["name"] = std::string(70, 'n');
  d["note"] = std::string(310, 'x');
  d["cooldown"] = 250000;
  d["ai"] = true;
  d["once"] = "yes";  // another type: the default
  d["inds"] = Json::parse(R"([{"name":"EMA","p":[3]},{"name":"AROON","p":[14]}])");
  d["conds"] = Json::parse(R"([{"a":"ind1.1","op":"cross_up","b":"ind0"}])");
  auto w = qb::parse_watch_def(d, 1);
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ(w->tf, "120s");
  EXPECT_EQ(w->name.size(), 60u);
  EXPECT_EQ(w->note.size(), 300u);
  EXPECT_EQ(w->spec.cooldown, 100000u);
  EXPECT_TRUE(w->spec.once);
  EXPECT_TRUE(w->ai);
  EXPECT_EQ(w->spec.conds[0].a.slot, 2u);
  EXPECT_EQ(w->spec.conds[0].b.slot, 0u);
  for (auto [v, want] : std::vector<std::pair<Json, uint32_t>>{{-3, 0}, {2.5, 0}, {5.0, 0}, {"4", 0}, {12, 12}}) {
    d["cooldown"] = v;
    EXPECT_EQ(qb::parse_watch_def(d, 1)->spec.cooldown, want) << v;
  }
  d["name"] = "   ";
  EXPECT_EQ(qb::parse_watch_def(d, 1)->name, "Watch");
  d["name"] = "  Ölpreis  ";
  EXPECT_EQ(qb::parse_watch_def(d, 1)->name, "Ölpreis");
}

std::vector<double> row_at(int64_t t, double close, std::vector<double> slots = {}) {
  std::vector<double> r(12, 0.0);
  r[0] = std::bit_cast<double>(t);
  r[4] = close;
  r.insert(r.end(), slots.begin(), slots.end());
  return r;
}

qb::WatchSpec spec_of(std::vector<qb::WatchCond> conds, bool any, uint32_t cooldown, bool once) {
  qb::WatchSpec s;
  s.conds = std::move(conds);
  s.any = any;
  s.cooldown = cooldown;
  s.once = once;
  return s;
}

qb::WatchCond cond(qb::OperandKind a, uint8_t op, double b, uint32_t slot = 0) {
  qb::WatchCond c;
  c.a.kind = a;
  c.a.slot = slot;
  c.op = op;
  c.b.kind = qb::OperandKind::Number;
  c.b.value = b;
  return c;
}

TEST(WatchEval, CrossesCooldownOnceAndMissingValues) {
  // cross_up over 10: no firing on the first evaluation, then on the first a > b after a <= b.
  {
    auto s = spec_of({cond(qb::OperandKind::Close, 0, 10)}, false, 0, false);
    qb::WatchState st;
    std::vector<bool> fired;
    for (double c : {11.0, 10.0, 12.0, 13.0, 9.0, 11.0}) {
      auto r = row_at(0, c);
      fired.push_back(qb::eval_watch(s, st, r.data(), r.size()));
    }
    EXPECT_EQ(fired, (std::vector<bool>{false, false, true, false, false, true}));
  }
  // above with cooldown 3: after a firing three evaluations cannot fire, the fourth can.
  {
    auto s = spec_of({cond(qb::OperandKind::Close, 2, 0)}, false, 3, false);
    qb::WatchState st;
    std::vector<bool> fired;
    for (int i = 0; i < 6; ++i) {
      auto r = row_at(0, 1);
      fired.push_back(qb::eval_watch(s, st, r.data(), r.size()));
    }
    EXPECT_EQ(fired, (std::vector<bool>{true, false, false, false, true, false}));
  }
  // once: fires a single time.
  {
    auto s = spec_of({cond(qb::OperandKind::Close, 2, 0)}, false, 0, true);
    qb::WatchState st;
    auto r = row_at(0, 1);
    EXPECT_TRUE(qb::eval_watch(s, st, r.data(), r.size()));
    EXPECT_FALSE(qb::eval_watch(s, st, r.data(), r.size()));
    EXPECT_TRUE(st.once_locked);
  }
  // A NaN indicator value: "all" never holds, "any" holds through another condition.
  {
    auto conds = std::vector<qb::WatchCond>{cond(qb::OperandKind::Indicator, 2, 0, 0), cond(qb::OperandKind::Close, 2, 0)};
    auto r = row_at(0, 1, {std::nan("")});
    qb::WatchState a, b;
    EXPECT_FALSE(qb::eval_watch(spec_of(conds, false, 0, false), a, r.data(), r.size()));
    EXPECT_TRUE(qb::eval_watch(spec_of(conds, true, 0, false), b, r.data(), r.size()));
    auto short_row = row_at(0, 1);
    EXPECT_TRUE(std::isnan(qb::watch_operand_value(conds[0].a, short_row.data(), short_row.size())));
  }
}

TEST(WatchEval, MinuteAndWeekdayOfTheCandleStart) {
  const int64_t fri_0900 = 1709283600LL * 1'000'000;  // 2024-03-01 09:00 UTC, a Friday
  qb::WatchOperand minute{qb::OperandKind::Minute, 0, 0}, weekday{qb::OperandKind::Weekday, 0, 0};
  auto r = row_at(fri_0900, 1);
  EXPECT_EQ(qb::watch_operand_value(minute, r.data(), r.size()), 540);
  EXPECT_EQ(qb::watch_operand_value(weekday, r.data(), r.size()), 4);
  auto before_1970 = row_at(-60'000'000, 1);  // 1969-12-31 23:59, a Wednesday
  EXPECT_EQ(qb::watch_operand_value(minute, before_1970.data(), before_1970.size()), 1439);
  EXPECT_EQ(qb::watch_operand_value(weekday, before_1970.data(), before_1970.size()), 2);
}

TEST(WatchEval, AlertTextAndPlainNumbers) {
  const int64_t t = 1709301600LL * 1'000'000;  // 2024-03-01 14:00 UTC
  EXPECT_EQ(qb::watch_alert_text("binance/BTCUSDT", "1h", 62000.5, t),
            "binance/BTCUSDT 1h: Bedingung erfüllt, Schluss 62000.5 (Kerze 2024-03-01 14:00 UTC)");
  EXPECT_EQ(qb::plain_decimal(43250), "43250");
  EXPECT_EQ(qb::plain_decimal(0.5), "0.5");
  EXPECT_EQ(qb::plain_decimal(1e21), "1000000000000000000000");
  EXPECT_EQ(qb::plain_decimal(0.1 + 0.2), "0.30000000000000004");
}

qb::Bars minutes(int64_t first, size_t n, double close = 100) {
  qb::Bars b;
  for (size_t i = 0; i < n; ++i) qb::push_bar(b, first + static_cast<int64_t>(i) * 60'000'000, close, close + 1, close - 1, close, 1);
  return b;
}

TEST(WatchCandles, AFifteenMinuteWatchEvaluatesWhenItsLastMinuteArrives) {
  Json d = base_def();
  d["conds"] = Json::parse(R"([{"a":"close","op":"above","b":0}])");
  d["once"] = false;
  auto w = qb::parse_watch_def(d, 3);
  ASSERT_TRUE(w.ok());
  const int64_t hour = 1709301600LL * 1'000'000;
  qb::Bars buf;
  std::vector<int> fired_at;
  for (int m = 0; m < 47; ++m) {
    qb::push_bar(buf, hour + m * 60'000'000LL, 100, 101, 99, 100 + m, 1);
    if (auto f = qb::evaluate_watch(*w, buf, w->market)) {
      fired_at.push_back(m);
      if (m == 14) {
        EXPECT_EQ(f->text, "binance/BTCUSDT 15m: Bedingung erfüllt, Schluss 114 (Kerze 2024-03-01 14:00 UTC)");
      }
    }
  }
  EXPECT_EQ(fired_at, (std::vector<int>{14, 29, 44}));
  // The last minute of a candle never came: it is evaluated with the first minute of the next.
  qb::Bars gap = minutes(hour, 13);
  qb::push_bar(gap, hour + 15 * 60'000'000LL, 100, 101, 99, 100, 1);
  auto w2 = qb::parse_watch_def(d, 4);
  auto f = qb::evaluate_watch(*w2, gap, w2->market);
  ASSERT_TRUE(f);
  EXPECT_EQ(w2->last_candle, hour);
}

TEST(WatchCandles, IndicatorsRunOverAtMostFiveHundredCompletedCandles) {
  Json d = base_def();
  d["tf"] = "1m";
  d["inds"] = Json::parse(R"([{"name":"SMA","p":[500]}])");
  d["conds"] = Json::parse(R"([{"a":"ind0","op":"above","b":0}])");
  auto buf = minutes(1709301600LL * 1'000'000, 2000);
  auto w = qb::parse_watch_def(d, 5);
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_TRUE(qb::evaluate_watch(*w, buf, w->market)) << "500 completed candles give the SMA(500) its first value";
  d["inds"][0]["p"][0] = 501;
  auto longer = qb::parse_watch_def(d, 6);
  EXPECT_FALSE(qb::evaluate_watch(*longer, buf, longer->market)) << "and the SMA(501) none";
}

}  // namespace

namespace {

TEST(WatchCandles, SharedCandlesGiveEveryWatchTheSameResultAsItsOwn) {
  auto buf = minutes(1709301600LL * 1'000'000, 3000);
  for (size_t i = 0; i < buf.size(); ++i) buf.c[i] = 100 + std::sin(static_cast<double>(i) / 7.0) * 3;
  std::vector<std::string> tfs = {"1m", "15m", "15m", "1h", "1m"};
  std::vector<qb::ActiveWatch> alone, shared;
  for (size_t i = 0; i < tfs.size(); ++i) {
    Json d = base_def();
    d["tf"] = tfs[i];
    d["once"] = false;
    d["inds"] = Json::parse(R"([{"name":"EMA","p":[10]}])");
    d["conds"] = Json::parse(R"([{"a":"close","op":"above","b":"ind0"}])");
    alone.push_back(*qb::parse_watch_def(d, static_cast<int64_t>(i)));
    shared.push_back(alone.back());
  }
  qb::WatchCandleCache cache;
  for (size_t i = 0; i < tfs.size(); ++i) {
    auto a = qb::evaluate_watch(alone[i], buf, "m");
    auto b = qb::evaluate_watch(shared[i], buf, "m", &cache);
    EXPECT_EQ(a.has_value(), b.has_value()) << tfs[i];
    EXPECT_EQ(alone[i].last_candle, shared[i].last_candle) << tfs[i];
    EXPECT_EQ(alone[i].state.prev[0], shared[i].state.prev[0]) << tfs[i];
  }
  EXPECT_EQ(cache.size(), 3u);
}

}  // namespace
