// The figures behind the optimiser's result tabs: score distribution, heatmap cells, Pareto front.
import { fmtMs, fmtNum, type TrialMatrix } from "../lib/format";

export type Histogram = { lo: number; width: number; counts: number[] };

/** 40 bins from the smallest value; the largest falls into the last bin. */
export function histogram(sorted: number[], bins = 40): Histogram {
  const lo = sorted[0], hi = sorted[sorted.length - 1];
  const width = hi - lo > 0 ? (hi - lo) / bins : 1;
  const counts = new Array(bins).fill(0);
  for (const x of sorted) counts[Math.min(bins - 1, Math.max(0, Math.floor((x - lo) / width)))]++;
  return { lo, width, counts };
}

/** The sorted value at index round(q · (n − 1)). */
export const quantileOf = (sorted: number[], q: number) => sorted[Math.round(q * (sorted.length - 1))];

export type Axis = { lo: number; hi: number; step: number };
export type AxisCells = { count: number; cell: (v: number) => number; label: (k: number) => number };

/** One cell per grid value up to 60 values, else 30 equal bins over [lo, hi]. */
export function axisCells(a: Axis): AxisCells {
  const values = a.step > 0 ? Math.floor((a.hi - a.lo) / a.step + 1e-9) + 1 : Infinity;
  if (values <= 60) return { count: values, cell: (v) => Math.round((v - a.lo) / a.step), label: (k) => a.lo + k * a.step };
  const w = (a.hi - a.lo) / 30 || 1;
  return {
    count: 30,
    cell: (v) => Math.min(29, Math.max(0, Math.floor((v - a.lo) / w))),
    label: (k) => a.lo + (k + 0.5) * w,
  };
}

export type HeatCell = { trial: number; n: number };

/** Per cell the full trial with the best first score (NaN scores never win) and the trial count. */
export function heatCells(m: TrialMatrix, xi: number, yi: number, xa: AxisCells, ya: AxisCells): Map<string, HeatCell> {
  const cells = new Map<string, HeatCell>();
  for (let t = 0; t < m.rows; t++) {
    if (!m.fullBudget(t)) continue;
    const key = `${xa.cell(m.input(t, xi))},${ya.cell(m.input(t, yi))}`;
    const c = cells.get(key);
    if (!c) {
      cells.set(key, { trial: t, n: 1 });
      continue;
    }
    c.n++;
    const s = m.score(t), b = m.score(c.trial);
    if (!Number.isNaN(s) && (Number.isNaN(b) || s > b)) c.trial = t;
  }
  return cells;
}

export const BLUES = ["#0e3d7e", "#1757ac", "#2370cd", "#338ced", "#6aabf1", "#9dc8f7", "#cce3fd"];

/** A share in [0, 1] as a colour between the seven blues, dark to light. */
export function blue(share: number): string {
  const x = Math.min(1, Math.max(0, share)) * (BLUES.length - 1);
  const i = Math.min(BLUES.length - 2, Math.floor(x));
  const f = x - i;
  const a = BLUES[i], b = BLUES[i + 1];
  const ch = (s: string, k: number) => parseInt(s.slice(1 + 2 * k, 3 + 2 * k), 16);
  const mix = [0, 1, 2].map((k) => Math.round(ch(a, k) + (ch(b, k) - ch(a, k)) * f).toString(16).padStart(2, "0"));
  return "#" + mix.join("");
}

export type Point = { trial: number; x: number; y: number };

/** The trials no other beats on both costs (costs: values negated where higher is better). */
export function paretoFront(points: Point[], xHigher: boolean, yHigher: boolean): Point[] {
  const cost = (p: Point) => [xHigher ? -p.x : p.x, yHigher ? -p.y : p.y];
  const sorted = [...points].sort((a, b) => {
    const [ax, ay] = cost(a), [bx, by] = cost(b);
    return ax - bx || ay - by;
  });
  const front: Point[] = [];
  let best = Infinity;
  for (const p of sorted) {
    const y = cost(p)[1];
    if (y < best) {
      front.push(p);
      best = y;
    }
  }
  return front;
}

/** The footer under a finished optimisation: its size and hash, then where the time went. */
export function optFooter(s: any): string {
  const bars = Number(s?.bars ?? 0);
  let out = `${fmtNum(s?.runs ?? 0, 0)} Läufe · ${fmtNum(bars / 1e6, 0)} Mio. Bars · Hash ${s?.hash ?? "—"}`;
  if (typeof s?.id === "number") out += " · gespeichert";
  const tm = s?.timings ?? {};
  const sec = Number(tm.opt) / 1000;
  const rate = bars / 1e6 / Math.max(Number.isFinite(sec) ? sec : 0, 0.001);
  out += ` · rustc/Cache ${fmtMs(tm.compile)} ms · Laden ${fmtMs(tm.load)} ms · Optimierung ${fmtNum(sec, 2)} s · ${fmtNum(rate, 0)} Mio. Bars/s`;
  return out;
}
