// The optimiser's configuration, and its conversions to an optimisation request and back.

export type Input = { name: string; kind: string; min: number; max: number; default: number };
export type Range = { on: boolean; lo: number; hi: number; step: number };
export type OptGoal = { c: string; max: boolean };
export type OptConstraint = { c: string; op: "<=" | ">="; v: number };
export type OptConfig = {
  space: Record<string, Range>;
  method: "grid" | "sobol" | "tpe" | "cma" | "nsga";
  budget: number;
  seed: number;
  goals: OptGoal[];
  constraints: OptConstraint[];
  validation: "single" | "isoos" | "wf";
  oosPct: number;
  windows: number;
  anchored: boolean;
  halving: boolean;
  markets: { dataset: string; tf: string }[];
  requireAll: boolean;
};

export const OPT_DEFAULTS: OptConfig = {
  space: {}, method: "grid", budget: 10000, seed: 1, goals: [{ c: "Net Profit", max: true }], constraints: [],
  validation: "single", oosPct: 30, windows: 5, anchored: false, halving: false, markets: [], requireAll: true,
};

export function defaultParamRange(i: Input): Range {
  if (i.kind === "bool") return { on: false, lo: 0, hi: 1, step: 1 };
  if (i.kind === "int") return { on: false, lo: i.min, hi: i.max, step: 1 };
  return { on: false, lo: i.min, hi: i.max, step: (i.max - i.min) / 10 };
}

/** Ranges for newly declared inputs: kept where still inside the declared bounds. */
export function fitSpace(space: Record<string, Range>, inputs: Input[]): Record<string, Range> {
  const out: Record<string, Range> = {};
  for (const i of inputs) {
    const old = space[i.name];
    out[i.name] = !old || old.lo < i.min || old.hi > i.max ? { ...defaultParamRange(i), on: old?.on ?? false } : old;
  }
  return out;
}

export function gridValueCount(r: Range): number {
  return r.step > 0 ? Math.floor((r.hi - r.lo) / r.step + 1e-9) + 1 : Infinity;
}

export function buildOptReq(cfg: OptConfig, run: any, inputs: Input[]) {
  const params = inputs
    .filter((i) => cfg.space[i.name]?.on)
    .map((i) => {
      const r = cfg.space[i.name];
      return { name: i.name, lo: Number(r.lo), hi: Number(r.hi), step: Number(r.step) };
    });
  const goals = cfg.method === "nsga" ? cfg.goals : cfg.goals.slice(0, 1);
  const share = cfg.oosPct / 100;
  const validation = cfg.validation === "isoos" ? `isoos:${share}`
    : cfg.validation === "wf" ? `wf:${cfg.windows}:${share}${cfg.anchored ? ":anchored" : ""}` : "single";
  return {
    run, params, method: cfg.method, budget: cfg.budget, seed: cfg.seed,
    objectives: goals.map((g) => (g.max ? "" : "-") + g.c),
    constraints: cfg.constraints.map((c) => `${c.c}${c.op}${c.v}`),
    halving: cfg.halving, validation,
    markets: cfg.markets.filter((m) => m.dataset !== "").map((m) => ({ dataset: m.dataset, tf: m.tf })),
    requireAll: cfg.requireAll,
  };
}

export function optConfigFromReq(req: any): OptConfig {
  const cfg: OptConfig = structuredClone(OPT_DEFAULTS);
  for (const p of req?.params ?? []) cfg.space[p.name] = { on: true, lo: p.lo, hi: p.hi, step: p.step };
  for (const k of ["method", "budget", "seed", "halving", "requireAll"] as const)
    if (req?.[k] !== undefined) (cfg as any)[k] = req[k];
  cfg.markets = (req?.markets ?? []).map((m: any) => ({ dataset: m.dataset, tf: m.tf }));
  const goals = (req?.objectives ?? []).map((o: string) => (o.startsWith("-") ? { c: o.slice(1), max: false } : { c: o, max: true }));
  if (goals.length) cfg.goals = goals;
  cfg.constraints = [];
  for (const t of req?.constraints ?? []) {
    const le = t.indexOf("<="), ge = t.indexOf(">=");
    const at = le >= 0 ? le : ge;
    if (at < 0) continue;
    cfg.constraints.push({ c: t.slice(0, at).trim(), op: le >= 0 ? "<=" : ">=", v: Number(t.slice(at + 2)) });
  }
  const parts = String(req?.validation ?? "single").split(":");
  cfg.validation = parts[0] === "isoos" ? "isoos" : parts[0] === "wf" ? "wf" : "single";
  cfg.oosPct = cfg.validation === "isoos" ? Number(parts[1]) * 100 : cfg.validation === "wf" ? Number(parts[2]) * 100 : 30;
  cfg.windows = cfg.validation === "wf" ? Number(parts[1]) : 5;
  cfg.anchored = parts[3] === "anchored";
  return cfg;
}
