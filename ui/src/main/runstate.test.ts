import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { DEFAULT_PROPS, Market } from "./market.svelte";
import { Inputs } from "./inputs.svelte";
import { Backtest } from "./backtest.svelte";
import { Messages } from "./messages.svelte";
import { Replay } from "./replay.svelte";
import { SavedRuns } from "./savedRuns.svelte";
import { Settings } from "./settings.svelte";

const input = (name: string, def: number) => ({ name, kind: "int", min: 0, max: 100, default: def });

describe("Market", () => {
  const datasets = [
    { spec: "spot", contract: { market: "spot", tick: 0.5, point_value: 1, qty_step: 0.001 } },
    { spec: "spot2", contract: { market: "spot", tick: 0.25 } },
    { spec: "fut", contract: { market: "futures", tick: 0.1, point_value: 50, qty_step: 1 } },
  ];
  it.each([
    // from, to, sizing, size, margin, tick, pointValue, qtyStep
    ["", "fut", "units", 1, 0.1, 0.1, 50, 1],
    ["fut", "spot", "pct", 100, 1, 0.5, 1, 0.001],
    // Same kind of market: the sizing set by hand stays, the contract's steps follow the dataset.
    ["spot", "spot2", "units", 7, 1, 0.25, DEFAULT_PROPS.pointValue, DEFAULT_PROPS.qtyStep],
  ])("from %j to %j", (from, to, sizing, size, margin, tick, pointValue, qtyStep) => {
    const m = new Market({} as any, () => {});
    m.datasets = datasets;
    if (from) m.select(from);
    m.props = { ...m.props, sizing: "units", size: 7, capital: 5000 };
    m.select(to);
    expect(m.dataset).toBe(to);
    expect(m.props).toMatchObject({ sizing, size, margin, tick, pointValue, qtyStep, capital: 5000 });
  });
  it("an unknown dataset is selected and leaves the properties", () => {
    const m = new Market({} as any, () => {});
    m.select("gone");
    expect(m.dataset).toBe("gone");
    expect(m.props).toEqual(DEFAULT_PROPS);
  });
  it("a stored request clears what it leaves out and keeps the dataset it does not name", () => {
    const m = new Market({} as any, () => {});
    m.dataset = "spot";
    m.roll = "exchange";
    m.props = { ...m.props, capital: 1 };
    m.take({ tf: "4h", props: { size: 3 } });
    expect(m.current).toEqual({ dataset: "spot", tf: "4h", from: "", to: "", roll: "utc" });
    expect(m.props).toEqual({ ...DEFAULT_PROPS, size: 3 });
  });
  it("a failed import's list is told and keeps the selection", async () => {
    const told: unknown[] = [];
    const m = new Market({ datasets: async () => { throw new Error("Datenbank gesperrt"); } } as any, (e) => told.push(e));
    m.dataset = "spot";
    await m.imported("fut");
    expect(m.dataset).toBe("spot");
    expect(String(told[0])).toContain("gesperrt");
  });
});

describe("Inputs", () => {
  it("keeps the values of inputs that stay and starts new ones at their default", () => {
    const i = new Inputs();
    i.declare([input("fast", 12), input("slow", 26)]);
    i.values = { ...i.values, fast: 5 };
    i.keep([input("fast", 12), input("len", 9)]);
    expect(i.values).toEqual({ fast: 5, len: 9 });
  });
  it("carries only declared inputs with a finite value, in declared order", () => {
    const i = new Inputs();
    i.declareWith([input("a", 1), input("b", 2), input("c", 3)], [["c", 30], ["x", 99]]);
    i.values = { ...i.values, b: Number.NaN };
    expect(i.pairs()).toEqual([["a", 1], ["c", 30]]);
  });
});

