import { describe, expect, it } from "vitest";
import { placeCard, CARD_W, CARD_H } from "./tour";
import { search, markup, ARTICLES } from "./help";
import { resultLine, symbolFromFile, fileLine } from "./importPresets";

describe("placeCard", () => {
  const W = 1280, H = 720;
  it("centres without a target", () => {
    expect(placeCard(null, W, H)).toEqual({ left: (W - CARD_W) / 2, top: (H - CARD_H) / 2 });
  });
  it("goes below, above, then beside the target, 12 px inside the window", () => {
    const cases: [any, { left: number; top: number }][] = [
      [{ left: 100, top: 10, width: 50, height: 30 }, { left: 100, top: 60 }],          // below
      [{ left: 1200, top: 10, width: 50, height: 30 }, { left: W - CARD_W - 12, top: 60 }], // below, kept inside
      [{ left: 100, top: 600, width: 50, height: 60 }, { left: 100, top: 600 - 20 - CARD_H }], // above
      [{ left: 900, top: 100, width: 300, height: 560 }, { left: 900 - 20 - CARD_W, top: 100 }], // left of it
      [{ left: 5, top: 100, width: 300, height: 560 }, { left: 325, top: 100 }],          // right of it
    ];
    for (const [t, want] of cases) expect(placeCard(t, W, H)).toEqual(want);
  });
});

describe("help search", () => {
  it("needs every word, ignores case and markup", () => {
    const hits = search("  TICK   punktwert ")!.map((a) => a.id);
    expect(hits).toContain("tick");
    expect(hits).not.toContain("live");
    expect(search("strg+shift+d")!.map((a) => a.id)).toEqual(["tasten"]);
    expect(search("zzzz")).toEqual([]);
    expect(search("   ")).toBeNull();
  });
  it("renders bold and code, escapes the rest", () => {
    expect(markup("**a** `<b>` & c")).toBe("<b>a</b> <code>&lt;b&gt;</code> &amp; c");
  });
  it("has the 22 articles with unique ids", () => {
    expect(new Set(ARTICLES.map((a) => a.id)).size).toBe(ARTICLES.length);
    expect(ARTICLES.length).toBe(22);
  });
});

describe("import texts", () => {
  it("reports what the import did", () => {
    expect(resultLine({ spec: "binance/BTCUSDT/1m", rows: 1234567, files: 30, missing: 2, gaps: 3, duplicates: 0, exact: true }, true))
      .toBe("binance/BTCUSDT/1m: 1.234.567 Bars aus 30 Dateien (2 gab es nicht). 3 Lücken.");
    expect(resultLine({ spec: "csv/ES/5m", rows: 10, gaps: 0, duplicates: 4, exact: false }, false))
      .toBe("csv/ES/5m: 10 Bars. 4 Duplikate entfernt. Einige Werte wurden gerundet gespeichert.");
  });
  it("takes the symbol from the file name", () => {
    expect(symbolFromFile("nq_2023.csv")).toBe("NQ");
    expect(symbolFromFile("EURUSD-1m.txt")).toBe("EURUSD");
    expect(symbolFromFile("_x.csv")).toBe("");
    expect(fileLine(null)).toBe("keine gewählt");
  });
});
