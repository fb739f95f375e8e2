#include <gtest/gtest.h>

#include "engine/plan.h"
#include "engine/tests/ind_test_util.h"

namespace qb {
namespace {

using namespace indtest;
using K = IndicatorKind;

std::string plan_error(const std::vector<IndicatorReq>& reqs) {
  auto p = plan_indicators(reqs);
  return p.ok() ? std::string() : p.error();
}

TEST(IndPlan, ParameterMessages) {
  struct Case {
    IndicatorReq r;
    const char* msg;  // "" = accepted
  };
  const Case cases[] = {
      {req(K::Sma, 1), ""},
      {req(K::Sma, 0), "Indikator #0: SMA: Periode 0 ungültig (ganzzahlig, 1..100000)"},
      {req(K::Sma, 100000), ""},
      {req(K::Sma, 100001), "Indikator #0: SMA: Periode 100001 ungültig (ganzzahlig, 1..100000)"},
      {req(K::Ema, 14.5), "Indikator #0: EMA: Periode 14.5 ungültig (ganzzahlig, 1..100000)"},
      {req(K::Wma, F64_NAN), "Indikator #0: WMA: Periode NaN ungültig (ganzzahlig, 1..100000)"},
      {req(K::Trima, F64_INF), "Indikator #0: TRIMA: Periode inf ungültig (ganzzahlig, 1..100000)"},
      {req(K::Rsi, 1), "Indikator #0: RSI: Periode 1 ungültig (ganzzahlig, 2..100000)"},
      {req(K::Kama, 1), "Indikator #0: KAMA: Periode 1 ungültig (ganzzahlig, 2..100000)"},
      {req(K::Sum, -2), "Indikator #0: SUM: Periode -2 ungültig (ganzzahlig, 2..100000)"},
      {req(K::LinearregAngle, 2.5), "Indikator #0: LINEARREG_ANGLE: Periode 2.5 ungültig (ganzzahlig, 2..100000)"},
      {req(K::Var, 1), ""},
      {req(K::Stddev, 1, 1), "Indikator #0: STDDEV: Periode 1 ungültig (ganzzahlig, 2..100000)"},
      {req(K::Stddev, 0, F64_NAN), "Indikator #0: STDDEV: Faktor muss endlich sein"},
      {req(K::T3, 0, 1.5), "Indikator #0: T3: vfactor 1.5 außerhalb 0..1"},
      {req(K::T3, 5, F64_NAN), "Indikator #0: T3: vfactor NaN außerhalb 0..1"},
      {req(K::T3, 0, 0.7), "Indikator #0: T3: Periode 0 ungültig (ganzzahlig, 1..100000)"},
      {req(K::T3, 5, 1), ""},
      {req(K::Bbands, 20, 2, 2, 7),
       "Indikator #0: MA-Typ 7 ungültig (0 SMA, 1 EMA, 2 WMA, 3 DEMA, 4 TEMA, 5 TRIMA, 6 KAMA, 8 T3)"},
      {req(K::Bbands, 1, 2, 2, 7), "Indikator #0: BBANDS: Periode 1 ungültig (ganzzahlig, 2..100000)"},
      {req(K::Bbands, 20, F64_INF, 2, 0), "Indikator #0: BBANDS: Abweichung muss endlich sein"},
      {req(K::Bbands, 20, 2, F64_NAN, 8), "Indikator #0: BBANDS: Abweichung muss endlich sein"},
      {req(K::Bbands, 20, -2, 2, 8), ""},
      {req(K::Stoch, 0, 3, 3, 9),
       "Indikator #0: MA-Typ 9 ungültig (0 SMA, 1 EMA, 2 WMA, 3 DEMA, 4 TEMA, 5 TRIMA, 6 KAMA, 8 T3)"},
      {req(K::Stoch, 5, 3, 0, 0), "Indikator #0: STOCH: Periode 0 ungültig (ganzzahlig, 1..100000)"},
      {req(K::Stochf, 5, 3, 2.5),
       "Indikator #0: MA-Typ 2.5 ungültig (0 SMA, 1 EMA, 2 WMA, 3 DEMA, 4 TEMA, 5 TRIMA, 6 KAMA, 8 T3)"},
      {req(K::Stochrsi, 1, 14, 3, 0), "Indikator #0: STOCHRSI: Periode 1 ungültig (ganzzahlig, 2..100000)"},
      {req(K::Stochrsi, 14, 14, 3, -0.0), ""},
      {req(K::Macd, 12, 26, 0), "Indikator #0: MACD: Periode 0 ungültig (ganzzahlig, 1..100000)"},
      {req(K::Macd, 1, 26, 9), "Indikator #0: MACD: Periode 1 ungültig (ganzzahlig, 2..100000)"},
      {req(K::Apo, 12, 26, 7),
       "Indikator #0: MA-Typ 7 ungültig (0 SMA, 1 EMA, 2 WMA, 3 DEMA, 4 TEMA, 5 TRIMA, 6 KAMA, 8 T3)"},
      {req(K::Ppo, 12, 1, 7), "Indikator #0: PPO: Periode 1 ungültig (ganzzahlig, 2..100000)"},
      {req(K::Ultosc, 7, 14, 0), "Indikator #0: ULTOSC: Periode 0 ungültig (ganzzahlig, 1..100000)"},
      {req(K::Adosc, 3, 1), "Indikator #0: ADOSC: Periode 1 ungültig (ganzzahlig, 2..100000)"},
      {req(K::Sar, -0.0, 0), ""},
      {req(K::Sar, 0.02, -0.2), "Indikator #0: SAR: Beschleunigung und Maximum müssen ≥ 0 sein"},
      {req(K::Sar, F64_NAN, 0.2), "Indikator #0: SAR: Beschleunigung und Maximum müssen ≥ 0 sein"},
      {req(K::Sar, 0.02, F64_INF), "Indikator #0: SAR: Beschleunigung und Maximum müssen ≥ 0 sein"},
      {req(K::Bop, F64_NAN, F64_NAN, F64_NAN, F64_NAN), ""},
      {req(K::SwingHigh, 0, 2), "Indikator #0: SWING_HIGH: Parameter 1 = 0 ungültig (ganzzahlig, 1..500)"},
      {req(K::Session, 900, 900), "Indikator #0: SESSION: Beginn und Ende gleich"},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_error({c.r}), c.msg) << kind_name(c.r.kind);
}

TEST(IndPlan, RequestNumbersAndFirstFailureOnly) {
  // The second request fails; the third (also bad) is not looked at.
  EXPECT_EQ(plan_error({req(K::Sma, 5), req(K::Rsi, 1), req(K::Ema, 0)}),
            "Indikator #1: RSI: Periode 1 ungültig (ganzzahlig, 2..100000)");
}

TEST(IndPlan, SourceSlotAndTimeframeChecks) {
  const int64_t d = DAY;
  struct Case {
    std::vector<IndicatorReq> reqs;
    const char* msg;
  };
  const Case cases[] = {
      // Earlier requests own slots 0..2 (BBANDS); slot 3 is later.
      {{req(K::Bbands, 20, 2, 2, 0), req(K::Ema, 5, 0, 0, 0, SRC_SLOT, 3)},
       "Indikator #1 (EMA) verweist auf einen späteren Slot 3"},
      {{req(K::Ema, 5, 0, 0, 0, SRC_SLOT, 0)}, "Indikator #0 (EMA) verweist auf einen späteren Slot 0"},
      {{req(K::Bbands, 20, 2, 2, 0), req(K::Ema, 5, 0, 0, 0, SRC_SLOT, 2)}, ""},
      {{req(K::Rsi, 14), req(K::Ema, 5, 0, 0, 0, SRC_SLOT, 0, d)},
       "Indikator #1 (EMA): Quelle hat einen anderen Timeframe"},
      {{req(K::Rsi, 14, 0, 0, 0, SRC_CLOSE, 0, d), req(K::Ema, 5, 0, 0, 0, SRC_SLOT, 0, d)}, ""},
      {{req(K::Sma, 5, 0, 0, 0, SRC_CLOSE, 0, -1)}, "Indikator #0 (SMA): Timeframe negativ"},
      // The timeframe check comes before the parameter checks.
      {{req(K::Sma, 0, 0, 0, 0, SRC_CLOSE, 0, -1)}, "Indikator #0 (SMA): Timeframe negativ"},
      // A detector with an indicator source fails before its parameters are looked at.
      {{req(K::Sma, 5), req(K::SwingHigh, 0, 0, 0, 0, SRC_SLOT, 0)},
       "Indikator #1 (SWING_HIGH): Detektoren nehmen keine Indikator-Quelle"},
      {{req(K::Sma, 5, 0, 0, 0, 10)}, "Indikator #0: unbekannte Quelle 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_error(c.reqs), c.msg);
}

TEST(IndPlan, SlotsAndLimit) {
  auto p = plan_indicators(std::vector<IndicatorReq>{req(K::Sma, 5), req(K::Bbands, 20, 2, 2, 0),
                                                    req(K::Rsi, 14), req(K::PrevDay)});
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->kernels.size(), 4u);
  EXPECT_EQ(p->kernels[0].first_slot, 0u);
  EXPECT_EQ(p->kernels[1].first_slot, 1u);
  EXPECT_EQ(p->kernels[2].first_slot, 4u);
  EXPECT_EQ(p->kernels[3].first_slot, 5u);
  EXPECT_EQ(p->n_slots, 9u);

  EXPECT_TRUE(plan_indicators(std::vector<IndicatorReq>{}).ok());
  EXPECT_EQ(plan_indicators(std::vector<IndicatorReq>{})->n_slots, 0u);

  std::vector<IndicatorReq> many(128, req(K::Sma, 3));
  ASSERT_TRUE(plan_indicators(many).ok());
  EXPECT_EQ(plan_indicators(many)->n_slots, 128u);

  std::vector<IndicatorReq> bb(86, req(K::Bbands, 20, 2, 2, 0));
  EXPECT_EQ(plan_error(bb), "zu viele Indikator-Ausgaben (258 > 256)");
  // An earlier failure wins over the slot count.
  bb[85] = req(K::Bbands, 20, 2, 2, 7);
  EXPECT_EQ(plan_error(bb),
            "Indikator #85: MA-Typ 7 ungültig (0 SMA, 1 EMA, 2 WMA, 3 DEMA, 4 TEMA, 5 TRIMA, 6 KAMA, 8 T3)");
}

TEST(IndPlan, DerivedStates) {
  auto p = plan_indicators(std::vector<IndicatorReq>{
      req(K::Sma, 1), req(K::Macd, 26, 12, 9), req(K::Sar, 0.3, 0.2), req(K::T3, 5, 0.7),
      req(K::Ema, 3, 0, 0, 0, SRC_SLOT, 0), req(K::Ema, 3, 0, 0, 0, SRC_CLOSE, 0, DAY)});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->kernels[0].st.u.ma.kind, MaKind::Pass);
  const auto& m = p->kernels[1].st.u.macd;
  EXPECT_EQ(m.fast.n, 12);
  EXPECT_EQ(m.slow.n, 26);
  EXPECT_EQ(m.skip, 14);
  EXPECT_EQ(p->kernels[2].st.u.sar.a, 0.2);
  EXPECT_EQ(p->kernels[2].st.u.sar.AF, 0.2);
  // The T3 kind's own coefficients for 0.7 equal the fixed ones of the MA type.
  const auto& t3 = p->kernels[3].st.u.ma.t3;
  EXPECT_EQ(t3.c1, -0.3429999999999999);
  EXPECT_EQ(t3.c2, 2.4989999999999997);
  EXPECT_EQ(t3.c3, -6.068999999999999);
  EXPECT_EQ(t3.c4, 4.912999999999999);
  EXPECT_FALSE(p->kernels[4].started);
  EXPECT_TRUE(p->kernels[0].started);
  EXPECT_FALSE(p->kernels[0].htf.has_value());
  ASSERT_TRUE(p->kernels[5].htf.has_value());
  EXPECT_EQ(p->kernels[5].htf->tf, DAY);
  EXPECT_EQ(p->kernels[5].htf->cur, INT64_MIN);
  EXPECT_TRUE(std::isnan(p->kernels[5].htf->held[0]));
  // EMA factor pairs: alpha 2/(n+1), complement (n-1)/(n+1) from n = 3 on.
  const auto& e = p->kernels[4].st.u.ma.ema[0];
  EXPECT_EQ(e.alpha, 0.5);
  EXPECT_EQ(e.beta, 0.5);
}

}  // namespace
}  // namespace qb
