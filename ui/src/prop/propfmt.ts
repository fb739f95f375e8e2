// Label tables, formats and the preset form of the Prop Firms tab.
import { numberFormat } from "../lib/format";

export const MARKETS: [string, string][] = [
  ["forex_cfd", "Forex/CFD"],
  ["futures", "Futures"],
  ["crypto", "Krypto"],
  ["perps", "Perps"],
];

export const FAIL_LABELS: Record<string, string> = {
  daily_loss: "Tagesverlust",
  max_dd: "Max Drawdown",
  time: "Zeitlimit",
  overnight: "Overnight",
  weekend: "Wochenende",
  qty: "Kontrakte",
  leverage: "Hebel",
  slow: "Zu langsam",
};

export const BADGE_LABELS: Record<string, string> = {
  reliable: "Zuverlässigste",
  buffer: "Meister Puffer",
  value: "Bestes Preis-Leistungs-Verhältnis",
  fastest: "Schnellste",
};

export const ROBUST_LABELS: Record<string, string> = {
  robust: "Robust",
  wechselhaft: "Wechselhaft",
  fragil: "Fragil",
};

export const CLASS_LABELS: Record<string, string> = {
  pass: "Besteht",
  almost: "Fast",
  nofit: "Passt nicht",
};

const CLASS_ORDER: Record<string, number> = { pass: 0, almost: 1, nofit: 2 };

const whole = numberFormat({ maximumFractionDigits: 0 });

function finite(x: unknown): x is number {
  return typeof x === "number" && Number.isFinite(x);
}

/** A rate as whole percent ("—" when missing). */
export function fmtRate(r: number | null | undefined): string {
  return finite(r) ? `${whole.format(r * 100)} %` : "—";
}

/** Money as a whole number with its currency ("—" when missing). */
export function fmtMoney(x: number | null | undefined, currency?: string): string {
  if (!finite(x)) return "—";
  return currency ? `${whole.format(x)} ${currency}` : whole.format(x);
}

export function fmtScale(s: number): string {
  return String(s).replace(".", ",");
}

export function stepsLabel(n: number): string {
  return n === 0 ? "Instant" : `${n}-Step`;
}

/** The "Programm" cell: the program's name and its steps, unless the name already says them. */
export function programLabel(name: string, steps: number): string {
  const st = stepsLabel(steps);
  const n = String(name ?? "").trim();
  if (!n) return st;
  return n.toLowerCase().includes(st.toLowerCase()) ? n : `${n} ${st}`;
}

/** "Besteht …": the passed challenges and their distinct firms, each in singular or plural. */
export function passedLine(challenges: number, firms: number): string {
  if (challenges <= 0) return "Besteht keine Challenge";
  return `Besteht ${challenges} ${challenges === 1 ? "Challenge" : "Challenges"} bei ${firms} ${firms === 1 ? "Firma" : "Firmen"}`;
}

/** The pass rate at the challenge's chosen scale. */
export function passRate(c: any, sizes: number[]): number | null {
  let i = sizes.indexOf(c.size);
  if (i < 0) i = 0;
  const r = c.stress?.rates?.[i];
  return finite(r) ? r : null;
}

/** Higher rates first; missing rates last. */
export function byRate(sizes: number[]) {
  return (a: any, b: any) => (passRate(b, sizes) ?? -1) - (passRate(a, sizes) ?? -1);
}

export function sortAlmost(list: any[], sizes: number[]): any[] {
  return [...list].sort((a, b) => byRate(sizes)(a, b) || (b.out?.progress ?? -1) - (a.out?.progress ?? -1));
}

export function sortAll(list: any[], sizes: number[]): any[] {
  return [...list].sort((a, b) => (CLASS_ORDER[a.class] ?? 3) - (CLASS_ORDER[b.class] ?? 3) || byRate(sizes)(a, b));
}

/** Days since the stand; a stand of year and month counts from that month's first day. */
export function standAgeDays(stand: string, now: Date): number | null {
  const m = /^(\d{4})-(\d{2})(?:-(\d{2}))?$/.exec(stand ?? "");
  if (!m) return null;
  const t = Date.UTC(+m[1], +m[2] - 1, m[3] ? +m[3] : 1);
  return Math.floor((now.getTime() - t) / 86400000);
}

export function staleProgramCount(firms: any[], now: Date, maxDays = 60): number {
  let n = 0;
  for (const f of firms ?? [])
    for (const p of f.program ?? []) {
      const age = standAgeDays(p.stand, now);
      if (age !== null && age > maxDays) n++;
    }
  return n;
}

/** "Was fehlt": what keeps an almost-passed challenge from passing. */
export function missingText(c: any): string {
  const h = c.hints ?? {};
  const parts: string[] = [];
  if (finite(h.size)) parts.push(`besteht bei ${fmtScale(h.size)}×`);
  if (h.only) parts.push(`nur ${FAIL_LABELS[h.only] ?? h.only} verhindert den Pass`);
  if (h.consistency) parts.push("nur die Konsistenzregel verhindert den Pass");
  if (h.slow) parts.push("im Gewinn, aber nach 183 Tagen nicht am Ziel");
  if (h.phase > 0 && c.steps > 1) parts.push(`Phase ${h.phase} von ${c.steps} bestanden`);
  if (!parts.length) parts.push(`${finite(h.progress) ? whole.format(h.progress * 100) : "0"} % des Ziels erreicht`);
  return parts.join(" · ");
}

// ---- the preset form ----

