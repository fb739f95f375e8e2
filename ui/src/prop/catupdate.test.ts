import { describe, expect, it } from "vitest";
import { askText, diffValueLines, progressText, reviewRows, summaryText } from "./catupdate";

describe("catalogue update texts", () => {
  it("counts the found firms in the progress", () => {
    const cases: [any, number, string][] = [
      [{ done: 0, total: 4, firm: "Neue Firmen suchen" }, 3, "0 / 4 · Neue Firmen suchen"],
      [{ done: 3, total: 6, firm: "Beta" }, 3, "3 / 6 (inkl. 2 neue Firmen) · Beta"],
      [{ done: 6, total: 6, firm: "" }, 3, "6 / 6 (inkl. 2 neue Firmen) · …"],
    ];
    for (const [p, n, want] of cases) expect(progressText(p, n)).toBe(want);
  });

  it("sums up a run", () => {
    const results = [{ status: "same" }, { status: "same" }, { status: "new" }];
    const cases: [any, string][] = [
      [{ calls: 5, cost: 0.01234, cancelled: true, results }, "5 Aufrufe · Kosten 0.0123 $ · abgebrochen · 2 Firmen unverändert"],
      [{ calls: 1, cost: null, cancelled: false, results: [] }, "1 Aufrufe · Kosten unbekannt · 0 Firmen unverändert"],
      [{ calls: 2, cost: 0, cancelled: false, results }, "2 Aufrufe · Kosten 0.0000 $ · 2 Firmen unverändert"],
    ];
    for (const [r, want] of cases) expect(summaryText(r)).toBe(want);
  });

  it("writes the values of a difference", () => {
    const cases: [unknown, string[]][] = [
      [null, ["—"]],
      [undefined, ["—"]],
      ["https://a.example", ["https://a.example"]],
      [[], ["—"]],
      [["futures", "crypto"], ["futures, crypto"]],
      [[{ target_pct: 8, min_days: 4 }, { target_pct: 5 }], ["(target_pct: 8, min_days: 4), (target_pct: 5)"]],
      [{ name: "2-Step", accounts: [50000, 100000], dd_lock: true, phases: [{ target_pct: 8 }] },
        ["name: 2-Step", "accounts: 50000, 100000", "dd_lock: ja", "phases: (target_pct: 8)"]],
      [90, ["90"]],
      [false, ["nein"]],
      ["<b>fett</b>", ["<b>fett</b>"]],
    ];
    for (const [v, want] of cases) expect(diffValueLines(v)).toEqual(want);
  });

  it("offers all but the unchanged, ticking new and changed firms", () => {
    const rows = reviewRows({
      results: [
        { name: "A", status: "changed", firm: {} },
        { name: "B", status: "same", firm: {} },
        { name: "C", status: "error", error: "x" },
        { name: "D", status: "new", firm: {} },
      ],
    });
    expect(rows.map((r) => [r.result.name, r.ticked])).toEqual([["A", true], ["C", false], ["D", true]]);
  });

  it("names the calls and the model", () => {
    expect(askText({ firms: [{}, {}], max_new: 20, update_calls: 3, model: "x/y" })).toBe(
      "Die KI prüft 2 Firmen gegen ihre offiziellen Regelseiten und sucht neue Firmen (bis 20). " +
        "Das sind 3 Aufrufe plus einer je neuer Firma, mit Websuche über OpenRouter (Modell x/y).",
    );
    expect(askText({ firms: [], max_new: 20, update_calls: 1, model: "" })).toMatch(/über OpenRouter\.$/);
  });
});
