// Shared number and time formatting, label tables and readers of the float replies.

/** The page's one locale: German numbers and dates whatever the browser or process reports. */
export const LOCALE = "de-DE";

const numberFormats = new Map<string, Intl.NumberFormat>();
/** The German number format with these options, built once. */
export function numberFormat(opts: Intl.NumberFormatOptions = {}): Intl.NumberFormat {
  const key = JSON.stringify(opts);
  let f = numberFormats.get(key);
  if (!f) numberFormats.set(key, (f = new Intl.NumberFormat(LOCALE, opts)));
  return f;
}

/** The German date format with these options (give `timeZone` for anything but local time). */
export function dateFormat(opts: Intl.DateTimeFormatOptions = {}): Intl.DateTimeFormat {
  return new Intl.DateTimeFormat(LOCALE, opts);
}

// No sign on a zero: -0 and values that round to 0 show as 0,00.
const nf = (d: number) => numberFormat({ minimumFractionDigits: d, maximumFractionDigits: d, signDisplay: "negative" });

/** A number with up to `max` decimals, none shown when whole: "1.234,5". */
export function fmtUpTo(x: number, max: number): string {
  return numberFormat({ maximumFractionDigits: max }).format(x);
}

export function fmtNum(x: number | null | undefined, d = 2): string {
  if (x === null || x === undefined || Number.isNaN(x)) return "—";
  if (x === Infinity) return "∞";
  if (x === -Infinity) return "−∞";
  return nf(d).format(x);
}

export function fmtPct(x: number | null | undefined): string {
  if (x === null || x === undefined) return "—";
  return fmtNum(x) + " %";
}

export function signClass(x: number | null | undefined): string {
  if (x === null || x === undefined || Number.isNaN(x) || x === 0) return "";
  return x > 0 ? "pos" : "neg";
}

export function fmtTime(sec: number): string {
  const d = new Date(sec * 1000);
  if (Number.isNaN(d.getTime())) return "—";
  return d.toISOString().slice(0, 16).replace("T", " ");
}

export function fmtDay(days: number): string {
  const d = new Date(days * 86400000);
  if (Number.isNaN(d.getTime())) return "—";
  return d.toISOString().slice(0, 10);
}

const SAVED = dateFormat({ day: "2-digit", month: "2-digit", year: "2-digit", hour: "2-digit", minute: "2-digit" });
/** German short date and time of a saved item ("19.12.26, 14:05"). */
export function fmtSaved(sec: number | null | undefined): string {
  if (sec === null || sec === undefined || !Number.isFinite(sec)) return "—";
  return SAVED.format(new Date(sec * 1000));
}

/** Milliseconds with one decimal below 10 and none from 10 up. */
export function fmtMs(ms: number | null | undefined): string {
  if (ms === null || ms === undefined || !Number.isFinite(ms)) return "—";
  return fmtNum(ms, Math.abs(ms) < 10 ? 1 : 0);
}

/** Row counts: "2,5 Mio.", "12 Tsd.", "999". */
export function fmtRows(n: number): string {
  if (n >= 1_000_000) return fmtNum(n / 1_000_000, 1) + " Mio.";
  if (n >= 1_000) return fmtNum(n / 1_000, 0) + " Tsd.";
  return fmtNum(n, 0);
}

export const LOOP_STATUS_LABELS: Record<string, string> = {
  running: "Läuft",
  done: "Fertig",
  timeup: "Zeitlimit erreicht",
  stalled: "Gestoppt: kein Fortschritt",
  stopped: "Gestoppt",
  failed: "Fehlgeschlagen",
};

export const VERDICT_LABELS: Record<string, string> = {
  pass: "Alle Prüfungen bestanden",
  no_oos: "Ziele erfüllt, aber nicht OOS",
  miss: "Ziele verfehlt",
  similar: "Zu ähnlich zu einem Fund",
  compile: "Kompiliert nicht",
  crash: "Absturz im Backtest",
  repeat: "Wiederholung",
};

