// The loop view's plan form and texts: defaults, proposals, lowered bars, prop-goal choices and
// rules, period warnings and the lines that describe a plan and its attempts.
import { fmtNum, numberFormat } from "../lib/format";
import { fmtMoney } from "../prop/propfmt";
import { germanDay } from "../lib/dates";

export type Bound = number | null;
export type Target = { crit: string; min: Bound; max: Bound; oosMin: Bound; oosMax: Bound };
export type Market = { dataset: string; tf: string };
export type PropGoal = { id: string; label: string; program: any; account: number; rate: number };
export type Plan = {
  name: string;
  markets: Market[];
  from: string;
  to: string;
  roll: string;
  oos: number;
  props: any;
  targets: Target[];
  prop: PropGoal | null;
  count: number;
  minutes: number;
  notes: string;
  start: { name: string; src: string } | null;
  families: number;
  budget: number;
};
export type MarketBar = { dataset: string; tf: string; from: string; to: string; roll: string };

export const MAX_MARKETS = 5;
export const MAX_TARGETS = 12;
export const FAMILY_COLOURS = ["#4e9af1", "#f0b429", "#3fb27f", "#c678dd", "#e5534b"];

const target = (crit: string, min: Bound, max: Bound = null): Target => ({ crit, min, max, oosMin: null, oosMax: null });
export const newTarget = (): Target => target("Net Profit %", 0);

export function defaultPlan(m: MarketBar, props: any): Plan {
  return {
    name: "loop",
    markets: [{ dataset: m.dataset, tf: m.tf.trim() }],
    from: m.from,
    to: m.to,
    roll: m.roll || "utc",
    oos: 0.3,
    props: { ...props },
    targets: [target("Profit Factor", 1.3), target("Closed Trades", 100)],
    prop: null,
    count: 1,
    minutes: 30,
    notes: "",
    start: null,
    families: 3,
    budget: 128,
  };
}

const num = (v: unknown, d: number) => (typeof v === "number" && Number.isFinite(v) ? v : d);
const bound = (v: unknown): Bound => (typeof v === "number" && Number.isFinite(v) ? v : null);
const str = (v: unknown, d: string) => (typeof v === "string" ? v : d);

/** A plan from the core or the chat laid over the defaults: every key it lacks keeps its default. */
export function overlayPlan(defaults: Plan, p: any): Plan {
  if (!p || typeof p !== "object") return structuredClone(defaults);
  const markets = Array.isArray(p.markets)
    ? p.markets.map((m: any) => ({ dataset: str(m?.dataset, ""), tf: str(m?.tf, "") }))
    : defaults.markets;
  const targets = Array.isArray(p.targets)
    ? p.targets.map((t: any) => ({ crit: str(t?.crit, ""), min: bound(t?.min), max: bound(t?.max), oosMin: bound(t?.oosMin), oosMax: bound(t?.oosMax) }))
    : defaults.targets;
  const prop = p.prop && typeof p.prop === "object"
    ? { id: str(p.prop.id, ""), label: str(p.prop.label, ""), program: p.prop.program ?? {}, account: num(p.prop.account, 0), rate: num(p.prop.rate, 0.5) }
    : null;
  return {
    name: str(p.name, defaults.name),
    markets: markets.length ? markets : defaults.markets,
    from: str(p.from, defaults.from),
    to: str(p.to, defaults.to),
    roll: str(p.roll, defaults.roll),
    oos: num(p.oos, defaults.oos),
    props: p.props && typeof p.props === "object" ? { ...defaults.props, ...p.props } : { ...defaults.props },
    targets,
    prop,
    count: num(p.count, defaults.count),
    minutes: num(p.minutes, defaults.minutes),
    notes: str(p.notes, defaults.notes),
    start: p.start && typeof p.start === "object" ? { name: str(p.start.name, ""), src: str(p.start.src, "") } : null,
    families: num(p.families, defaults.families),
    budget: num(p.budget, defaults.budget),
  };
}

const r4 = (x: number) => Math.round(x * 10000) / 10000;
const lower = (b: Bound): Bound => (b === null ? null : r4(b - Math.abs(b) * 0.2));
const raise = (b: Bound): Bound => (b === null ? null : r4(b + Math.abs(b) * 0.2));

/** "Hürde senken": every lower bound 20 % lower, every upper bound 20 % higher, the prop share to 80 %. */
export function lowerBars(p: Plan): Plan {
  const out = structuredClone(p);
  out.start = null;
  out.targets = p.targets.map((t) => ({ crit: t.crit, min: lower(t.min), max: raise(t.max), oosMin: lower(t.oosMin), oosMax: raise(t.oosMax) }));
  if (out.prop) out.prop.rate = Math.max(0.05, Math.round(out.prop.rate * 80) / 100);
  return out;
}

export const marketLabel = (m: Market) => (m.tf ? `${m.dataset}@${m.tf}` : m.dataset);

// ---- prop goals ----

export type PropChoice = { id: string; label: string; program: any; account: number };

const whole = numberFormat({ maximumFractionDigits: 0 });
const hasPhases = (p: any) => Array.isArray(p?.phases) && p.phases.length > 0;

