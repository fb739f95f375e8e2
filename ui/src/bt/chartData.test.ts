import { describe, expect, it } from "vitest";
import { TickMarkType, type Time } from "lightweight-charts";
import { linePoints, firstPart, crosshairTime, tickMark, priceText, priceDecimals } from "./chartData";

const times = [10, 20, 30, 40, 50, 60];
const vals = [1, 2, NaN, NaN, 5, 6];

describe("linePoints", () => {
  it("leaves a gap where the values are missing", () => {
    const p = linePoints(times, (j) => vals[j], 6, false) as any[];
    expect(p.map((x) => ("value" in x ? x.value : null))).toEqual([1, 2, null, null, 5, 6]);
    // The segment across the gap starts at the last value before it and is invisible.
    expect(p[1].color).toBe("rgba(0,0,0,0)");
    expect(p[0].color).toBeUndefined();
    expect(p[4].color).toBeUndefined();
    expect(p[5].color).toBeUndefined();
  });
  it("lets a stepped line rise unseen inside the gap", () => {
    const p = linePoints(times, (j) => vals[j], 6, true) as any[];
    expect("value" in p[2]).toBe(false);
    expect(p[3]).toEqual({ time: 40, value: 5, color: "rgba(0,0,0,0)" });
    expect(p[1].color).toBe("rgba(0,0,0,0)");
  });
  it("needs nothing hidden at the edges", () => {
    const v = [NaN, 1, 2, NaN];
    const p = linePoints(times, (j) => v[j], 4, true) as any[];
    expect(p).toEqual([{ time: 10 }, { time: 20, value: 1 }, { time: 30, value: 2 }, { time: 40 }]);
  });
});

describe("German chart texts", () => {
  const t = (Date.UTC(2024, 4, 18, 14, 0) / 1000) as Time;
  it("labels the axis and crosshair in German", () => {
    expect(crosshairTime(t)).toBe("Sa., 18.05.24, 14:00");
    expect(tickMark(t, TickMarkType.DayOfMonth)).toBe("18. Mai");
    expect(tickMark(t, TickMarkType.Month)).toBe("Mai");
    expect(tickMark(t, TickMarkType.Year)).toBe("2024");
    expect(tickMark(t, TickMarkType.Time)).toBe("14:00");
  });
  it("writes prices with a decimal comma", () => {
    expect(priceText(64123.5, 2)).toBe("64.123,50");
    expect(priceText(1.08345, 5)).toBe("1,08345");
  });
  it.each([
    [[100.25, 101.5, 99], 2],
    [[1.08345, 1.0834], 5],
    [[64123, 64200], 2],
  ])("closes %j need %i decimals", (closes, d) => {
    const ohlc = closes.flatMap((c) => [0, c, c, c, c]);
    expect(priceDecimals(ohlc, closes.length)).toBe(d);
  });
});

describe("firstPart", () => {
  // A window of bars 7000 … 11999.
  it.each([
    ["the last 90 bars and the free space after them", 11910, 12004, { lo: 4890, hi: 5000 }],
    ["a view inside the window", 9000, 9100, { lo: 1980, hi: 2121 }],
    ["a view reaching before the window", 6990, 7050, { lo: 0, hi: 71 }],
    ["fractional edges, widened to whole bars", 9000.4, 9099.6, { lo: 1980, hi: 2121 }],
  ])("%s", (_, from, to, want) => {
    expect(firstPart(from, to, 7000, 5000, 20)).toEqual(want);
  });
  it("draws a window that is mostly in view whole at once", () => {
    expect(firstPart(8000, 10500, 7000, 5000, 20)).toBeNull();
    expect(firstPart(0, 100, 0, 150, 20)).toBeNull();
  });
});
