// The views against the scripted core: start view, backtest with summary and chart, re-run on an
// input edit, the one-running-one-queued rule, replay, compiler marks, drafts and window reloads.
// usage: node tests/views.mjs [SCREENSHOT_DIR]
import { mkdtempSync, rmSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { startFake } from "./fakecore.mjs";
import { openPage, reporter, until, settled, resize } from "./browser.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const shots = resolve(process.argv[2] ?? ".");
const work = mkdtempSync(join(tmpdir(), "qb-views-"));
const t = reporter();
let core, context;
const cmds = (name) => core.log.filter((l) => l.cmd === name);

try {
  core = await startFake({ dist: resolve(here, "../dist"), bars: 12000, runDelay: 250 });
  const b = await openPage(work, core.url);
  context = b.context;
  const page = b.page;

  // Start view first.
  t.check(await page.getByText("Was willst du testen?").isVisible(), "the start view greets");
  t.check(await page.getByText("1 Datensatz").isVisible(), "the start view counts the datasets");
  t.check(await page.getByText("12 Tsd. Bars").isVisible(), "row counts in thousands");
  t.check((await page.getByTitle("Minimieren").count()) === 0, "no window buttons in a browser");
  const idea = page.getByTestId("start").locator("textarea");
  await idea.fill("Eine Idee");
  await idea.press("Enter");
  t.check((await idea.inputValue()) === "Eine Idee", "Enter without AI settings keeps the text");
  await page.getByTestId("settings-dialog").waitFor({ timeout: 2000 });
  t.check(true, "Enter without AI settings opens the settings");
  await page.keyboard.press("Escape");
  await page.locator(".dialog-backdrop").waitFor({ state: "detached", timeout: 1000 }).catch(() => {});
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: join(shots, "ui-start.png") });

  // Backtest view with ema_cross.rs open.
  await page.getByTestId("view-bt").click();
  await until(async () => (await page.getByTestId("file").inputValue()) === "ema_cross.rs");
  t.check((await page.getByTestId("file").inputValue()) === "ema_cross.rs", "ema_cross.rs is opened first");
  t.check(await page.locator("#inp-fast").isVisible(), "the declared input fast is shown");
  t.check(await page.getByText("Kein Run", { exact: true }).isVisible(), "no summary before the first run");
  t.check(await page.getByText("Noch kein Run. Strategie wählen und").isVisible(), "the empty chart hint");

  await page.getByTestId("run").click();
  await page.getByTestId("net").waitFor({ timeout: 10000 });
  await until(async () => Number(await page.getByTestId("chart").getAttribute("data-loads")) >= 1);
  const firstBars = cmds("chart_bars")[0]?.args;
  t.check(firstBars?.start === 7000 && firstBars?.count === 5000, `reset loads bars 7000… (${JSON.stringify(firstBars)})`);
  t.check(cmds("detect").length === 1 && cmds("indicators").length === 1 && cmds("track").length === 1,
    "one set of parallel window requests");
  const trades = await page.getByTestId("trades").textContent();
  t.check(Number(trades.replace(/\./g, "")) > 0, `the summary shows trades (${trades})`);
  t.check(/12\.000 Bars · 2022-01-03 00:00 → .* · Hash 00ab12cd34ef5678/.test(await page.getByTestId("footer").textContent()),
    "the footer shows bars, range and hash");
  await until(async () => (await page.getByTestId("footer").textContent()).includes("rustc/Cache 3,3 ms · Laden 13 ms"));
  t.check((await page.getByTestId("footer").textContent()).includes("rustc/Cache 3,3 ms · Laden 13 ms · Run 40 ms · Report 1,0 ms"),
    "the timing line");
  await settled(page);
  await page.screenshot({ path: join(shots, "ui-backtest.png") });

  // The report's Robustheit tab: one Monte Carlo on opening, one per option change.
  await page.getByRole("button", { name: "Report" }).click();
  await page.getByTestId("report-dialog").waitFor();
  t.check(cmds("monte_carlo").length === 0, "the Monte Carlo waits for its tab");
  await page.getByTestId("tab-robust").click();
  await page.getByTestId("mc-tiles").waitFor({ timeout: 3000 });
  t.check(cmds("monte_carlo").length === 1 && JSON.stringify(cmds("monte_carlo")[0].args.cfg) ===
    JSON.stringify({ shuffle: false, runs: 1000, variation: 0, keep_sign: true, dd_pct: false, dd_mult: 2 }),
    `opening the tab starts exactly one Monte Carlo with the start options (${JSON.stringify(cmds("monte_carlo").map((c) => c.args))})`);
  const ddTile = await page.getByTestId("mc-tiles").locator(".tile").nth(4).locator("b").textContent();
  t.check(ddTile === "—", `p_dd null shows — (${ddTile})`);
  await page.getByTestId("mc-variation").fill("20");
  await until(() => cmds("monte_carlo").at(-1).args.cfg.variation === 0.2, 2000);
  t.check(cmds("monte_carlo").at(-1).args.cfg.variation === 0.2, "20 % variation is sent as 0.2");
  t.check(!(await page.getByTestId("mc-keep-sign").isDisabled()), "and enables Vorzeichen halten");
  await page.getByTestId("mc-mult").fill("3");
  await until(() => cmds("monte_carlo").at(-1).args.cfg.dd_mult === 3, 2000);
  await page.getByTestId("mc-mult").fill("");
  await until(() => cmds("monte_carlo").at(-1).args.cfg.dd_mult === 2, 2000);
  t.check(cmds("monte_carlo").at(-1).args.cfg.dd_mult === 2, "a cleared threshold is sent as 2");
  await until(async () => (await page.getByTestId("mc-tiles").textContent()).includes("P(DD ≥ 2,0× Ist)"), 2000);
  t.check((await page.getByTestId("mc-tiles").textContent()).includes("P(DD ≥ 2,0× Ist)"), "the tile names the factor 2,0");
  // A slow answer to older options is dropped: 250 runs answer after 1.000 runs were asked again.
  const mcAsked = core.stats.mcAnswered;
  await page.getByLabel("Simulationen").selectOption("250");
  await page.getByLabel("Simulationen").selectOption("1000");
  await until(() => core.stats.mcAnswered >= mcAsked + 2, 5000);
  await settled(page);
  t.check((await page.getByTestId("mc-tiles").textContent()).includes("1.000 Läufe"), "a late answer to older options is dropped");
  await page.getByTestId("tw-start").click();
  await page.getByTestId("ana-error").waitFor({ timeout: 3000 });
  t.check((await page.getByTestId("ana-error").textContent()) === "Command mc_windows not found", "a windows failure shows its text");
  await page.screenshot({ path: join(shots, "ui-report-robust.png") });
  await page.keyboard.press("Escape");
  await page.getByTestId("report-dialog").waitFor({ state: "detached", timeout: 2000 });

  // Editing an input re-runs after the pause, refreshing (window around the view).
  const runsBefore = core.stats.runs;
  await page.locator("#inp-fast").fill("8");
  await until(() => core.stats.runs > runsBefore, 3000);
  t.check(core.stats.runs === runsBefore + 1, "one re-run after the input edit");
  const lastRun = cmds("run").at(-1).args.req;
  t.check(JSON.stringify(lastRun.inputs) === JSON.stringify([["fast", 8], ["slow", 26]]), "the re-run carries the new input");
  t.check(lastRun.props.capital === 100000 && lastRun.props.sizing === "pct" && lastRun.tf === "1h", "default properties and timeframe");
  await until(async () => (await page.getByText("EMA 8").count()) > 0 || !(await page.getByTestId("run").isDisabled()), 3000);

  // Three requests while one runs: exactly one more run.
  await until(async () => !(await page.getByTestId("run").isDisabled()), 3000);
  // A long first run, so that all three requests arrive while it runs.
  core.options.runDelay = 1500;
  const r0 = core.stats.runs;
  await page.getByTestId("run").click();
  await page.locator("body").click({ position: { x: 5, y: 840 } });
  for (let i = 0; i < 3; i++) await page.keyboard.press("Control+Enter");
  await until(() => core.stats.runs >= r0 + 2, 5000);
  core.options.runDelay = 250;
  await until(async () => !(await page.getByTestId("run").isDisabled()), 5000);
  await until(() => core.stats.running === 0, 5000);
  t.check(core.stats.runs === r0 + 2 && core.stats.maxRunning === 1, `one queued run behind the running one (${core.stats.runs - r0})`);
  await until(async () => !(await page.getByTestId("run").isDisabled()), 3000);

  // A build that waits for a free compiler says so in the button and the footer, then runs.
  core.options.buildWait = 1500;
  await page.getByTestId("run").click();
  await until(async () => (await page.getByTestId("run").textContent()).includes("Wartet…"), 3000);
  t.check((await page.getByTestId("run").textContent()).trim() === "Wartet…", "the run button shows the wait");
  t.check((await page.getByTestId("footer").textContent()).includes("ema_cross.rs: wartet auf einen freien Compiler (1 davor)"),
    "the footer names the wait");
  for (const [w, h] of [[1280, 720], [1920, 1080]]) {
    await resize(page, w, h);
    await page.screenshot({ path: join(shots, `ui-build-wait-${h}.png`) });
  }
  await resize(page, 1400, 860);
  await until(async () => (await page.getByTestId("run").textContent()).includes("Läuft…"), 3000);
  t.check((await page.getByTestId("run").textContent()).trim() === "Läuft…", "once the compiler runs the button says so");
  core.options.buildWait = 0;
  await until(async () => !(await page.getByTestId("run").isDisabled()), 5000);
  t.check(!(await page.getByTestId("footer").textContent()).includes("wartet"), "the wait leaves the footer with the run");

  // Replay: open, step three bars, day jump, close.
  await page.getByRole("button", { name: "Replay" }).click();
  await page.getByTestId("replay").waitFor();
  const bar0 = Number(await until(async () => page.getByTestId("replay").getAttribute("data-bar")));
  await page.locator("body").click({ position: { x: 5, y: 840 } });
  for (let i = 1; i <= 3; i++) {
    await page.keyboard.press("ArrowRight");
    await until(async () => Number(await page.getByTestId("replay").getAttribute("data-bar")) === bar0 + i, 2000);
  }
  await until(async () => Number(await page.getByTestId("replay").getAttribute("data-bar")) === bar0 + 3, 2000);
  t.check(Number(await page.getByTestId("replay").getAttribute("data-bar")) === bar0 + 3, `three bars forward from ${bar0}`);
  await page.keyboard.press("}");
  await until(() => cmds("next_day").length > 0, 2000);
  t.check(cmds("next_day")[0]?.args.dir === 1, "} jumps a trading day forward");
  await page.getByTitle("Zum Ende").click();
  await page.getByText("Endstand = Run · Hash 00ab12cd34ef5678").waitFor({ timeout: 3000 });
  t.check(true, "the last bar shows the final line");
  t.check(await page.getByText("<b>start</b> & los").first().isVisible(), "a log message shows as text, not as markup");
  await page.screenshot({ path: join(shots, "ui-replay.png") });
  await page.keyboard.press("Escape");
  await page.getByTestId("replay").waitFor({ state: "detached", timeout: 2000 });
  t.check(true, "Escape closes the replay");

  // Scrolling to a trade far back reloads the window around the view.
  // many trades back; on a busy machine a jump may take its time, so keep going for a while
  const loadsBefore = cmds("chart_bars").length;
  // a reload around the end may still arrive from the replay; the one asked for lies further back
  const backLoad = () => cmds("chart_bars").slice(loadsBefore).find((c) => c.args.start < 7000);
  const pressUntil = Date.now() + 20000;
  while (!backLoad() && Date.now() < pressUntil) {
    const from = await page.getByTestId("chart").evaluate((el) => el.probe.visible().from);
    await page.keyboard.press("[");
    // each jump moves the view, until the window reloads around it
    await until(async () => backLoad()
      || (await page.getByTestId("chart").evaluate((el) => el.probe.visible().from)) !== from, 2000);
  }
  // the last jumps may still be on their way
  await until(() => backLoad(), 5000);
  const reload = backLoad()?.args ?? cmds("chart_bars").at(-1).args;
  t.check(backLoad() !== undefined, `going back through trades reloads the window (start ${reload.start})`);

  // A strategy that does not compile: the error text and its mark.
  await page.locator(".cm-content").click();
  await page.keyboard.press("Control+End");
  await page.keyboard.press("Control+Home");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("End");
  await page.keyboard.type(" oops;");
  const drafts = await page.evaluate(() => JSON.parse(localStorage.getItem("drafts") ?? "{}"));
  t.check(typeof drafts["ema_cross.rs"] === "string" && drafts["ema_cross.rs"].includes("oops"), "typing stores a draft");
  t.check(await page.getByTitle("Ungespeicherte Änderungen", { exact: true }).isVisible(), "the dirty dot shows");
  await page.keyboard.press("Control+Enter");
  await page.getByTestId("error").waitFor({ timeout: 5000 });
  t.check((await page.getByTestId("error").textContent()).includes("cannot find value `oops`"), "the compiler text is shown");
  await until(async () => (await page.getByTestId("editor").getAttribute("data-marks")) === "1", 2000);
  t.check((await page.getByTestId("editor").getAttribute("data-marks")) === "1", "one mark in the editor");
  t.check((await page.locator(".cm-lintRange-error").count()) > 0, "the mark is painted on line 3");
  await page.screenshot({ path: join(shots, "ui-compile-error.png") });

  // Undo back to the saved text removes the draft.
  for (let i = 0; i < 8; i++) await page.keyboard.press("Control+z");
  await until(async () => !(await page.evaluate(() => localStorage.getItem("drafts") ?? "")).includes("ema_cross"), 2000);
  const after = await page.evaluate(() => JSON.parse(localStorage.getItem("drafts") ?? "{}"));
  t.check(!("ema_cross.rs" in after), "undoing to the saved text removes the draft");

  // Density toggle.
  await page.keyboard.press("Control+Shift+D");
  t.check((await page.evaluate(() => localStorage.getItem("density"))) === "comfort", "Ctrl+Shift+D stores the density");

  const notFound = core.log.filter((l) => !["datasets"].includes(l.cmd)).length > 0;
  t.check(notFound, "commands reached the core");
  const real = b.problems.filter((p) => !/WebSocket|Failed to load resource/.test(p));
  t.check(real.length === 0, `no script or policy errors (${real.join(" | ")})`);
} catch (e) {
  t.failed++;
  console.error(`FAIL: ${e.stack ?? e}`);
} finally {
  await context?.close().catch(() => {});
  await core?.close();
  rmSync(work, { recursive: true, force: true });
}
console.log(`${t.passed} passed, ${t.failed} failed`);
process.exit(t.failed ? 1 : 0);