/** Layout of the `trades` reply: 12 floats per trade. */
export const TRADE_COLS = {
  entryTs: 0, exitTs: 1, entryPx: 2, exitPx: 3, qty: 4, pnl: 5, cum: 6, long: 7,
  entryBar: 8, exitBar: 9, mae: 10, mfe: 11, stride: 12,
} as const;

/** Reader over the `opt_matrix` floats: inputs, criteria, goal scores, stability, two flags. */
export class TrialMatrix {
  readonly stride: number;
  readonly rows: number;
  constructor(readonly data: Float64Array, readonly p: number, readonly c: number, readonly g: number) {
    this.stride = p + c + g + 3;
    this.rows = this.stride > 0 ? Math.floor(data.length / this.stride) : 0;
  }
  input(i: number, j: number): number { return this.data[i * this.stride + j]; }
  criterion(i: number, j: number): number { return this.data[i * this.stride + this.p + j]; }
  score(i: number, k = 0): number { return this.data[i * this.stride + this.p + this.c + k]; }
  stability(i: number): number { return this.data[i * this.stride + this.p + this.c + this.g]; }
  fullBudget(i: number): boolean { return this.data[i * this.stride + this.p + this.c + this.g + 1] === 1; }
  peak(i: number): boolean { return this.data[i * this.stride + this.p + this.c + this.g + 2] === 1; }
}

export const TF_HINT = "Timeframe: Zahl und Einheit s, m, h oder d, z. B. 15m oder 4h";

/** Empty (the dataset's own timeframe) or a whole number from 1 without leading zero and a unit. */
export function tfValid(tf: string): boolean {
  const t = tf.trim();
  return t === "" || /^[1-9][0-9]*[smhd]$/.test(t);
}

export type Mark = { line: number; col: number; severity: "error" | "warning"; message: string };

/**
 * Compiler messages as marks: an "error[E..]: msg" or "warning: msg" line, then a "--> file:line:col"
 * line. Lines and columns are 1-based as rustc prints them.
 */
export function parseMarks(text: string): Mark[] {
  const marks: Mark[] = [];
  let pending: { severity: "error" | "warning"; message: string } | null = null;
  for (const line of text.split(/\r?\n/)) {
    const head = /^(error|warning)(\[[^\]]*\])?: (.*)$/.exec(line);
    if (head) {
      pending = { severity: head[1] as "error" | "warning", message: head[3] };
      continue;
    }
    const at = /-->\s*(.+?):(\d+):(\d+)/.exec(line);
    if (at && pending) {
      marks.push({ line: Number(at[2]), col: Number(at[3]), ...pending });
      pending = null;
    }
  }
  return marks;
}

/** Text without CR LF line ends, for the dirty check. */
export const normEol = (s: string) => s.replace(/\r\n/g, "\n");

/** Lookup of a metric by name in a summary's criteria list. */
export function metric(summary: any, name: string): number | undefined {
  const row = summary?.criteria?.find((c: any) => c.name === name);
  return row ? (row.value === null ? NaN : row.value) : undefined;
}

/** The rejection note of the summary bar, or "" when it does not apply. */
export function rejectNote(diag: any, closed: number): string {
  const rej: Record<string, number> = diag?.rejected ?? {};
  const intents = diag?.intents ?? 0;
  const r = Object.values(rej).reduce((a, b) => a + (Number(b) || 0), 0);
  if (r > 0 && (!(closed > 0) || 2 * r > intents)) {
    const parts = Object.entries(rej).map(([k, v]) => `${k} ${v}`).join(", ");
    return `${r} von ${intents} Absichten verworfen: ${parts}`;
  }
  return "";
}

/** A watch's conditions, "{a} {op} {b}" joined by " ODER " when any of them suffices, else " UND ". */
export function watchConds(def: any): string {
  const conds = Array.isArray(def?.conds) ? def.conds : [];
  return conds.map((c: any) => `${c?.a} ${c?.op} ${c?.b}`).join(def?.any ? " ODER " : " UND ");
}
