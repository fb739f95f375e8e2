// The interface against the real program: a small CSV imported into a temporary data folder,
// ema_cross.rs opened and run, summary and chart with trades, a re-run after an input edit, a few
// replay steps, and a compiler error with its mark in the editor.
// With QB_TEST_LOCALE (e.g. ar-EG, whose own digits differ) the browser runs in that locale and
// the page is told the language "C", as the desktop webview does under LANG=C.UTF-8: the page
// must start all the same and every number must stay German.
// usage: node tests/e2e.mjs QUAMBRIXEL_BIN [SCREENSHOT_DIR]   (exit 77: commands not built yet)
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { openPage, reporter, until, startCore, importCsv, caught, finish, waveCsv, testArgs, settled, resize } from "./browser.mjs";

const LOCALE = process.env.QB_TEST_LOCALE ?? "";
const args = testArgs("e2e", "qb-e2e-");
const { bin, work } = args;
const shots = LOCALE ? join(args.shots, LOCALE) : args.shots;
const t = reporter();
// Digits of other scripts (Arabic-Indic, Persian, Devanagari) in the page's text.
const foreignDigits = async (page) =>
  (await page.locator("body").innerText()).match(/[\u0660-\u0669\u06F0-\u06F9\u0966-\u096F]+/g) ?? [];
