import { describe, expect, it } from "vitest";
import {
  fmtRate, formFromProgram, missingText, parseNumbers, passRate, passedLine, programFromForm, programLabel, staleProgramCount,
} from "./propfmt";

describe("preset form", () => {
  it("reads number lists split at blanks and semicolons with a decimal comma", () => {
    expect(parseNumbers("1000;2000")).toEqual([1000, 2000]);
    expect(parseNumbers(" 1,5 ")).toEqual([1.5]);
    expect(parseNumbers("50000  100000 x")).toEqual([50000, 100000]);
  });

  it("builds a program from the form and back", () => {
    const f = formFromProgram(null);
    f.name = "  Mein  ";
    f.dd = "1000; 2000";
    f.ddUnit = "amt";
    f.daily = "1,5";
    f.phases[0].min_days = "x";
    f.ddMode = "static";
    f.ddLock = true;
    f.notChecked = "a\n\n b \n";
    const p: any = programFromForm(f, new Date(Date.UTC(2027, 0, 2)));
    expect(p.name).toBe("Mein");
    expect(p.accounts).toEqual([50000, 100000]);
    expect(p.max_dd).toEqual([1000, 2000]);
    expect(p.max_dd_pct).toBeUndefined();
    expect(p.daily_loss_pct).toBe(1.5);
    expect(p.phases).toEqual([{ target_pct: 8, min_days: 0, max_days: 0 }]);
    expect(p.dd_lock).toBe(false);
    expect(p.not_checked).toEqual(["a", "b"]);
    expect(p.stand).toBe("2027-01-02");
    expect("consistency_pct" in p).toBe(false);
    const back = formFromProgram(p);
    expect(back.dd).toBe("1000 2000");
    expect(back.ddUnit).toBe("amt");
    expect(back.daily).toBe("1.5");
    expect(back.dailyUnit).toBe("pct");
  });
});

describe("tab formats", () => {
  it("counts a year-month stand from the month's first day", () => {
    const firms = [{ program: [{ stand: "2026-10" }, { stand: "2026-12-01" }, { stand: "" }] }];
    expect(staleProgramCount(firms, new Date(Date.UTC(2026, 11, 1)))).toBe(1);
    expect(staleProgramCount(firms, new Date(Date.UTC(2026, 10, 30)))).toBe(0);
  });

  it("reads the pass rate at the chosen scale and words the hints", () => {
    const sizes = [0.25, 0.5, 0.75, 1, 1.25, 1.5, 1.75, 2];
    const c = { size: 1.25, steps: 2, stress: { rates: [0, 0, 0, 0.1, 0.62, 0, 0, 0] },
      hints: { size: 1.25, only: "qty", consistency: false, slow: false, phase: 1, progress: 0.4 } };
    expect(fmtRate(passRate(c, sizes))).toBe("62 %");
    expect(missingText(c)).toBe("besteht bei 1,25× · nur Kontrakte verhindert den Pass · Phase 1 von 2 bestanden");
    expect(missingText({ steps: 1, hints: { progress: 0.42, phase: 0 } })).toBe("42 % des Ziels erreicht");
    expect(fmtRate(null)).toBe("—");
  });
});

describe("words of the tab", () => {
  it("counts challenges and firms in singular and plural", () => {
    const cases: [number, number, string][] = [
      [0, 0, "Besteht keine Challenge"],
      [1, 1, "Besteht 1 Challenge bei 1 Firma"],
      [2, 1, "Besteht 2 Challenges bei 1 Firma"],
      [5, 3, "Besteht 5 Challenges bei 3 Firmen"],
    ];
    for (const [n, k, want] of cases) expect(passedLine(n, k)).toBe(want);
  });

  it("names the steps of a program once", () => {
    const cases: [string, number, string][] = [
      ["1-Step", 1, "1-Step"],
      ["2-step Evaluation", 2, "2-step Evaluation"],
      ["Instant Funding", 0, "Instant Funding"],
      ["Challenge", 2, "Challenge 2-Step"],
      ["1-Step", 2, "1-Step 2-Step"],
      ["", 0, "Instant"],
    ];
    for (const [name, steps, want] of cases) expect(programLabel(name, steps)).toBe(want);
  });
});
