// A run's way to the screen against the scripted core: the summary shows before the trades are
// in, equity and the chart's window are asked for without waiting for them, the chart draws once
// they are in, the fresh window ends up drawn whole with its view kept, and a load overtaken by a
// newer one does not draw over it.
// usage: node tests/runpath.mjs [SCREENSHOT_DIR]
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { startFake } from "./fakecore.mjs";
import { openPage, reporter, until, caught, finish } from "./browser.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const work = mkdtempSync(join(tmpdir(), "qb-runpath-"));
const t = reporter();
let core, context;

try {
  core = await startFake({ dist: resolve(here, "../dist"), bars: 12000 });
  const b = await openPage(work, core.url, { view: "view-bt", field: "file" });
  context = b.context;
  const page = b.page;
  const chart = page.getByTestId("chart");
  const loads = async () => Number(await chart.getAttribute("data-loads"));
  const probe = (fn) => chart.evaluate((el, f) => el.probe[f](), fn);
  const frames = (n) => page.evaluate((n) => new Promise((r) => {
    const step = (k) => (k ? requestAnimationFrame(() => step(k - 1)) : r());
    step(n);
  }), n);

  let release;
  core.options.hold.trades = new Promise((r) => (release = r));
  const from = core.log.length;
  const sent = (cmd) => core.log.slice(from).some((l) => l.cmd === cmd);
  await page.getByTestId("run").click();
  await page.getByTestId("net").waitFor({ timeout: 10000 });
  t.check(await loads() === 0, "the summary shows while the trades are still on their way");
  const asked = ["trades", "equity", "chart_bars", "indicators", "track"];
  await until(() => asked.every(sent), 5000);
  t.check(asked.every(sent), "equity and the chart's window are asked for without waiting for the trades");
  // Their answers are in after a few frames; the chart still waits for the trades.
  await frames(4);
  t.check(await loads() === 0 && (await probe("drawn")).count === 0, "the chart waits for the trades");

  release();
  await until(async () => (await loads()) >= 1, 10000);
  const v = await probe("visible"), d = await probe("drawn");
  t.check(v.x === 7000 && v.S === 5000 && d.from === 7000 && d.count === 5000,
    `the fresh window is drawn whole in the end (${JSON.stringify({ v, d })})`);
  t.check(Math.round(v.from) === 11910 && Math.round(v.to) === 12004, "with its last 90 bars and the free space after them in view");
  t.check((await probe("series"))["EMA 12"]?.length === 5000, "the indicator line holds the whole window");
  // Trades reached the chart: the previous entry is found from the view.
  const before = await probe("visible");
  await page.locator(".centre").first().click({ position: { x: 200, y: 200 } });
  await page.keyboard.press("[");
  await until(async () => (await probe("visible")).from !== before.from, 3000);
  t.check((await probe("visible")).from !== before.from, "[ jumps to the previous trade entry");

  // A window load that a newer one overtook does not draw over it: the re-run's window is held
  // while going back through the trades loads an earlier one.
  delete core.options.hold.trades;
  let releaseOld;
  const held = new Promise((r) => (releaseOld = r));
  core.options.hold.chart_bars = (args) => (args.start === 7000 ? held : undefined);
  const rerun = core.log.length;
  const bars = () => core.log.slice(rerun).filter((l) => l.cmd === "chart_bars");
  await page.getByTestId("run").click();
  await until(() => bars().some((l) => l.args.start === 7000), 5000);
  const earlier = await until(async () => {
    await page.keyboard.press("[");
    return bars().find((l) => l.args.start < 7000);
  }, 20000);
  t.check(!!earlier, "going back through the trades loads an earlier window meanwhile");
  await until(async () => (await probe("visible")).x === earlier?.args.start, 5000);
  releaseOld();
  await frames(6);
  const after = await probe("visible");
  t.check(after.x === earlier?.args.start && after.x < 7000,
    `the re-run's window, answered last, does not draw over the newer one (window at ${after.x})`);
} catch (e) {
  caught(t, e);
}
// The browser first: the core's server closes once no page holds a socket to it.
await context?.close().catch(() => {});
await core?.close();
await finish(t, { work });