/** Numbers split at white space and ";", a decimal comma read as a point; non-numbers dropped. */
export function parseNumbers(text: string): number[] {
  return (text ?? "")
    .split(/[\s;]+/)
    .filter((s) => s !== "")
    .map((s) => Number(s.replace(",", ".")))
    .filter((x) => Number.isFinite(x));
}

function firstNumber(text: string): number | undefined {
  const xs = parseNumbers(text);
  return xs.length ? xs[0] : undefined;
}

function amountOf(text: string): number | number[] | undefined {
  const xs = parseNumbers(text);
  if (!xs.length) return undefined;
  return xs.length === 1 ? xs[0] : xs;
}

function intOr0(text: string): number {
  const x = Number(String(text ?? "").trim());
  return Number.isInteger(x) && x >= 0 ? x : 0;
}

export type PhaseForm = { target: string; unit: "pct" | "amt"; min_days: string; max_days: string };
export type PresetForm = {
  name: string;
  accounts: string;
  fees: string;
  currency: string;
  split: string;
  phases: PhaseForm[];
  daily: string;
  dailyUnit: "pct" | "amt";
  dd: string;
  ddUnit: "pct" | "amt";
  ddMode: "static" | "trail_eod" | "trail_intraday";
  ddLock: boolean;
  consistency: string;
  maxQty: string;
  maxLeverage: string;
  overnight: boolean;
  weekend: boolean;
  notChecked: string;
  source: string;
};

function amountText(a: unknown): string {
  if (Array.isArray(a)) return a.join(" ");
  return finite(a) ? String(a) : "";
}

export function formFromProgram(p: any | null): PresetForm {
  if (!p) {
    return {
      name: "", accounts: "50000 100000", fees: "", currency: "USD", split: "80",
      phases: [{ target: "8", unit: "pct", min_days: "0", max_days: "0" }],
      daily: "", dailyUnit: "pct", dd: "", ddUnit: "pct", ddMode: "static", ddLock: false,
      consistency: "", maxQty: "", maxLeverage: "", overnight: true, weekend: true, notChecked: "", source: "",
    };
  }
  return {
    name: p.name ?? "",
    accounts: (p.accounts ?? []).join(" "),
    fees: (p.fees ?? []).join(" "),
    currency: p.currency ?? "USD",
    split: finite(p.split) ? String(p.split) : "80",
    phases: (p.phases ?? []).map((ph: any) => ({
      target: finite(ph.target_pct) ? String(ph.target_pct) : amountText(ph.target),
      unit: finite(ph.target_pct) || ph.target === undefined || ph.target === null ? "pct" : "amt",
      min_days: String(ph.min_days ?? 0),
      max_days: String(ph.max_days ?? 0),
    })),
    daily: finite(p.daily_loss_pct) ? String(p.daily_loss_pct) : amountText(p.daily_loss),
    dailyUnit: p.daily_loss !== undefined && p.daily_loss !== null ? "amt" : "pct",
    dd: finite(p.max_dd_pct) ? String(p.max_dd_pct) : amountText(p.max_dd),
    ddUnit: p.max_dd !== undefined && p.max_dd !== null ? "amt" : "pct",
    ddMode: p.dd ?? "static",
    ddLock: !!p.dd_lock,
    consistency: finite(p.consistency_pct) ? String(p.consistency_pct) : "",
    maxQty: amountText(p.max_qty),
    maxLeverage: finite(p.max_leverage) ? String(p.max_leverage) : "",
    overnight: p.overnight !== false,
    weekend: p.weekend !== false,
    notChecked: (p.not_checked ?? []).join("\n"),
    source: p.source ?? "",
  };
}

export function programFromForm(f: PresetForm, today: Date): Record<string, unknown> {
  const p: Record<string, unknown> = {
    name: f.name.trim(),
    accounts: parseNumbers(f.accounts),
    fees: parseNumbers(f.fees),
    currency: f.currency.trim() || "USD",
    split: firstNumber(f.split) ?? 0,
    phases: f.phases.map((ph) => {
      const o: Record<string, unknown> = { min_days: intOr0(ph.min_days), max_days: intOr0(ph.max_days) };
      if (ph.unit === "pct") {
        const x = firstNumber(ph.target);
        if (x !== undefined) o.target_pct = x;
      } else {
        const a = amountOf(ph.target);
        if (a !== undefined) o.target = a;
      }
      return o;
    }),
    dd: f.ddMode,
    dd_lock: f.ddMode !== "static" && f.ddLock,
    overnight: f.overnight,
    weekend: f.weekend,
    not_checked: f.notChecked.split("\n").map((s) => s.trim()).filter((s) => s !== ""),
    stand: today.toISOString().slice(0, 10),
    source: f.source.trim(),
  };
  const daily = f.dailyUnit === "pct" ? firstNumber(f.daily) : amountOf(f.daily);
  if (daily !== undefined) p[f.dailyUnit === "pct" ? "daily_loss_pct" : "daily_loss"] = daily;
  const dd = f.ddUnit === "pct" ? firstNumber(f.dd) : amountOf(f.dd);
  if (dd !== undefined) p[f.ddUnit === "pct" ? "max_dd_pct" : "max_dd"] = dd;
  const cons = firstNumber(f.consistency);
  if (cons !== undefined) p.consistency_pct = cons;
  const qty = amountOf(f.maxQty);
  if (qty !== undefined) p.max_qty = qty;
  const lev = firstNumber(f.maxLeverage);
  if (lev !== undefined) p.max_leverage = lev;
  return p;
}
