// What the price chart hands its series: line points with real gaps, and German axis texts.
import { TickMarkType, type Time, type UTCTimestamp } from "lightweight-charts";
import { dateFormat, numberFormat } from "../lib/format";

export type LinePoint = { time: Time; value: number; color?: string } | { time: Time };
const HIDDEN = "rgba(0,0,0,0)";

/**
 * Line points of one float row. A missing value (NaN) is a whitespace point. The chart would still
 * join the values on either side of a gap, so the segment that crosses it is drawn invisible: a
 * segment takes the colour of its first point. A stepped line also rises at the first point after
 * the gap; the gap's last point carries that value invisibly, so the rise happens unseen.
 */
export function linePoints(times: ArrayLike<number>, value: (j: number) => number, n: number, stepped: boolean): LinePoint[] {
  const out: LinePoint[] = new Array(n);
  let lastValued = -1;
  for (let j = 0; j < n; j++) {
    const t = times[j] as UTCTimestamp;
    const v = value(j);
    if (!Number.isFinite(v)) {
      out[j] = { time: t };
      continue;
    }
    if (lastValued >= 0 && lastValued < j - 1) {
      out[lastValued] = { ...(out[lastValued] as { time: Time; value: number }), color: HIDDEN };
      if (stepped) out[j - 1] = { time: times[j - 1] as UTCTimestamp, value: v, color: HIDDEN };
    }
    out[j] = { time: t, value: v };
    lastValued = j;
  }
  return out;
}

/**
 * The part of a fresh window of S bars starting at bar x that is drawn before the rest: the view
 * (absolute bars `from` … `to`) and `pad` bars either side, as window positions lo … hi − 1; null
 * when that is half the window or more, which is then drawn whole at once.
 */
export function firstPart(from: number, to: number, x: number, S: number, pad: number): { lo: number; hi: number } | null {
  const lo = Math.max(0, Math.min(S, Math.floor(from) - x - pad));
  const hi = Math.max(lo, Math.min(S, Math.ceil(to) - x + pad + 1));
  return hi - lo < S / 2 ? { lo, hi } : null;
}

const utc = (o: Intl.DateTimeFormatOptions) => dateFormat({ timeZone: "UTC", ...o });
const CROSS = utc({ weekday: "short", day: "2-digit", month: "2-digit", year: "2-digit", hour: "2-digit", minute: "2-digit" });
const YEAR = utc({ year: "numeric" });
const MONTH = utc({ month: "short" });
const DAY = utc({ day: "numeric", month: "short" });
const TIME = utc({ hour: "2-digit", minute: "2-digit" });
const SECONDS = utc({ hour: "2-digit", minute: "2-digit", second: "2-digit" });

const date = (t: Time) => new Date((t as number) * 1000);

/** The crosshair's time label: "Sa., 18.05.24, 14:00". */
export const crosshairTime = (t: Time): string => CROSS.format(date(t));

/** The time axis labels: year, month, day, time of day. */
export function tickMark(t: Time, type: TickMarkType): string {
  const d = date(t);
  switch (type) {
    case TickMarkType.Year: return YEAR.format(d);
    case TickMarkType.Month: return MONTH.format(d);
    case TickMarkType.DayOfMonth: return DAY.format(d);
    case TickMarkType.Time: return TIME.format(d);
    default: return SECONDS.format(d);
  }
}

/** A price in German with d decimals. */
export function priceText(p: number, d: number): string {
  return numberFormat({ minimumFractionDigits: d, maximumFractionDigits: d }).format(p);
}

/** Decimals the prices need (2 to 8), from a sample of closes. */
export function priceDecimals(ohlc: ArrayLike<number>, bars: number): number {
  let d = 2;
  const step = Math.max(1, Math.floor(bars / 200));
  for (let j = 0; j < bars; j += step) {
    const c = ohlc[j * 5 + 4];
    if (!Number.isFinite(c)) continue;
    while (d < 8 && Math.abs(c * 10 ** d - Math.round(c * 10 ** d)) > 1e-7 * Math.max(1, Math.abs(c * 10 ** d))) d++;
  }
  return d;
}
