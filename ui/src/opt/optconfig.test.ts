import { describe, expect, it } from "vitest";
import { OPT_DEFAULTS, buildOptReq, defaultParamRange, fitSpace, gridValueCount, optConfigFromReq } from "./optconfig";

const inputs = [
  { name: "fast", kind: "int", min: 2, max: 200, default: 12 },
  { name: "slow", kind: "int", min: 5, max: 400, default: 26 },
  { name: "k", kind: "float", min: 0, max: 2, default: 1 },
  { name: "on", kind: "bool", min: 0, max: 1, default: 0 },
];

describe("optimiser configuration", () => {
  it("gives each kind its default range", () => {
    expect(defaultParamRange(inputs[0])).toEqual({ on: false, lo: 2, hi: 200, step: 1 });
    expect(defaultParamRange(inputs[2])).toEqual({ on: false, lo: 0, hi: 2, step: 0.2 });
    expect(defaultParamRange(inputs[3])).toEqual({ on: false, lo: 0, hi: 1, step: 1 });
    const kept = fitSpace({ fast: { on: true, lo: 5, hi: 20, step: 1 }, slow: { on: true, lo: 1, hi: 20, step: 1 } }, inputs);
    expect(kept.fast).toEqual({ on: true, lo: 5, hi: 20, step: 1 });
    expect(kept.slow).toEqual({ on: true, lo: 5, hi: 400, step: 1 }); // below the declared minimum: reset, still on
  });
  it("counts grid values with the tolerance", () => {
    expect(gridValueCount({ on: true, lo: 0, hi: 0.3, step: 0.1 })).toBe(4);
    expect(gridValueCount({ on: true, lo: 0, hi: 1, step: 0 })).toBe(Infinity);
  });
  it("builds the request and reads it back", () => {
    const cfg = structuredClone(OPT_DEFAULTS);
    cfg.space = fitSpace({}, inputs);
    cfg.space.fast.on = true;
    cfg.space.slow = { on: true, lo: 20, hi: 60, step: 2 };
    cfg.method = "sobol";
    cfg.goals = [{ c: "Net Profit", max: true }, { c: "Max Drawdown %", max: false }];
    cfg.constraints = [{ c: "Max Drawdown %", op: "<=", v: 20 }];
    cfg.validation = "wf";
    cfg.windows = 5;
    cfg.oosPct = 25;
    cfg.anchored = true;
    cfg.markets = [{ dataset: "", tf: "" }, { dataset: "csv/B/1h", tf: "4h" }];
    const req = buildOptReq(cfg, { name: "x.rs" }, inputs);
    expect(req.params).toEqual([{ name: "fast", lo: 2, hi: 200, step: 1 }, { name: "slow", lo: 20, hi: 60, step: 2 }]);
    expect(req.objectives).toEqual(["Net Profit"]); // only NSGA-II takes several goals
    expect(req.constraints).toEqual(["Max Drawdown %<=20"]);
    expect(req.validation).toBe("wf:5:0.25:anchored");
    expect(req.markets).toEqual([{ dataset: "csv/B/1h", tf: "4h" }]);
    const back = optConfigFromReq(req);
    expect(back.validation).toBe("wf");
    expect(back.windows).toBe(5);
    expect(back.oosPct).toBe(25);
    expect(back.anchored).toBe(true);
    expect(back.constraints).toEqual([{ c: "Max Drawdown %", op: "<=", v: 20 }]);
    expect(back.space.slow).toEqual({ on: true, lo: 20, hi: 60, step: 2 });
    cfg.method = "nsga";
    expect(buildOptReq(cfg, {}, inputs).objectives).toEqual(["Net Profit", "-Max Drawdown %"]);
    expect(optConfigFromReq({ validation: "isoos:0.3" }).oosPct).toBeCloseTo(30);
    expect(optConfigFromReq({ validation: "isoos:0.3" }).validation).toBe("isoos");
  });
});