let proc, context, skipped = false;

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

  const b = await openPage(work, url, { ...(LOCALE ? { locale: LOCALE, language: "C" } : {}), view: "view-bt", field: "dataset" });
  context = b.context;
  const page = b.page;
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
  if (LOCALE) {
    t.check(await page.evaluate(() => navigator.language) === "de-DE", "the page reads its language as de-DE");
    const odd = await foreignDigits(page);
    t.check(odd.length === 0, `the backtest view writes German numbers in ${LOCALE} (${odd.join(" ")})`);
  }
  await settled(page);
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: join(shots, "ui-e2e-backtest.png") });

  // The report dialog over the run, and its Robustheit tab against the real analyses.
  await page.getByRole("button", { name: "Report" }).click();
  await page.getByTestId("report-dialog").waitFor({ timeout: 5000 });
  await page.getByTestId("profit-chart").locator("canvas").first().waitFor({ timeout: 5000 });
  t.check(await page.getByText("Profitkurve").isVisible(), "the report opens on Performance");
  if (LOCALE) {
    const odd = await foreignDigits(page);
    t.check(odd.length === 0, `the report writes German numbers in ${LOCALE} (${odd.join(" ")})`);
  }
  for (const [w, h] of [[1280, 720], [1920, 1080]]) {
    await resize(page, w, h);
    await page.screenshot({ path: join(shots, `ui-e2e-report-${w}x${h}.png`) });
  }
  await page.getByTestId("tab-analysis").click();
  t.check(await page.getByTestId("pnl-hist").isVisible(), "Trades-Analyse shows the P&L distribution");
  await page.screenshot({ path: join(shots, "ui-e2e-report-analysis.png") });
  await page.getByTestId("tab-log").click();
  await page.getByTestId("sort-8").click();
  await page.getByTestId("sort-8").click();
  t.check((await page.getByTestId("sort-8").textContent()).includes("▼"), "Giveback sorted twice runs downwards");
  await page.screenshot({ path: join(shots, "ui-e2e-report-log.png") });
  await page.getByRole("button", { name: "Kalender" }).click();
  t.check(await page.getByRole("button", { name: "Nächster Monat" }).isDisabled(), "the calendar starts on the last month");
  await page.screenshot({ path: join(shots, "ui-e2e-report-calendar.png") });

  await page.getByTestId("tab-robust").click();
  await page.getByTestId("mc-tiles").waitFor({ timeout: 30000 });
  t.check(/1\.000 Läufe/.test(await page.getByTestId("mc-tiles").textContent()), "the Monte Carlo ran with 1.000 runs");
  await page.getByTestId("mc-paths").locator("canvas").first().waitFor({ timeout: 5000 });
  t.check(await page.getByTestId("mc-keep-sign").isDisabled(), "Vorzeichen halten is off while the variation is 0");
  await page.getByTestId("mc-variation").fill("20");
  await until(async () => !(await page.getByTestId("mc-keep-sign").isDisabled()), 3000);
  t.check(!(await page.getByTestId("mc-keep-sign").isDisabled()), "a variation enables Vorzeichen halten");
  await page.getByTestId("tw-start").click();
  const twErr = await until(async () => ((await page.getByTestId("ana-error").count()) ? page.getByTestId("ana-error").textContent() : ""), 60000);
  t.check(/Handelstage reichen nicht für Fenster à 250 Tage/.test(twErr), `too long windows give the core's text (${twErr})`);
  await page.getByTestId("tw-count").fill("40");
  await page.getByTestId("tw-days").fill("10");
  await page.getByTestId("tw-start").click();
  await page.getByTestId("tw-tiles").waitFor({ timeout: 120000 });
  t.check(/40 Fenster/.test(await page.getByTestId("tw-tiles").textContent()), "40 time windows ran");
  t.check((await page.getByTestId("ana-error").count()) === 0, "a success clears the analysis error");
  await page.getByTestId("cv-start").click();
  await page.getByTestId("cv-verdict").waitFor({ timeout: 120000 });
  t.check(/Bestanden|Failed Purged CV/.test(await page.getByTestId("cv-verdict").textContent()), "the purged CV gives its verdict");
  for (const [w, h] of [[1280, 720], [1920, 1080]]) {
    await resize(page, w, h);
    await page.screenshot({ path: join(shots, `ui-e2e-robust-${w}x${h}.png`), fullPage: false });
    await page.locator(".report .content").evaluate((el) => el.scrollTo(0, el.scrollHeight));
    await settled(page);
    await page.screenshot({ path: join(shots, `ui-e2e-robust-end-${w}x${h}.png`) });
    await page.locator(".report .content").evaluate((el) => el.scrollTo(0, 0));
  }
  await page.keyboard.press("Escape");
  await page.getByTestId("report-dialog").waitFor({ state: "detached", timeout: 3000 });
  t.check(true, "Escape closes the report");
  await resize(page, 1400, 860);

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
  for (let i = 1; i <= 4; i++) {
    await page.keyboard.press("ArrowRight");
    await until(async () => Number(await page.getByTestId("replay").getAttribute("data-bar")) === bar0 + i, 3000);
  }
  await until(async () => Number(await page.getByTestId("replay").getAttribute("data-bar")) === bar0 + 4, 5000);
  t.check(Number(await page.getByTestId("replay").getAttribute("data-bar")) === bar0 + 4, `four replay steps from bar ${bar0}`);
  t.check(/\d{4}-\d\d-\d\d \d\d:\d\d/.test(await page.getByTestId("replay-time").textContent()), "the replay shows the bar time");
  await page.screenshot({ path: join(shots, "ui-e2e-replay.png") });
  await page.keyboard.press("Escape");

  // A run without trades: the report's own texts, never a number made of nothing.
  const hashBefore = /Hash ([0-9a-f]{16})/.exec(await page.getByTestId("footer").textContent())?.[1];
  await page.locator("#inp-fast").fill("20");
  await page.locator("#inp-slow").fill("20");
  await until(async () => {
    const h = /Hash ([0-9a-f]{16})/.exec(await page.getByTestId("footer").textContent())?.[1];
    return h && h !== hashBefore && (await page.getByTestId("trades").textContent()) === "0";
  }, 60000);
  await until(async () => !(await page.getByTestId("run").isDisabled()), 30000);
  t.check((await page.getByTestId("trades").textContent()) === "0", "equal EMA lengths give a run without trades");
  await page.getByRole("button", { name: "Report" }).click();
  await page.getByTestId("tab-analysis").click();
  t.check(await page.getByText("Keine Trades.").isVisible(), "the distribution says Keine Trades.");
  t.check((await page.getByTestId("win-ring").textContent()).trim() === "—", "the ring shows the win rate —");
  await page.getByTestId("tab-robust").click();
  await page.getByTestId("mc-error").waitFor({ timeout: 30000 });
  t.check((await page.getByTestId("mc-error").textContent()) === "Monte Carlo braucht geschlossene Trades",
    "the Monte Carlo of a run without trades gives its text");
  t.check((await page.getByTestId("tw-tiles").count()) === 0, "the new run starts the tab afresh");
  t.check((await page.getByText("Monte Carlo Drawdown %").textContent()).trim() === "Monte Carlo Drawdown % —",
    "a metric without a value shows —");
  await page.screenshot({ path: join(shots, "ui-e2e-robust-no-trades.png") });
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
