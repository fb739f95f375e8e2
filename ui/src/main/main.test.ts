import { describe, expect, it } from "vitest";
import { readFileSync } from "node:fs";
import { starterSource } from "./files.svelte";
import { RunQueue } from "./runQueue.svelte";
import { Shell } from "./shell.svelte";
import { Optimisation } from "./optimisation.svelte";
import { AiDrawings } from "./aiDrawings.svelte";

describe("starterSource", () => {
  it("turns the shipped EMA template into the starter", () => {
    const ema = readFileSync(new URL("../../../sdk/templates/ema_cross.rs", import.meta.url), "utf8");
    const s = starterSource([["ema_cross.rs", ema], ["other.rs", "x"]])!;
    const lines = s.split("\n");
    expect(lines[0]).toBe("/// Neue Strategie: long beim Kreuzen nach oben, flat beim Kreuzen nach unten.");
    expect(lines[1].startsWith("///")).toBe(false);
    expect(s).toContain("pub struct Strat {");
    expect(s).toContain('c.int("fast", 12, 2, 200)');
    expect(s).toContain('c.int("slow", 26, 5, 400)');
    expect(s.trimEnd().endsWith("export!(Strat);")).toBe(true);
    expect(s).not.toMatch(/EmaCross/);
  });
  it("has nothing without templates", () => {
    expect(starterSource(null)).toBeNull();
    expect(starterSource([])).toBeNull();
  });
});

describe("RunQueue", () => {
  const gate = () => {
    let open!: () => void;
    const p = new Promise<void>((r) => (open = r));
    return { p, open };
  };
  it.each([
    [[true, true, true], [false, true]],
    [[true, false, true], [false, false]],
  ])("requests %j during a run give one more run with refresh %j", async (reqs, want) => {
    const seen: boolean[] = [];
    const gates = [gate(), gate()];
    const q = new RunQueue(async (refresh) => {
      const g = gates[seen.length];
      seen.push(refresh);
      await g.p;
    });
    const first = q.request(false);
    for (const r of reqs) q.request(r);
    expect(q.busy).toBe(true);
    gates[0].open();
    gates[1].open();
    await first;
    await new Promise((r) => setTimeout(r, 0));
    expect(seen).toEqual(want);
  });
  it("refuses exclusive work while a run is busy", async () => {
    const g = gate();
    const q = new RunQueue(() => g.p);
    const run = q.request();
    expect(await q.exclusive(async () => {})).toBe(false);
    g.open();
    await run;
    expect(await q.exclusive(async () => {})).toBe(true);
  });
});

describe("Shell", () => {
  it("opens the tour on the first backtest visit only, and one dialog of three at a time", () => {
    // Without a storage the tour counts as not seen.
    const s = new Shell();
    s.setView("bt");
    expect(s.dialogs.tour).toBe(true);
    s.openOne("settings");
    expect([s.dialogs.help, s.dialogs.tour, s.dialogs.settings]).toEqual([false, false, true]);
    s.setView("home");
    s.setView("bt");
    expect(s.dialogs.tour).toBe(false);
    s.toggleHelp();
    expect([s.dialogs.help, s.dialogs.settings]).toEqual([true, false]);
    s.toggleHelp();
    expect(s.dialogs.help).toBe(false);
  });
});

describe("Optimisation", () => {
  const api = (deleted: number[], fail = false) => ({
    deleteOpt: async (id: number) => {
      if (fail) throw new Error("Optimierung 7 nicht gefunden");
      deleted.push(id);
    },
    listOpts: async () => [{ id: 8 }],
  }) as any;
  it("deleting the shown optimisation clears the view, another one leaves it", async () => {
    const deleted: number[] = [];
    const o = new Optimisation(api(deleted), () => {});
    o.show({ params: [{ name: "fast" }], criteria: [], goals: 1 }, new Float64Array(10), 7);
    await o.remove(8);
    expect(o.opened).toBe(7);
    expect(o.matrix?.rows).toBe(2);
    await o.remove(7);
    expect([o.opened, o.summary, o.matrix]).toEqual([null, null, null]);
    expect(deleted).toEqual([8, 7]);
    expect(o.list).toEqual([{ id: 8 }]);
  });
  it("a failed delete is told and keeps the view", async () => {
    const told: unknown[] = [];
    const o = new Optimisation(api([], true), (e) => told.push(e));
    o.show({ params: [], criteria: [], goals: 1 }, new Float64Array(4), 7);
    await o.remove(7);
    expect(o.opened).toBe(7);
    expect(String(told[0])).toContain("nicht gefunden");
  });
});

describe("AiDrawings", () => {
  it("offers the cleared drawings back until they are restored or the chat draws again", async () => {
    const log: string[] = [];
    let restoreFails = false;
    const api = {
      aiDrawClear: async () => 0,
      aiDrawUndo: async () => {
        if (restoreFails) throw new Error("nichts wiederherzustellen");
        return 3;
      },
    } as any;
    const d = new AiDrawings(api, { tell: (e) => log.push(`tell ${String(e)}`), redraw: () => log.push("redraw") });
    d.drawn(3);
    await d.clear();
    expect([d.count, d.canRestore]).toEqual([0, true]);
    await d.undo();
    expect([d.count, d.canRestore]).toEqual([3, false]);
    await d.clear();
    d.drawn(1);
    expect([d.count, d.canRestore]).toEqual([1, false]);
    restoreFails = true;
    await d.undo();
    expect(d.count).toBe(1);
    expect(log).toEqual(["redraw", "redraw", "redraw", "redraw", "redraw", "tell Error: nichts wiederherzustellen", "redraw"]);
  });
});
