import { describe, expect, it } from "vitest";
import { MC_START, countOr, cumulative, mcCfg, rateText } from "./robust";

describe("robustness forms", () => {
  it("sends the start options as the command expects them", () => {
    expect(mcCfg(MC_START)).toEqual({ shuffle: false, runs: 1000, variation: 0, keep_sign: true, dd_pct: false, dd_mult: 2 });
  });
  it.each([
    [20, 0.2], ["20", 0.2], ["", 0], [null, 0], ["x", 0], [0, 0],
  ])("variation %s → %s", (v, want) => {
    expect(mcCfg({ ...MC_START, variation: v as any }).variation).toBe(want);
  });
  it.each([
    ["", 2], [null, 2], [0, 2], ["abc", 2], [1.5, 1.5], ["3", 3],
  ])("threshold %s → %s", (v, want) => {
    expect(mcCfg({ ...MC_START, dd_mult: v as any }).dd_mult).toBe(want);
  });
  it("window counts fall back on empty or 0", () => {
    expect(countOr("", 100)).toBe(100);
    expect(countOr(0, 250)).toBe(250);
    expect(countOr("12", 100)).toBe(12);
  });
  it("cumulative share and rates", () => {
    expect(cumulative([1, 1, 2])).toEqual([25, 50, 100]);
    expect(cumulative([0, 0])).toEqual([0, 0]);
    expect(rateText(3, 4)).toBe("75,0 %");
    expect(rateText(0, 0)).toBe("–");
  });
});
