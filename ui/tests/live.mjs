// The live view against the real program on a fake Binance host (127.0.0.1): a forward test of
// ema_cross on streamed candles with its decision rows, stopped and compared with its backtest,
// and a paper account created with its kill switch armed.
// usage: node tests/live.mjs QUAMBRIXEL_BIN [SCREENSHOT_DIR]
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { openPage, reporter, until, startCore, importCsv, caught, finish, testArgs, resize } from "./browser.mjs";
import { MIN, startFakeBinance } from "./fakebinance.mjs";

const { bin, shots, work } = testArgs("live", "qb-live-");
const t = reporter();
let proc, context, fake;

const wave = (ms) => {
  const k = Math.floor(ms / MIN);
  return 100 + 10 * Math.sin(k / 7) + 3 * Math.sin(k / 2.3);
};
const candle = (ms) => {
  const o = wave(ms - MIN), c = wave(ms);
  return { ms, o, h: Math.max(o, c) + 0.5, l: Math.min(o, c) - 0.5, c };
};
function waveCsv(n) {
  let csv = "Date,Open,High,Low,Close,Volume\n";
  const t0 = Date.UTC(2024, 0, 1);
  for (let i = 0; i < n; i++) {
    const p = 100 + 8 * Math.sin(i / 20);
    const d = new Date(t0 + i * 3600000).toISOString().slice(0, 16).replace("T", " ");
    csv += `${d},${p.toFixed(2)},${(p + 0.5).toFixed(2)},${(p - 0.5).toFixed(2)},${(p + 0.1).toFixed(2)},10\n`;
  }
  return csv;
}

async function shot(page, name) {
  for (const [w, h] of [[1280, 720], [1920, 1080]]) {
    await resize(page, w, h);
    await page.screenshot({ path: join(shots, `ui-live-${name}-${w}.png`) });
  }
}

try {
  // One closed candle every 150 ms, from the current minute on.
  fake = await startFakeBinance(candle, { streamMs: 150 });
  const core = startCore(bin, join(work, "data"), fake.env);
  proc = core.p;
  const url = await core.url;
  const imported = await importCsv(url, waveCsv(500), { symbol: "WAVE", source: "CSV", tz: "UTC", at_close: false, dry: false, contract: ["futures", 0.25, 50, 1] });
  t.check(imported.ok?.rows === 500, "the CSV is imported");

  const b = await openPage(work, url, { view: "view-bt", field: "file" });
  context = b.context;
  const page = b.page;
  mkdirSync(shots, { recursive: true });
  if ((await page.getByTestId("file").inputValue()) !== "ema_cross.rs") {
    await page.getByRole("button", { name: "+ Neu" }).click();
    await page.getByLabel("Vorlage").selectOption({ label: "ema_cross" });
    await page.getByRole("button", { name: "Anlegen" }).click();
  }
  await page.getByTestId("tf").fill("1m");
  await page.getByTestId("view-live").click();
  await page.getByTestId("live-view").waitFor();
  t.check(await page.getByTestId("fw-start").isDisabled(), "Starten waits for a market (a CSV dataset gives none)");

  await page.getByTestId("fw-market").fill("binance/BTCUSDT");
  await page.getByTestId("fw-warmup").fill("100");
  await page.getByTestId("fw-start").click();
  await until(async () => (await page.getByTestId("fw-rows").locator("tbody tr").count()) >= 10, 60000);
  t.check(true, "decision rows of live candles arrive");
  const status = await page.getByTestId("fw-status").innerText();
  t.check(/Lauf 1, gehandelt ab/.test(status), `the run and its trade start are shown (${status})`);
  const firstRow = await page.getByTestId("fw-rows").locator("tbody tr").first().innerText();
  t.check(/µs/.test(firstRow), `a row shows the decision time (${firstRow})`);
  await shot(page, "running");

  await page.getByTestId("fw-stop").click();
  await page.getByTestId("fw-result").waitFor({ timeout: 60000 });
  const result = await page.getByTestId("fw-result").innerText();
  t.check(/Live = Backtest/.test(result), `the live run equals its backtest (${result})`);
  t.check(/p50 .* µs · p99 .* µs/.test(result), "the decision percentiles are shown");
  await until(async () => (await page.getByTestId("fw-list").locator("tbody tr").count()) === 1, 5000);
  t.check(/gestoppt/.test(await page.getByTestId("fw-list").innerText()), "the stored test is listed as stopped");

  await page.getByTestId("paper-name").fill("Übung");
  await page.getByTestId("paper-create").click();
  await until(async () => (await page.getByTestId("account").count()) === 1, 10000);
  t.check(/Übung/.test(await page.getByTestId("account").innerText()), "the paper account is listed");
  await page.getByTestId("kill").click();
  t.check((await page.getByTestId("kill").innerText()).includes("Wirklich alles schließen?"), "the kill switch arms first");
  await shot(page, "result");
  t.check((await page.getByTestId("live-error").count()) === 0, "no error is shown");
} catch (e) {
  caught(t, e, false);
} finally {
  fake?.close();
  await finish(t, { context, proc, work });
}