/** One choice per program with phases and per account size, catalogue first, then own presets. */
export function propChoices(presets: any): PropChoice[] {
  const out: PropChoice[] = [];
  for (const f of presets?.firms ?? [])
    for (const p of f.program ?? []) {
      if (!hasPhases(p)) continue;
      (p.accounts ?? []).forEach((a: number, i: number) =>
        out.push({ id: `${f.name}|${p.name}|${a}`, label: `${f.name} · ${p.name} · ${whole.format(a)}`, program: p, account: i }));
    }
  for (const c of presets?.custom ?? []) {
    const p = c.program;
    if (!hasPhases(p)) continue;
    (p.accounts ?? []).forEach((a: number, i: number) =>
      out.push({ id: `custom:${c.id}|${a}`, label: `Eigene · ${p.name} · ${whole.format(a)}`, program: p, account: i }));
  }
  return out;
}

// An amount of the program for the account: a percentage of its size, one amount for every
// size, or a list with one amount per size.
function amount(pct: unknown, amt: unknown, i: number, size: number): number | null {
  if (typeof pct === "number" && Number.isFinite(pct)) return (size * pct) / 100;
  if (Array.isArray(amt)) return typeof amt[i] === "number" ? amt[i] : null;
  if (typeof amt === "number" && Number.isFinite(amt)) return amt;
  return null;
}

const DD_RULES: Record<string, string> = { static: "statisch", trail_eod: "trailing EOD", trail_intraday: "trailing intraday" };

/** "Konto … · Phase 1 +… · Tagesverlust … · Max DD … (…)" and the rules that apply after it. */
export function rulesText(program: any, account: number): string {
  const p = program ?? {};
  const size = Number(p.accounts?.[account]);
  const cur = p.currency || undefined;
  const money = (x: number | null) => (x === null ? "keine" : fmtMoney(x, cur));
  const phases = (p.phases ?? []).map((ph: any, k: number) => {
    const t = amount(ph.target_pct, ph.target, account, size);
    const days = Number(ph.min_days) > 0 ? ` (≥ ${ph.min_days} Tage)` : "";
    return `Phase ${k + 1} +${money(t)}${days}`;
  });
  let s = `Konto ${money(Number.isFinite(size) ? size : null)}`;
  if (phases.length) s += ` · ${phases.join(", ")}`;
  s += ` · Tagesverlust ${money(amount(p.daily_loss_pct, p.daily_loss, account, size))}`;
  s += ` · Max DD ${money(amount(p.max_dd_pct, p.max_dd, account, size))} (${DD_RULES[p.dd] ?? DD_RULES.static})`;
  if (typeof p.consistency_pct === "number") s += ` · Konsistenz ${fmtNum(p.consistency_pct, 0)} %`;
  if (p.overnight === false) s += " · nicht über Nacht";
  if (p.weekend === false) s += " · nicht übers Wochenende";
  return s;
}

export function propDescription(goal: PropGoal): string {
  let s = `${rulesText(goal.program, goal.account)}. Startkapital = Kontogröße; gilt In-Sample und Out-of-Sample auf jedem Markt.`;
  const open = (goal.program?.not_checked ?? []).filter((x: unknown) => typeof x === "string" && x);
  if (open.length) s += ` Nicht geprüft: ${open.join(", ")}.`;
  return s;
}

// ---- texts of the form and the plan tab ----

export const SIZING_LABELS: Record<string, string> = { pct: "% Equity", cash: "Betrag", units: "Stück", risk: "Risiko %" };
export const DIRECTION_LABELS: Record<string, string> = { both: "Long & Short", long: "nur Long", short: "nur Short" };
export const COMMISSION_LABELS: Record<string, string> = { none: "keine", pct: "% je Trade", unit: "je Kontrakt", order: "je Order" };
export const ROLL_LABELS: Record<string, string> = { utc: "UTC", ny: "17:00 New York" };

const n = (x: unknown) => fmtNum(Number(x), Number.isInteger(Number(x)) ? 0 : 2);

function capitalText(props: any, prop: PropGoal | null): string {
  if (!prop) return n(props.capital);
  const size = Number(prop.program?.accounts?.[prop.account]);
  return `${Number.isFinite(size) ? whole.format(size) : "—"} (Konto)`;
}

export function propsLine(props: any, prop: PropGoal | null): string {
  return `Properties aus dem Run-Panel rechts: Kapital ${capitalText(props, prop)}, Größe ${SIZING_LABELS[props.sizing] ?? props.sizing} ${n(props.size)}, ` +
    `Richtung ${DIRECTION_LABELS[props.direction] ?? props.direction}, Kommission ${COMMISSION_LABELS[props.commission] ?? props.commission} ${n(props.commissionValue)}, ` +
    `Slippage ${n(props.slippage)} Ticks.`;
}

export function propsSummary(props: any, prop: PropGoal | null): string {
  return `Kapital ${capitalText(props, prop)} · ${SIZING_LABELS[props.sizing] ?? props.sizing} ${n(props.size)} · ` +
    `${DIRECTION_LABELS[props.direction] ?? props.direction} · Kommission ${COMMISSION_LABELS[props.commission] ?? props.commission} ${n(props.commissionValue)}`;
}

