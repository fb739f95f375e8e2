// Shared look of the report's small charts.
import type uPlot from "uplot";
import { fmtNum } from "../lib/format";

export const COLORS = {
  text: "#d9dee5", muted: "#8a94a3", line: "#2a313b", pos: "#26a69a", neg: "#ef5350", accent: "#f0b429",
};

export function axis(values?: (v: number) => string, extra: Partial<uPlot.Axis> = {}): uPlot.Axis {
  return {
    stroke: COLORS.muted,
    grid: { stroke: COLORS.line, width: 1 },
    ticks: { stroke: COLORS.line, width: 1 },
    font: "11px system-ui, sans-serif",
    ...(values ? { values: (_u: uPlot, vals: number[]) => vals.map((v) => (v === null ? "" : values(v))) } : {}),
    ...extra,
  };
}

/** Axis labels without decimals. */
export const whole = (v: number) => fmtNum(v, 0);

/** German dates on a time axis (UTC). */
export function dayLabel(sec: number): string {
  const d = new Date(sec * 1000);
  return `${String(d.getUTCDate()).padStart(2, "0")}.${String(d.getUTCMonth() + 1).padStart(2, "0")}.${String(d.getUTCFullYear()).slice(2)}`;
}

/** Tick steps of an axis of whole numbers (trade counts, bars). */
export const WHOLE_INCRS = [1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000, 50000, 100000, 200000, 500000, 1e6];

/** A whole-number scale with one unit of room on both sides. */
export const wholeRange = (_u: uPlot, min: number, max: number): uPlot.Range.MinMax => [Math.floor(min) - 1, Math.ceil(max) + 1];
