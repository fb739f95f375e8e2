import { describe, expect, it } from "vitest";
import {
  askText, defaultPlan, lowerBars, overlayPlan, periodWarnings, propChoices, propDescription, rulesText, shownAttempts,
  targetsText, type Plan,
} from "./loopfmt";

const MARKET = { dataset: "csv/WAVE/1h", tf: "1h", from: "2024-01-01", to: "", roll: "utc" };
const PROPS = { capital: 100000, sizing: "pct", size: 100, direction: "both", commission: "none", commissionValue: 0, slippage: 0 };
const plan = (): Plan => defaultPlan(MARKET, PROPS);

const PROGRAM = {
  name: "2-Step", accounts: [50000, 100000], currency: "USD",
  phases: [{ target_pct: 8, min_days: 4 }, { target: [2500, 5000], min_days: 0 }],
  daily_loss_pct: 5, max_dd: 10000, dd: "trail_eod", consistency_pct: 30, overnight: false, weekend: true,
  not_checked: ["News-Handel"],
};

describe("the plan form", () => {
  it("starts from the market bar with the two default targets", () => {
    const p = plan();
    expect(p.markets).toEqual([{ dataset: "csv/WAVE/1h", tf: "1h" }]);
    expect(targetsText(p.targets)).toBe("Profit Factor ≥ 1,30 · Closed Trades ≥ 100");
    expect([p.oos, p.count, p.minutes, p.families, p.budget, p.prop, p.start]).toEqual([0.3, 1, 30, 3, 128, null, null]);
  });

  it("lays a proposal over the defaults", () => {
    const p = overlayPlan(plan(), { name: "Idee", targets: [{ crit: "Sharpe Ratio", min: 1 }], count: 2 });
    expect(p.name).toBe("Idee");
    expect(p.targets).toEqual([{ crit: "Sharpe Ratio", min: 1, max: null, oosMin: null, oosMax: null }]);
    expect(p.count).toBe(2);
    expect(p.markets).toEqual(plan().markets);
    expect(overlayPlan(plan(), null)).toEqual(plan());
  });

  it.each([
    [100, null, 80, null],
    [-5, 20, -6, 24],
    [1.3, null, 1.04, null],
    [0, 0, 0, 0],
  ])("lowers min %s and max %s to %s and %s", (min, max, lo, hi) => {
    const p = plan();
    p.targets = [{ crit: "X", min, max, oosMin: min, oosMax: max }];
    const t = lowerBars(p).targets[0];
    expect([t.min, t.max, t.oosMin, t.oosMax]).toEqual([lo, hi, lo, hi]);
  });

  it.each([[0.5, 0.4], [0.06, 0.05], [1, 0.8]])("lowers a prop share %s to %s", (rate, want) => {
    const p = plan();
    p.prop = { id: "a", label: "a", program: PROGRAM, account: 0, rate };
    p.start = { name: "x.rs", src: "" };
    const out = lowerBars(p);
    expect(out.prop!.rate).toBe(want);
    expect(out.start).toBeNull();
    expect(p.prop.rate).toBe(rate);
  });

  it("warns about a period without data", () => {
    const ds = [{ spec: "csv/WAVE/1h", first: "2024-01-01 00:00:00", last: "2024-06-30 23:00:00" }];
    const p = plan();
    expect(periodWarnings(p, ds)).toEqual([]);
    p.from = "2024-07-01";
    expect(periodWarnings(p, ds)).toEqual(["csv/WAVE/1h: keine Daten im Zeitraum (vorhanden: 01.01.2024 bis 30.06.2024)"]);
    p.from = "";
    p.to = "2024-01-01";
    expect(periodWarnings(p, ds)).toHaveLength(1);
    p.to = "2024-01-02";
    expect(periodWarnings(p, ds)).toEqual([]);
  });
});

describe("prop goals", () => {
  it("offers every account size of programs with phases", () => {
    const list = propChoices({
      firms: [{ name: "FTMO", program: [PROGRAM, { name: "leer", accounts: [1], phases: [] }] }],
      custom: [{ id: 7, program: { ...PROGRAM, name: "Meins", accounts: [25000] } }],
    });
    expect(list.map((c) => [c.id, c.label, c.account])).toEqual([
      ["FTMO|2-Step|50000", "FTMO · 2-Step · 50.000", 0],
      ["FTMO|2-Step|100000", "FTMO · 2-Step · 100.000", 1],
      ["custom:7|25000", "Eigene · Meins · 25.000", 0],
    ]);
    expect(propChoices(null)).toEqual([]);
  });

  it("states the rules as amounts of the chosen account", () => {
    expect(rulesText(PROGRAM, 1)).toBe(
      "Konto 100.000 USD · Phase 1 +8.000 USD (≥ 4 Tage), Phase 2 +5.000 USD · Tagesverlust 5.000 USD · " +
      "Max DD 10.000 USD (trailing EOD) · Konsistenz 30 % · nicht über Nacht");
    expect(rulesText({ accounts: [1000], phases: [{ target_pct: 10 }] }, 0)).toBe(
      "Konto 1.000 · Phase 1 +100 · Tagesverlust keine · Max DD keine (statisch)");
    expect(propDescription({ id: "", label: "", program: PROGRAM, account: 0, rate: 0.5 })).toMatch(
      /Startkapital = Kontogröße; gilt In-Sample und Out-of-Sample auf jedem Markt\. Nicht geprüft: News-Handel\.$/);
  });
});

describe("attempts", () => {
  const attempts = [
    { n: 1, name: "a.rs", result: "compile", score: 0, isV: [] },
    { n: 2, name: "b.rs", result: "miss", score: 60, isV: [[1.1, 80]] },
    { n: 3, name: "c.rs", result: "no_oos", score: 100, isV: [[1.5, 120]] },
    { n: 4, name: "d.rs", result: "crash", score: 0, isV: [] },
  ];

  it("shows the finds, else the best rated attempt", () => {
    expect(shownAttempts({ attempts, found: [] })).toEqual({ find: false, list: [2] });
    expect(shownAttempts({ attempts, found: [{ attempt: 1 }] })).toEqual({ find: true, list: [1] });
    expect(shownAttempts({ attempts: [attempts[0]], found: [] })).toEqual({ find: false, list: [] });
  });

  it("asks the chat with the closest attempts", () => {
    const p = plan();
    p.name = "Wellen";
    expect(askText({ plan: p, attempts, found: [] })).toBe([
      "Mein Loop „Wellen“ hat 0 von 1 Strategien gefunden (Ziele: Profit Factor ≥ 1,30, Closed Trades ≥ 100). Die knappsten Versuche (In-Sample):",
      "- „c.rs“ Score 100,0: Profit Factor 1,50, Closed Trades 120",
      "- „b.rs“ Score 60,0: Profit Factor 1,10, Closed Trades 80",
      "Was sollte ich am Plan ändern?",
    ].join("\n"));
  });
});
