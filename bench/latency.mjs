// Latency as the user meets it, against the real program (`--serve`) in headless Chromium:
//  1. `run` of ema_cross over 20,000 bars on a socket of the page's own origin: the round trip at
//     the client against the program's own timings (compile + load + run + report);
//  2. Run pressed in the backtest view over 200,000 bars: until the summary shows and until the
//     chart has painted its window (the page's own marks, read back from the browser).
// Medians of several runs; prints only its results. Not a test: the figures depend on the machine.
// After the figures, the medians of the page's steps after the press: the run's reply, trades and
// equity in, the chart's window in, the window drawn.
// usage: node bench/latency.mjs QUAMBRIXEL_BIN [RUNS]
import { join, resolve } from "node:path";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { openPage, startCore, importCsv, waveCsv, until } from "../ui/tests/browser.mjs";

const [bin, runsArg = "9"] = process.argv.slice(2);
if (!bin) {
  console.error("usage: node bench/latency.mjs QUAMBRIXEL_BIN [RUNS]");
  process.exit(2);
}
const RUNS = Math.max(1, Number(runsArg));
// The program starts the compiler from another folder: a relative toolchain home would not be found.
if (process.env.CARGO_HOME) process.env.CARGO_HOME = resolve(process.env.CARGO_HOME);
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const ms = (v) => `${v.toFixed(1)} ms`;
// Marks the page sets on the way from the run's reply to the painted chart, in their usual order.
const STEPS = ["reply", "fetched", "window", "drawn"];

const work = mkdtempSync(join(tmpdir(), "qb-latency-"));
let proc, context;
try {
  const core = startCore(bin, join(work, "data"));
  proc = core.p;
  const url = await core.url;
  for (const [symbol, n] of [["WAVE20K", 20000], ["WAVE200K", 200000]]) {
    const r = await importCsv(url, waveCsv(n), { symbol, source: "CSV", tz: "UTC", at_close: false, dry: false, contract: ["futures", 0.25, 50, 1] });
    if (r.ok?.rows !== n) throw new Error(`import ${symbol}: ${JSON.stringify(r)}`);
  }
  const b = await openPage(work, url, { size: [1920, 1080], startTimeout: 30000 });
  context = b.context;
  const page = b.page;

  // 1. The round trip of `run` on a second socket of the page's origin.
  const token = new URLSearchParams(new URL(url).hash.slice(1)).get("t");
  const trip = await page.evaluate(async ({ token, runs }) => {
    const ws = new WebSocket(`${location.origin.replace(/^http/, "ws")}/ipc?token=${token}`);
    ws.binaryType = "arraybuffer";
    await new Promise((r, j) => { ws.onopen = r; ws.onerror = j; });
    let id = 0;
    const call = (cmd, args) => new Promise((resolve) => {
      const me = ++id;
      ws.onmessage = (ev) => {
        const m = typeof ev.data === "string" ? JSON.parse(ev.data) : null;
        if (m && m.id === me) resolve({ m, bytes: typeof ev.data === "string" ? ev.data.length : ev.data.byteLength });
      };
      ws.send(JSON.stringify({ id: me, cmd, args }));
    });
    const src = (await call("read_strategy", { name: "ema_cross.rs" })).m.ok;
    const req = { name: "ema_cross.rs", src, dataset: "csv/WAVE20K/1h", tf: "", from: "", to: "", roll: "utc", inputs: [], props: {} };
    const out = [];
    for (let i = 0; i < runs + 1; i++) {
      const t0 = performance.now();
      const { m, bytes } = await call("run", { req });
      const rtt = performance.now() - t0;
      if (!m.ok) throw new Error(m.err);
      const tm = m.ok.timings;
      if (i > 0) out.push({ rtt, own: tm.compile + tm.load + tm.run + tm.report, bytes });
    }
    ws.close();
    return out;
  }, { token, runs: RUNS });
  const rtt = median(trip.map((x) => x.rtt)), own = median(trip.map((x) => x.own));
  console.log(`run 20,000 bars: round trip ${ms(rtt)}, program's own ${ms(own)}, ` +
    `over it ${ms(median(trip.map((x) => x.rtt - x.own)))} (median of ${trip.length}; reply ${trip[0].bytes} bytes)`);

  // 2. Run pressed → summary shown → chart painted, in the backtest view over 200,000 bars.
  await page.getByTestId("view-bt").click();
  await until(async () => (await page.getByTestId("file").inputValue()) === "ema_cross.rs", 30000);
  await page.getByTestId("dataset").selectOption("csv/WAVE200K/1h");
  await page.locator("#inp-fast").waitFor({ timeout: 60000 });
  const shown = [], painted = [], steps = [];
  for (let i = 0; i < RUNS + 1; i++) {
    await until(async () => !(await page.getByTestId("run").isDisabled()), 60000);
    await page.evaluate(() => performance.clearMarks());
    // Pressed inside the page, so the browser's own input path is in the figure and the
    // driver's round trip is not.
    await page.evaluate(() => {
      const b = document.querySelector('[data-testid="run"]');
      performance.mark("qb:pressed");
      b.click();
    });
    const marks = await until(() => page.evaluate((steps) => {
      const get = (n) => performance.getEntriesByName(n, "mark")[0]?.startTime;
      const [p, s, c] = [get("qb:pressed"), get("qb:summary"), get("qb:chart")];
      if (p === undefined || s === undefined || c === undefined) return null;
      const at = {};
      for (const n of steps) if (get(`qb:${n}`) !== undefined) at[n] = get(`qb:${n}`) - p;
      return { s: s - p, c: c - p, at };
    }, STEPS), 60000);
    if (!marks) throw new Error("the page set no marks for summary and chart");
    if (i > 0) {
      shown.push(marks.s);
      painted.push(marks.c);
      steps.push(marks.at);
    }
  }
  console.log(`Run pressed, 200,000 bars: summary shown ${ms(median(shown))}, chart painted ${ms(median(painted))} ` +
    `(median of ${shown.length}; footer: ${await page.getByTestId("footer").textContent()})`);
  // The way there, each step's median time after the press (the steps the page marks).
  const way = STEPS.filter((n) => steps.every((a) => n in a)).map((n) => `${n} ${ms(median(steps.map((a) => a[n])))}`);
  if (way.length) console.log(`  after the press: ${way.join(", ")}`);
} finally {
  await context?.close().catch(() => {});
  proc?.kill("SIGKILL");
  rmSync(work, { recursive: true, force: true });
}
