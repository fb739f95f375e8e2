// The interface against the real program: a small CSV imported into a temporary data folder,
// ema_cross.rs opened and run, summary and chart with trades, a re-run after an input edit, a few
// replay steps, and a compiler error with its mark in the editor.
// usage: node tests/e2e.mjs QUAMBRIXEL_BIN [SCREENSHOT_DIR]   (exit 77: commands not built yet)
import { mkdtempSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { launch, reporter, until, startCore, importCsv, caught, finish } from "./browser.mjs";

const [bin, shotsArg = "."] = process.argv.slice(2);
if (!bin) {
  console.error("usage: node tests/e2e.mjs QUAMBRIXEL_BIN [SCREENSHOT_DIR]");
  process.exit(2);
}
const shots = resolve(shotsArg);
const work = mkdtempSync(join(tmpdir(), "qb-e2e-"));
const t = reporter();
let proc, context, skipped = false;

// Hourly bars of a slow wave: two EMAs cross now and then.
function waveCsv(n) {
  let csv = "Date,Open,High,Low,Close,Volume\n";
  const t0 = Date.UTC(2024, 0, 1);
  for (let i = 0; i < n; i++) {
    const p = 100 + 10 * Math.sin(i / 20) + 0.3 * Math.sin(i * 1.7);
    const d = new Date(t0 + i * 3600000).toISOString().slice(0, 16).replace("T", " ");
    csv += `${d},${p.toFixed(2)},${(p + 0.5).toFixed(2)},${(p - 0.5).toFixed(2)},${(p + 0.1).toFixed(2)},10\n`;
  }
  return csv;
}

try {
  const core = startCore(bin, join(work, "data"));
  proc = core.p;
  const url = await core.url;
  const opts = { symbol: "WAVE", source: "CSV", tz: "UTC", at_close: false, dry: false, contract: ["futures", 0.25, 50, 1] };
  const imported = await importCsv(url, waveCsv(1500), opts);
  if (/not found/.test(String(imported.err ?? ""))) {
    skipped = true;
    throw new Error(`skipped: ${imported.err}`);
  }
  t.check(imported.ok?.rows === 1500, `the CSV is imported (${JSON.stringify(imported)})`);

  const b = await launch(work);
  context = b.context;
  const page = b.page;
  await page.goto(url);
  await page.getByTestId("start").waitFor({ timeout: 15000 });
  await page.getByTestId("view-bt").click();
  await until(async () => (await page.getByTestId("dataset").inputValue()) !== "", 5000);
  const errText = async () => ((await page.getByTestId("error").count()) ? await page.getByTestId("error").textContent() : "");
  if (/Command datasets not found/.test(await errText())) {
    skipped = true;
    throw new Error("skipped: datasets not built yet");
  }
  t.check((await page.getByTestId("dataset").inputValue()).includes("WAVE"), "the imported dataset is selected");

  // ema_cross.rs: opened at start when it exists, else created from its template.
  await until(async () => (await page.getByTestId("file").inputValue()) !== "", 5000);
  if ((await page.getByTestId("file").inputValue()) !== "ema_cross.rs") {
    await page.getByRole("button", { name: "+ Neu" }).click();
    await page.getByLabel("Vorlage").selectOption({ label: "ema_cross" });
    await page.getByRole("button", { name: "Anlegen" }).click();
    await until(async () => (await page.getByTestId("file").inputValue()) === "ema_cross.rs", 10000);
  }
  t.check((await page.getByTestId("file").inputValue()) === "ema_cross.rs", "ema_cross.rs is open");
  await page.locator("#inp-fast").waitFor({ timeout: 60000 });
  t.check(true, "inspect shows the input fast");

  await page.getByTestId("run").click();
  await page.getByTestId("net").waitFor({ timeout: 90000 });
  await until(async () => Number(await page.getByTestId("chart").getAttribute("data-loads")) >= 1, 10000);
  const trades1 = await page.getByTestId("trades").textContent();
  t.check(Number(trades1.replace(/\./g, "")) > 0, `the summary shows closed trades (${trades1})`);
  t.check(/1\.500 Bars · .* · Hash [0-9a-f]{16}/.test(await page.getByTestId("footer").textContent()), "the footer shows bars and hash");
  t.check(Number(await page.getByTestId("chart").getAttribute("data-loads")) >= 1, "the chart loaded its window");
  await page.waitForTimeout(400);
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: join(shots, "ui-e2e-backtest.png") });

  // Input edit: the re-run gives another hash.
  const footer1 = await page.getByTestId("footer").textContent();
  const hash1 = /Hash ([0-9a-f]{16})/.exec(footer1)?.[1];
  await page.locator("#inp-fast").fill("5");
  const changed = await until(async () => {
    const h = /Hash ([0-9a-f]{16})/.exec(await page.getByTestId("footer").textContent())?.[1];
    return h && h !== hash1 ? h : null;
  }, 60000);
  t.check(!!changed, `the input edit re-runs (hash ${hash1} → ${changed})`);

  // Replay a few bars.
  await until(async () => !(await page.getByTestId("run").isDisabled()), 30000);
  await page.getByRole("button", { name: "Replay" }).click();
  await page.getByTestId("replay").waitFor();
  const bar0 = Number(await until(async () => page.getByTestId("replay").getAttribute("data-bar"), 5000));
  await page.locator("body").click({ position: { x: 5, y: 845 } });
  for (let i = 0; i < 4; i++) {
    await page.keyboard.press("ArrowRight");
    await page.waitForTimeout(80);
  }
  await until(async () => Number(await page.getByTestId("replay").getAttribute("data-bar")) === bar0 + 4, 5000);
  t.check(Number(await page.getByTestId("replay").getAttribute("data-bar")) === bar0 + 4, `four replay steps from bar ${bar0}`);
  t.check(/\d{4}-\d\d-\d\d \d\d:\d\d/.test(await page.getByTestId("replay-time").textContent()), "the replay shows the bar time");
  await page.screenshot({ path: join(shots, "ui-e2e-replay.png") });
  await page.keyboard.press("Escape");

  // A strategy that does not compile.
  await page.locator(".cm-content").click();
  await page.keyboard.press("Control+End");
  await page.keyboard.type("\nfn broken() { let x: u32 = \"text\"; }\n");
  await page.keyboard.press("Control+Enter");
  await until(async () => (await errText()).length > 0, 90000);
  const err = await errText();
  t.check(/error/.test(err), `the compiler's text is shown (${err.slice(0, 80).replace(/\n/g, " ")}…)`);
  await until(async () => Number(await page.getByTestId("editor").getAttribute("data-marks")) > 0, 3000);
  t.check(Number(await page.getByTestId("editor").getAttribute("data-marks")) > 0, "the error has its mark in the editor");
  await page.screenshot({ path: join(shots, "ui-e2e-compile-error.png") });

  const real = b.problems.filter((p) => !/WebSocket|Failed to load resource/.test(p));
  t.check(real.length === 0, `no script or policy errors (${real.join(" | ")})`);
} catch (e) {
  caught(t, e, skipped);
}
await finish(t, { context, proc, work, skipped });
