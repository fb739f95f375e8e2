import { describe, expect, it } from "vitest";
import { TrialMatrix } from "../lib/format";
import { axisCells, blue, heatCells, histogram, paretoFront, quantileOf } from "./analysis";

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
