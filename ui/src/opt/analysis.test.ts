import { describe, expect, it } from "vitest";
import { TrialMatrix } from "../lib/format";
import { axisCells, blue, heatCells, histogram, optFooter, paretoFront, quantileOf } from "./analysis";

describe("result figures", () => {
  it("bins scores and reads quantiles", () => {
    const s = [0, 1, 2, 3, 4, 5, 6, 7, 8, 40];
    const h = histogram(s);
    expect(h.width).toBe(1);
    expect(h.counts[39]).toBe(1);
    expect(h.counts.reduce((a, b) => a + b, 0)).toBe(10);
    expect(histogram([3, 3]).width).toBe(1);
    expect(quantileOf(s, 0.5)).toBe(5); // round(4.5) = 5
    expect(quantileOf(s, 0.05)).toBe(0);
    expect(quantileOf(s, 0.95)).toBe(40);
  });
  it("uses one cell per value up to 60 values, else 30 bins", () => {
    const a = axisCells({ lo: 0, hi: 59, step: 1 });
    expect(a.count).toBe(60);
    expect(a.cell(7)).toBe(7);
    const b = axisCells({ lo: 0, hi: 60, step: 1 });
    expect(b.count).toBe(30);
    expect(b.cell(60)).toBe(29);
    expect(b.label(0)).toBe(1);
    expect(axisCells({ lo: 0, hi: 1, step: 0 }).count).toBe(30);
  });
  it("keeps the best full trial per cell", () => {
    // p = 2, c = 0, g = 1: x, y, score, stability, full, peak
    const rows = [
      [0, 0, 5, 0, 1, 0], [0, 0, 9, 0, 1, 0], [0, 0, NaN, 0, 1, 0], [0, 0, 99, 0, 0, 0], [1, 0, 1, 0, 1, 0],
    ];
    const m = new TrialMatrix(new Float64Array(rows.flat()), 2, 0, 1);
    const ax = axisCells({ lo: 0, hi: 1, step: 1 });
    const cells = heatCells(m, 0, 1, ax, ax);
    expect(cells.get("0,0")).toEqual({ trial: 1, n: 3 });
    expect(cells.get("1,0")).toEqual({ trial: 4, n: 1 });
  });
  it("interpolates the blues", () => {
    expect(blue(0)).toBe("#0e3d7e");
    expect(blue(1)).toBe("#cce3fd");
    expect(blue(2)).toBe("#cce3fd");
  });
  it("finds the Pareto front", () => {
    const pts = [
      { trial: 0, x: 10, y: 100 }, { trial: 1, x: 5, y: 80 }, { trial: 2, x: 20, y: 150 }, { trial: 3, x: 12, y: 90 },
    ];
    // x = drawdown (lower better), y = profit (higher better)
    expect(paretoFront(pts, false, true).map((p) => p.trial)).toEqual([1, 0, 2]);
  });
});

describe("optimiser footer", () => {
  it("gives runs, bars, hash, the stored mark and the timing line", () => {
    const s = { runs: 399, bars: 79_800_000, hash: "ab12", id: 7, timings: { compile: 3.24, load: 12.6, opt: 1234.5 } };
    expect(optFooter(s)).toBe(
      "399 Läufe · 80 Mio. Bars · Hash ab12 · gespeichert · rustc/Cache 3,2 ms · Laden 13 ms · Optimierung 1,23 s · 65 Mio. Bars/s",
    );
    // Not stored (cancelled), and a run too quick to measure: the rate takes at least a millisecond.
    const quick = { runs: 12000, bars: 2_000_000, hash: "ff", timings: { compile: 0, load: 0, opt: 0 } };
    expect(optFooter(quick)).toBe(
      "12.000 Läufe · 2 Mio. Bars · Hash ff · rustc/Cache 0,0 ms · Laden 0,0 ms · Optimierung 0,00 s · 2.000 Mio. Bars/s",
    );
  });
});