describe("Backtest", () => {
  let frames: (() => void)[] = [];
  beforeEach(() => {
    frames = [];
    (globalThis as any).requestAnimationFrame = (f: () => void) => frames.push(f);
  });
  afterEach(() => delete (globalThis as any).requestAnimationFrame);

  const gate = <T,>() => {
    let open!: (v: T) => void;
    const p = new Promise<T>((r) => (open = r));
    return { p, open };
  };
  const setup = (api: any, chart: any = null) => {
    const msg = new Messages();
    const runs = new SavedRuns(api, () => {});
    const replay = new Replay();
    const declared: unknown[] = [];
    const bt = new Backtest(api, msg, runs, replay, { chart: () => chart, req: () => ({ name: "a.rs" }), declared: (l) => declared.push(l) });
    return { bt, msg, runs, replay, declared };
  };

  it("shows the summary before trades and equity are in, having asked for both at once", async () => {
    const tr = gate<Float64Array>(), eq = gate<Float64Array>();
    const asked: string[] = [];
    const api = {
      trades: () => (asked.push("trades"), tr.p),
      equity: (n: number) => (asked.push(`equity ${n}`), eq.p),
    };
    const drawnWith: unknown[] = [];
    const chart = { reset: (p: Promise<void>) => (drawnWith.push("reset"), p), refresh: (p: Promise<void>) => (drawnWith.push("refresh"), p) };
    const { bt, replay, declared } = setup(api, chart);
    replay.open = true;
    const s = { bars: 3, inputs: [input("fast", 12)], timings: { compile: 1, load: 2, run: 3, report: 4 } };
    const shown = bt.show(s, performance.now(), true, false);
    expect(asked).toEqual(["trades", "equity 2000"]);
    expect([bt.summary, replay.open, drawnWith, declared]).toEqual([s, false, ["refresh"], [s.inputs]]);
    tr.open(new Float64Array([1, 2]));
    eq.open(new Float64Array([3]));
    await shown;
    expect([bt.trades.length, bt.equity.length]).toEqual([2, 1]);
    expect(bt.timing).toBe("");
    frames.forEach((f) => f());
    expect(bt.timing).toMatch(/^rustc\/Cache 1(,0)? ms · Laden 2(,0)? ms · Run 3(,0)? ms · Report 4(,0)? ms · gesamt /);
  });

  it("a failed run after a good one marks the shown result stale; a failed list shows empty", async () => {
    let fail = false;
    const api = {
      run: async () => {
        if (fail) throw new Error("Kompilieren fehlgeschlagen");
        return { bars: 10, first: "a", last: "b", hash: "h1" };
      },
      trades: async () => { throw new Error("weg"); },
      equity: async () => new Float64Array(4),
    };
    const { bt, msg, runs } = setup(api);
    runs.shown(4, true);
    await bt.run(false);
    expect([runs.opened, runs.reproduced, bt.stale, bt.trades.length, bt.equity.length]).toEqual([null, null, false, 0, 4]);
    fail = true;
    await bt.run(false);
    expect([bt.stale, msg.error]).toEqual([true, "Kompilieren fehlgeschlagen"]);
    expect(bt.status()).toContain(" · veraltet: der letzte Run ist fehlgeschlagen");
  });

  it.each([
    [null, null, false, ""],
    [3, true, false, " · reproduziert"],
    [3, false, false, " · Hash weicht ab (gespeichert h0)"],
    [3, true, true, " · reproduziert · veraltet: der letzte Run ist fehlgeschlagen"],
  ])("status of saved run %j reproduced %j stale %j", (opened, reproduced, stale, tail) => {
    const { bt, runs } = setup({});
    expect(bt.status()).toBeNull();
    bt.summary = { bars: 1200, first: "2024-01-01", last: "2024-02-01", hash: "h1", savedHash: "h0" };
    if (opened !== null) runs.shown(opened, reproduced!);
    bt.stale = stale;
    expect(bt.status()).toBe(`1.200 Bars · 2024-01-01 → 2024-02-01 · Hash h1${tail}`);
  });

  it("takes the compiler wait only for its own strategy", () => {
    const { bt } = setup({});
    bt.building({ name: "b.rs", waiting: true, text: "fremd" }, "a.rs");
    expect(bt.buildWait).toBe("");
    bt.building({ name: "a.rs", waiting: true, text: "Wartet auf einen freien Compiler" }, "a.rs");
    expect(bt.buildWait).toBe("Wartet auf einen freien Compiler");
    bt.building({ name: "a.rs", waiting: false }, "a.rs");
    expect(bt.buildWait).toBe("");
  });
});

describe("SavedRuns", () => {
  it("deleting the shown run leaves no run shown; a failed delete is told", async () => {
    const told: unknown[] = [];
    let fail = false;
    const api = {
      deleteRun: async () => { if (fail) throw new Error("Run 5 nicht gefunden"); },
      listRuns: async () => [{ id: 6 }],
    } as any;
    const r = new SavedRuns(api, (e) => told.push(e));
    r.shown(5, true);
    await r.remove(6);
    expect(r.opened).toBe(5);
    await r.remove(5);
    expect([r.opened, r.list]).toEqual([null, [{ id: 6 }]]);
    fail = true;
    r.shown(5, true);
    await r.remove(5);
    expect(r.opened).toBe(5);
    expect(String(told[0])).toContain("nicht gefunden");
  });
});

describe("Settings and Messages", () => {
  it("the first load does not overwrite settings saved meanwhile", () => {
    const s = new Settings();
    s.saved({ ready: true });
    s.loaded({ ready: false });
    expect(s.ready).toBe(true);
    s.saved(null);
    expect(s.ready).toBe(true);
  });
  it("a command not built yet is no notice", () => {
    const m = new Messages();
    m.tell(new Error("Command loop_list not found"));
    expect(m.notice).toBe("");
    m.tell("Speichern fehlgeschlagen");
    expect(m.notice).toBe("Speichern fehlgeschlagen");
  });
});