const bnd = (x: number) => fmtNum(x, Number.isInteger(x) ? 0 : 2);

/** The plan tab's targets: "Profit Factor ≥ 1,30 (OOS ≥ 1) · …". */
export function targetsText(targets: Target[]): string {
  return targets.map((t) => {
    let s = t.crit;
    if (t.min !== null) s += ` ≥ ${bnd(t.min)}`;
    if (t.max !== null) s += ` ≤ ${bnd(t.max)}`;
    if (t.oosMin !== null) s += ` (OOS ≥ ${bnd(t.oosMin)})`;
    if (t.oosMax !== null) s += ` (OOS ≤ ${bnd(t.oosMax)})`;
    return s;
  }).join(" · ");
}

export function periodText(p: Plan): string {
  return `${p.from ? germanDay(p.from) || p.from : "Anfang"} bis ${p.to ? germanDay(p.to) || p.to : "Ende"} · Tageswechsel ${ROLL_LABELS[p.roll] ?? p.roll} · OOS ${fmtNum(p.oos * 100, 0)} %`;
}

export function searchText(p: Plan): string {
  let s = `${p.count} Strategie(n) · ${bnd(p.minutes)} min · ${p.families} Familien · ${p.budget} Varianten je Versuch`;
  if (p.start) s += ` · Start: ${p.start.name}`;
  return s;
}

/** One warning per market whose dataset holds no bar in the plan's period. */
export function periodWarnings(p: Plan, datasets: any[]): string[] {
  const out: string[] = [];
  for (const m of p.markets) {
    const d = datasets.find((x) => x.spec === m.dataset);
    if (!d) continue;
    const first = String(d.first ?? "").slice(0, 10);
    const last = String(d.last ?? "").slice(0, 10);
    if ((p.to && first && p.to <= first) || (p.from && last && p.from > last))
      out.push(`${m.dataset}: keine Daten im Zeitraum (vorhanden: ${germanDay(first)} bis ${germanDay(last)})`);
  }
  return out;
}

// ---- attempts ----

export const RATED = ["pass", "no_oos", "miss", "similar"];

const hasIs = (a: any) => Array.isArray(a?.isV) && a.isV.length > 0;
export const scoreText = (a: any) => (hasIs(a) ? fmtNum(Number(a.score), 1) : "—");

/** The finds' attempt indices, or without finds the best rated attempt's. */
export function shownAttempts(state: any): { find: boolean; list: number[] } {
  const attempts: any[] = state?.attempts ?? [];
  const finds = (state?.found ?? []).map((f: any) => f.attempt).filter((i: number) => i >= 0 && i < attempts.length);
  if (finds.length) return { find: true, list: finds };
  let best = -1;
  attempts.forEach((a, i) => {
    if (RATED.includes(a.result) && (best < 0 || Number(a.score) > Number(attempts[best].score))) best = i;
  });
  return { find: false, list: best < 0 ? [] : [best] };
}

export function inputsText(x: [string, number][]): string {
  return (x ?? []).map(([k, v]) => `${k}=${Number.isInteger(v) ? fmtNum(v, 0) : fmtNum(v, 3)}`).join(", ");
}

export function meets(v: number | null | undefined, t: Target): boolean {
  if (v === null || v === undefined || !Number.isFinite(v)) return false;
  return (t.min === null || v >= t.min) && (t.max === null || v <= t.max);
}

export const valueText = (v: number | null | undefined) =>
  v === null || v === undefined || !Number.isFinite(v) ? "—" : fmtNum(v, Math.abs(v) >= 100 || Number.isInteger(v) ? 0 : 2);

/** The chat text of "Fragen, was zu ändern ist". */
export function askText(state: any): string {
  const p: Plan = state.plan;
  const targets = (p.targets ?? []).map((t) => {
    let s = t.crit;
    if (t.min !== null) s += ` ≥ ${bnd(t.min)}`;
    if (t.max !== null) s += ` ≤ ${bnd(t.max)}`;
    return s;
  }).join(", ");
  const rated = (state.attempts ?? []).filter(hasIs).sort((a: any, b: any) => Number(b.score) - Number(a.score)).slice(0, 3);
  const lines = [`Mein Loop „${p.name}“ hat ${(state.found ?? []).length} von ${p.count} Strategien gefunden (Ziele: ${targets}). Die knappsten Versuche (In-Sample):`];
  for (const a of rated) {
    const markets = a.isV.map((row: (number | null)[]) =>
      (p.targets ?? []).map((t, k) => `${t.crit} ${valueText(row[k])}`).join(", ")).join(" | ");
    lines.push(`- „${a.name || "—"}“ Score ${fmtNum(Number(a.score), 1)}: ${markets}`);
  }
  lines.push("Was sollte ich am Plan ändern?");
  return lines.join("\n");
}

export function familyLetter(id: number): string {
  return id < 26 ? String.fromCharCode(65 + id) : `F${id}`;
}
