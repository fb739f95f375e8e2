import { describe, expect, it } from "vitest";
import { CommandApi } from "./api";

// A client that records what each method sends.
function recorder() {
  const sent: { kind: string; cmd: string; args: any }[] = [];
  const client: any = {
    invoke: (cmd: string, args: any) => (sent.push({ kind: "json", cmd, args: JSON.parse(JSON.stringify(args)) }), Promise.resolve(null)),
    invokeFloats: (cmd: string, args: any) => (sent.push({ kind: "floats", cmd, args }), Promise.resolve(new Float64Array(0))),
    postRaw: (cmd: string, _b: any, opts: any) => (sent.push({ kind: "raw", cmd, args: opts }), Promise.resolve(null)),
    listen: (ev: string) => (sent.push({ kind: "event", cmd: ev, args: {} }), () => {}),
  };
  return { api: new CommandApi(client), sent };
}

describe("CommandApi", () => {
  it.each([
    ["run", (a: CommandApi) => a.run({ name: "x.rs" }), "json", "run", { req: { name: "x.rs" } }],
    ["chartBars", (a: CommandApi) => a.chartBars(7000, 5000), "floats", "chart_bars", { start: 7000, count: 5000 }],
    ["indicators", (a: CommandApi) => a.indicators(1, 2), "floats", "indicators", { start: 1, count: 2 }],
    ["track", (a: CommandApi) => a.track(3, 4), "floats", "track", { start: 3, count: 4 }],
    ["trades", (a: CommandApi) => a.trades(), "floats", "trades", {}],
    ["equity", (a: CommandApi) => a.equity(2000), "floats", "equity", { points: 2000 }],
    ["optMatrix", (a: CommandApi) => a.optMatrix(), "floats", "opt_matrix", {}],
    ["detect", (a: CommandApi) => a.detect(5, 6), "json", "detect", { start: 5, count: 6 }],
    ["nextDay", (a: CommandApi) => a.nextDay(10, -1), "json", "next_day", { t: 10, dir: -1 }],
    ["writeStrategy", (a: CommandApi) => a.writeStrategy("a.rs", "src"), "json", "write_strategy", { name: "a.rs", src: "src" }],
    ["inspect", (a: CommandApi) => a.inspect("a.rs", "s"), "json", "inspect", { name: "a.rs", src: "s" }],
    ["mcWindows", (a: CommandApi) => a.mcWindows(50, 30), "json", "mc_windows", { count: 50, days: 30 }],
    ["settingsSet", (a: CommandApi) => a.settingsSet("m", "b"), "json", "settings_set", { model: "m", base: "b" }],
    ["loopOpen", (a: CommandApi) => a.loopOpen(1, 2, "m"), "json", "loop_open", { id: 1, attempt: 2, market: "m" }],
    ["cardApprove", (a: CommandApi) => a.cardApprove(4, true, null), "json", "card_approve", { id: 4, notice: true, edit: null }],
    ["watchSet", (a: CommandApi) => a.watchSet(2, false), "json", "watch_set", { id: 2, active: false }],
    ["paperJournal", (a: CommandApi) => a.paperJournal(9), "json", "paper_journal", { id: 9 }],
    ["importCsv", (a: CommandApi) => a.importCsv(new Uint8Array([1]), { dry: true }), "raw", "import_csv", { dry: true }],
  ])("%s", async (_n, call, kind, cmd, args) => {
    const { api, sent } = recorder();
    await call(api);
    expect(sent).toEqual([{ kind, cmd, args }]);
  });

  it("passes channels under their argument names", async () => {
    const { api, sent } = recorder();
    await api.optimize({ a: 1 }, () => {});
    await api.chatSend("hi", { c: 1 }, null, () => {});
    await api.appUpdate(() => {}, false);
    await api.importBinance("BTCUSDT", "1h", false, "2024-01", () => {});
    expect(Object.keys(sent[0].args)).toEqual(["req", "progress"]);
    expect(sent[0].args.progress).toHaveProperty("__channel");
    expect(sent[1].args).toMatchObject({ text: "hi", view: null });
    expect(sent[1].args.ch).toHaveProperty("__channel");
    expect(sent[2].args).toMatchObject({ install: false });
    expect(sent[2].args.on).toHaveProperty("__channel");
    expect(sent[3].args).toMatchObject({ symbol: "BTCUSDT", interval: "1h", futures: false, from: "2024-01" });
  });

  it("subscribes to the broadcast events", async () => {
    const { api, sent } = recorder();
    expect(typeof (await api.onLoop(() => {}))).toBe("function");
    expect(typeof (await api.onLive(() => {}))).toBe("function");
    expect(sent.map((s) => s.cmd)).toEqual(["loop", "live"]);
  });
});
