import { describe, expect, it } from "vitest";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import {
  LOCALE, numberFormat, dateFormat, fmtUpTo, fmtNum, fmtPct, signClass, fmtTime, fmtDay, fmtRows, fmtMs, tfValid, parseMarks, normEol,
  TrialMatrix, rejectNote,
} from "./format";

describe("fmtNum", () => {
  it.each([
    [1234567.891, 2, "1.234.567,89"],
    [0.5, 0, "1"],
    [-12.3456, 3, "-12,346"],
    [0, 2, "0,00"],
    [null, 2, "—"],
    [undefined, 2, "—"],
    [NaN, 2, "—"],
    [Infinity, 2, "∞"],
    [-Infinity, 2, "\u2212∞"],
  ])("%s with %i digits", (x, d, want) => {
    expect(fmtNum(x as any, d as number)).toBe(want);
  });
  it("defaults to two digits", () => expect(fmtNum(3)).toBe("3,00"));
});

describe("fmtNum of zero", () => {
  it.each([[-0, "0,00"], [-0.001, "0,00"], [-5, "-5,00"], [0.004, "0,00"]])("%s → %s", (x, want) => {
    expect(fmtNum(x)).toBe(want);
  });
});

describe("fmtPct and signClass", () => {
  it("percent", () => {
    expect(fmtPct(12.5)).toBe("12,50 %");
    expect(fmtPct(null)).toBe("—");
    expect(fmtPct(NaN)).toBe("— %");
  });
  it.each([[1, "pos"], [-0.1, "neg"], [0, ""], [NaN, ""], [null, ""], [-Infinity, "neg"]])(
    "%s", (x, c) => expect(signClass(x as any)).toBe(c));
});

describe("times", () => {
  it("fmtTime is UTC", () => expect(fmtTime(1700000000)).toBe("2023-11-14 22:13"));
  it("fmtDay", () => {
    expect(fmtDay(0)).toBe("1970-01-01");
    expect(fmtDay(19675)).toBe("2023-11-14");
  });
  it("fmtMs", () => {
    expect(fmtMs(3.14)).toBe("3,1");
    expect(fmtMs(12.6)).toBe("13");
  });
});

describe("rows and timeframe", () => {
  it.each([[2_500_000, "2,5 Mio."], [12_345, "12 Tsd."], [999, "999"]])("%i rows", (n, s) =>
    expect(fmtRows(n)).toBe(s));
  it.each([["", true], ["1h", true], ["15m", true], ["0m", false], ["15", false], ["01h", false], ["4 h", false]])(
    "tf %s", (t, ok) => expect(tfValid(t)).toBe(ok));
});

describe("compiler marks", () => {
  it("pairs a message with its arrow line", () => {
    const text = [
      "  --> early.rs:1:1",
      "error[E0425]: cannot find value `x` in this scope",
      " --> strategy.rs:7:13",
      "warning: unused variable: `y`",
      "  --> strategy.rs:9:9",
      "  --> strategy.rs:10:1",
    ].join("\n");
    expect(parseMarks(text)).toEqual([
      { line: 7, col: 13, severity: "error", message: "cannot find value `x` in this scope" },
      { line: 9, col: 9, severity: "warning", message: "unused variable: `y`" },
    ]);
  });
  it("an arrow before any message gives no mark", () => expect(parseMarks(" --> a.rs:1:2")).toEqual([]));
  it("CR LF only difference is clean", () => expect(normEol("a\r\nb")).toBe(normEol("a\nb")));
});

describe("TrialMatrix and notes", () => {
  it("reads rows", () => {
    // p=1, c=2, g=1: stride 7
    const m = new TrialMatrix(new Float64Array([5, 10, 11, 0.5, 0.9, 1, 0, 6, 20, 21, 0.7, 0.8, 0, 1]), 1, 2, 1);
    expect(m.rows).toBe(2);
    expect([m.input(1, 0), m.criterion(1, 1), m.score(1), m.stability(0)]).toEqual([6, 21, 0.7, 0.9]);
    expect([m.fullBudget(0), m.peak(0), m.fullBudget(1), m.peak(1)]).toEqual([true, false, false, true]);
  });
  it("rejection note", () => {
    expect(rejectNote({ intents: 10, rejected: { margin: 6 } }, 3)).toBe("6 von 10 Absichten verworfen: margin 6");
    expect(rejectNote({ intents: 10, rejected: { margin: 4 } }, 3)).toBe("");
    expect(rejectNote({ intents: 2, rejected: { size: 1 } }, 0)).toBe("1 von 2 Absichten verworfen: size 1");
  });
});

import { parseDay, germanDay } from "./dates";
describe("parseDay", () => {
  it.each([
    ["", ""],
    ["  ", ""],
    ["2024-05-18", "2024-05-18"],
    ["2024-5-8", "2024-05-08"],
    ["18.05.2024", "2024-05-18"],
    ["8.5.2024", "2024-05-08"],
    [" 01.01.2023 ", "2023-01-01"],
    ["31.02.2024", null],
    ["2024-13-01", null],
    ["18.05.24", null],
    ["05/18/2024", null],
    ["heute", null],
  ])("%j gives %j", (text, want) => expect(parseDay(text)).toBe(want));
  it("writes the German form back", () => expect(germanDay("2024-05-08")).toBe("08.05.2024"));
});

describe("the one German format", () => {
  it.each([
    [1234.5, 0, "1.235"],
    [1234.5, 3, "1.234,5"],
    [0.000012345678, 8, "0,00001235"],
    [2000, 3, "2.000"],
  ])("fmtUpTo(%s, %i) → %s", (x, max, want) => expect(fmtUpTo(x, max)).toBe(want));
  it("builds each format once, in de-DE", () => {
    const f = numberFormat({ maximumFractionDigits: 1 });
    expect(numberFormat({ maximumFractionDigits: 1 })).toBe(f);
    expect(f.resolvedOptions().locale).toBe(LOCALE);
    expect(dateFormat({ timeZone: "UTC", year: "numeric" }).resolvedOptions().locale).toBe(LOCALE);
  });
  // Another formatter elsewhere would follow the browser's or the process's language.
  it("is set up nowhere else in the page's sources", () => {
    const root = fileURLToPath(new URL("..", import.meta.url));
    const own = fileURLToPath(new URL("./format.ts", import.meta.url));
    const bad: string[] = [];
    for (const rel of readdirSync(root, { recursive: true }) as string[]) {
      const file = join(root, rel);
      if (file === own || !/\.(ts|svelte)$/.test(rel) || /\.test\.ts$/.test(rel)) continue;
      const src = readFileSync(file, "utf8");
      for (const m of src.matchAll(/new Intl\.\w+|\.toLocale\w*String\(|["']de-DE["']/g)) bad.push(`${rel}: ${m[0]}`);
    }
    expect(bad).toEqual([]);
  });
});
