import { describe, expect, it } from "vitest";
import { ChatLog, answerText, boldParts, usageText, watchLines } from "./chatState";

describe("ChatLog", () => {
  it("a delta after a tool starts a new bubble", () => {
    const log = new ChatLog();
    log.begin("Hallo");
    log.apply({ type: "delta", text: "Ich " });
    log.apply({ type: "delta", text: "schreibe." });
    log.apply({ type: "tool", name: "strategy_write", out: "Kompiliert." });
    log.apply({ type: "delta", text: "Fertig." });
    expect(log.messages.map((m) => [m.role, m.text, m.tools])).toEqual([
      ["user", "Hallo", []],
      ["assistant", "Ich schreibe.", ["strategy_write"]],
      ["assistant", "Fertig.", []],
    ]);
  });

  it("a reply of only usage leaves no empty bubble and counts tokens", () => {
    const log = new ChatLog();
    log.begin("x");
    log.apply({ type: "usage", usage: { total_tokens: 1200, cost: 0.0042 } });
    log.apply({ type: "usage", usage: { total_tokens: 34 } });
    log.apply({ type: "done" });
    log.tidy();
    expect(log.messages.length).toBe(1);
    log.begin("y");
    log.apply({ type: "freq", report: { id: 1, title: "T" } });
    log.tidy();
    expect(log.messages[2].cards).toEqual([{ id: 1, title: "T" }]);
    expect(usageText(log)).toBe("1.234 Tokens · $0.004");
    expect(usageText(new ChatLog())).toBe("");
  });

  it("forwards effects and keeps questions, notes and errors", () => {
    const log = new ChatLog();
    const seen: string[] = [];
    const fx = {
      onstrategy: (n: string) => seen.push(`strategy ${n}`),
      onran: (_s: unknown, _i: unknown, p: boolean) => seen.push(`ran ${p}`),
      onchart: (r: any, v: any) => seen.push(`chart ${r.dataset} ${v?.from ?? "-"}`),
      ondraw: (c: number) => seen.push(`draw ${c}`),
    };
    for (const m of [
      { type: "strategy", name: "a.rs", src: "x" },
      { type: "ran", summary: {}, inputs: [], preview: false },
      { type: "chart", req: { dataset: "d" }, view: null },
      { type: "draw", count: 3 },
      { type: "ask", questions: [{ term: "T" }] },
      { type: "done", note: "Abgebrochen." },
    ])
      log.apply(m, fx);
    expect(seen).toEqual(["strategy a.rs", "ran false", "chart d -", "draw 3"]);
    expect(log.pending).toEqual([{ term: "T" }]);
    expect(log.note).toBe("Abgebrochen.");
    log.apply({ type: "error", error: "kaputt" });
    expect(log.error).toBe("kaputt");
  });

  it("order and watch cards join the current reply, which then stays", () => {
    const log = new ChatLog();
    log.begin("Vorschlag?");
    log.apply({ type: "order_card", card: { id: 3, side: "long" } });
    log.apply({ type: "watch_card", watch: { market: "binance/BTCUSDT", tf: "1h" } });
    log.apply({ type: "order_card", card: null });
    log.apply({ type: "tool", name: "order_propose", out: "Karte 3 angezeigt" });
    log.tidy();
    expect(log.messages.length).toBe(2);
    expect(log.messages[1].orders).toEqual([{ id: 3, side: "long" }]);
    expect(log.messages[1].watches).toEqual([{ def: { market: "binance/BTCUSDT", tf: "1h" }, state: "" }]);
    log.begin("nur Karte");
    log.apply({ type: "watch_card", watch: { tf: "5m" } });
    log.tidy();
    expect(log.messages.length).toBe(4);
  });

  it("loads chat_get", () => {
    const log = new ChatLog();
    log.load({ messages: [{ role: "user", text: null }, { role: "assistant", text: "a", tools: ["draw", 5] }], pending: null });
    expect(log.messages).toEqual([
      { role: "user", text: "", tools: [], outs: [], cards: [], orders: [], watches: [] },
      { role: "assistant", text: "a", tools: ["draw"], outs: [], cards: [], orders: [], watches: [] },
    ]);
    expect(log.pending).toEqual([]);
  });
});

describe("answers", () => {
  it("recommended option, own text and empty own text", () => {
    const qs = [
      { term: "Zeitraum", options: [{ label: "2023" }, { label: "2024", detail: "ganz" }], recommended: 1 },
      { term: "Stop", options: [{ label: "ATR" }] },
      { term: "Ziel", options: [{ label: "2R" }] },
    ];
    expect(answerText(qs, [1, -1, -1], ["", " eigener Stop ", "  "])).toBe(
      "Zeitraum: 2024 (ganz)\nStop: eigener Stop\nZiel: (keine Angabe)",
    );
  });
});

describe("boldParts", () => {
  it("splits at pairs and keeps an unpaired marker", () => {
    expect(boldParts("a **b** c")).toEqual([
      { text: "a ", bold: false },
      { text: "b", bold: true },
      { text: " c", bold: false },
    ]);
    expect(boldParts("x ** y")).toEqual([{ text: "x ** y", bold: false }]);
  });
});

describe("watchLines", () => {
  it("conditions with indicators, and how the watch runs", () => {
    const def = {
      any: true, ai: true, once: false,
      conds: [{ a: "close", op: "cross_up", b: "ind0" }, { a: "close", op: "above", b: 3000 }],
      inds: [{ name: "EMA", p: [20] }, { name: "BBANDS", p: [20, 2] }],
    };
    expect(watchLines(def)).toEqual({
      conds: "close cross_up ind0 ODER close above 3000 · ind0 = EMA(20) · ind1 = BBANDS(20, 2)",
      runs: "wiederholt · weckt die KI (kostet KI-Guthaben) · läuft nur, solange die App offen ist",
    });
    expect(watchLines({ conds: [{ a: "low", op: "below", b: 1 }, { a: "minute", op: "above", b: 30 }] })).toEqual({
      conds: "low below 1 UND minute above 30",
      runs: "einmalig · läuft nur, solange die App offen ist",
    });
  });
});
