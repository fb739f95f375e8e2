// The option forms of the robustness analyses and the texts of the frequency report card.
import { fmtNum, numberFormat } from "./format";

export type McForm = {
  shuffle: boolean;
  runs: number;
  variation: number | string | null; // percent, as typed
  keep_sign: boolean;
  dd_pct: boolean;
  dd_mult: number | string | null;
};

export const MC_START: McForm = { shuffle: false, runs: 1000, variation: 0, keep_sign: true, dd_pct: false, dd_mult: 2 };

const num = (v: unknown) => (v === null || v === undefined || v === "" ? NaN : Number(v));

/** The variation as a share (empty or not a number: 0). */
export function mcVariation(v: unknown): number {
  const x = num(v);
  return Number.isFinite(x) ? x / 100 : 0;
}

/** The drawdown factor (empty, 0 or not a number: 2). */
export function mcMult(v: unknown): number {
  const x = num(v);
  return Number.isFinite(x) && x !== 0 ? x : 2;
}

/** The `cfg` of the command from the form. */
export function mcCfg(f: McForm) {
  return {
    shuffle: f.shuffle, runs: f.runs, variation: mcVariation(f.variation), keep_sign: f.keep_sign,
    dd_pct: f.dd_pct, dd_mult: mcMult(f.dd_mult),
  };
}

/** A whole count from the form, or the default when empty, 0 or not a number. */
export function countOr(v: unknown, fallback: number): number {
  const x = num(v);
  return Number.isFinite(x) && x !== 0 ? x : fallback;
}

/** Cumulative share in percent of histogram counts. */
export function cumulative(counts: number[]): number[] {
  const total = counts.reduce((a, b) => a + b, 0);
  let run = 0;
  return counts.map((c) => ((run += c), total > 0 ? (run / total) * 100 : 0));
}

/** Bin centres lo + (b + 0.5) · width. */
export function binCentres(h: { lo: number; width: number; counts: number[] }): number[] {
  return h.counts.map((_, b) => h.lo + (b + 0.5) * h.width);
}

const compactNf = numberFormat({ notation: "compact", maximumFractionDigits: 1 });
/** Short German axis labels: "1,2 Mio.", "12.345". */
export function fmtCompact(x: number | null | undefined): string {
  if (x === null || x === undefined || !Number.isFinite(x)) return "—";
  return compactNf.format(x);
}

/** "{} %" of k/n with one decimal, or "–" without cases. */
export function rateText(k: number, n: number): string {
  return n > 0 ? `${fmtNum((100 * k) / n, 1)} %` : "–";
}
