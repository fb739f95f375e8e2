// Headless Debian chromium through playwright-core, and a tiny check reporter.
import { chromium } from "playwright-core";
import { execFileSync, spawn } from "node:child_process";
import { rmSync, mkdirSync, mkdtempSync, writeFileSync, readFileSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { createServer } from "node:http";

// A browser test's arguments (the program, the screenshot folder) and its own scratch folder.
export function testArgs(name, prefix) {
  const [bin, shotsArg = "."] = process.argv.slice(2);
  if (!bin) {
    console.error(`usage: node tests/${name}.mjs QUAMBRIXEL_BIN [SCREENSHOT_DIR]`);
    process.exit(2);
  }
  const shots = resolve(shotsArg);
  mkdirSync(shots, { recursive: true });
  return { bin, shots, work: mkdtempSync(join(tmpdir(), prefix)) };
}

/** Loads the page and waits for its start view. */
async function gotoStart(page, url, timeout = 15000) {
  await page.goto(url);
  await page.getByTestId("start").waitFor({ timeout });
}

/** Goes to a view (its button's test id) and waits until its `field` has a value. */
async function showView(page, view, field, timeout = 5000) {
  await page.getByTestId(view).click();
  await until(async () => (await page.getByTestId(field).inputValue()) !== "", timeout);
}

/** A browser test's start: the browser (options as for launch) at `size`, `before` run on the
 *  page before it loads (e.g. to listen to its socket), the page at `url` with its start view,
 *  then `view` if given, once its `field` has a value. Resolves with what launch gives. */
export async function openPage(work, url, { size, before, view, field, startTimeout, ...opts } = {}) {
  const b = await launch(work, { ...opts, size });
  await before?.(b.page);
  await gotoStart(b.page, url, startTimeout);
  if (view) await showView(b.page, view, field);
  return b;
}

/** Resolves once the layout holds still over two animation frames, e.g. after a resize, a zoom
 *  or a scroll: the charts have drawn at their new size and the header has fitted itself. */
export async function settled(page, timeout = 10000) {
  await page.waitForFunction(() => new Promise((done) => {
    const sig = () => {
      const parts = [innerWidth, innerHeight];
      for (const el of document.querySelectorAll("header *, section, canvas, svg, table, [data-testid]")) {
        const r = el.getBoundingClientRect();
        parts.push(r.x, r.y, r.width, r.height, el.width ?? 0, el.height ?? 0);
      }
      return parts.join();
    };
    let last = sig(), same = 0;
    const frame = () => {
      const now = sig();
      same = now === last ? same + 1 : 0;
      last = now;
      if (same >= 2) done(true);
      else requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  }), null, { timeout });
}

/** The window at w×h, once the page has laid itself out for it. */
export async function resize(page, w, h) {
  await page.setViewportSize({ width: w, height: h });
  await settled(page);
}

export function findChromium() {
  for (const name of ["chromium", "chromium-browser"]) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`], { encoding: "utf8" }).trim();
    } catch {}
  }
  throw new Error("chromium not found on PATH");
}

/** The browser on a fresh profile with a window of `size` [w, h]. Unless `tour` is true the guided tour counts as seen, so it
 *  does not stand in front of the view under test. `locale` is the browser's own (en-US unless
 *  given); `language` overrides what the page reads as navigator.language, the way a webview
 *  hands over a process locale such as "C". */
export async function launch(work, { tour = false, locale = undefined, language = undefined, size = [1400, 860] } = {}) {
  const root = typeof process.getuid === "function" && process.getuid() === 0;
  const context = await chromium.launchPersistentContext(join(work, "profile"), {
    executablePath: findChromium(),
    headless: true,
    chromiumSandbox: !root,
    args: ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
    viewport: { width: size[0], height: size[1] },
    ...(locale ? { locale } : {}),
  });
  if (language) {
    await context.addInitScript((l) => {
      for (const key of ["language", "languages"])
        Object.defineProperty(Navigator.prototype, key, { get: () => (key === "language" ? l : [l]), configurable: true });
    }, language);
  }
  if (!tour) await context.addInitScript(() => localStorage.setItem("tour", "1"));
  const page = context.pages()[0] ?? (await context.newPage());
  const problems = [];
  page.on("console", (m) => { if (m.type() === "error") problems.push(m.text()); });
  page.on("pageerror", (e) => problems.push(String(e)));
  return { context, page, problems };
}

export function reporter() {
  const r = { failed: 0, passed: 0 };
  r.check = (cond, what) => {
    if (cond) { r.passed++; console.log(`ok: ${what}`); }
    else { r.failed++; console.error(`FAIL: ${what}`); }
  };
  return r;
}

/** Polls fn until it returns truthy or the time runs out; returns the last value. */
export async function until(fn, ms = 5000) {
  const end = Date.now() + ms;
  let v;
  while (Date.now() < end) {
    v = await fn();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 50));
  }
  return v;
}

/** Starts `quambrixel --serve` on a data folder; `url` resolves with the page address it prints. */
export function startCore(bin, dataDir, env = {}, args = []) {
  // The page checks for updates at start: never against the real feed from a test.
  const base = { QB_UPDATE_FEED: "http://127.0.0.1:9/download/latest.json" };
  const p = spawn(bin, ["--serve", ...args], { env: { ...process.env, ...base, ...env, QUAMBRI_DATA: dataDir }, stdio: ["ignore", "pipe", "inherit"] });
  const url = new Promise((res, rej) => {
    createInterface({ input: p.stdout }).once("line", res);
    p.once("exit", (c) => rej(new Error(`quambrixel exited with ${c}`)));
    p.once("error", rej);
  });
  return { p, url };
}

/** Imports CSV text through the core's raw-payload command; returns the parsed reply. */
export async function importCsv(url, csv, opts) {
  const { origin, hash } = new URL(url);
  const token = new URLSearchParams(hash.slice(1)).get("t");
  const res = await fetch(`${origin}/ipc/import_csv`, {
    method: "POST", body: csv,
    headers: { "x-token": token, "x-opts": Buffer.from(JSON.stringify(opts)).toString("base64") },
  });
  return JSON.parse(await res.text());
}

/** Closes the browser and the core, removes the work folder, prints the tally and exits (77: skipped). */
export async function finish(t, { context, proc, work, skipped = false }) {
  await context?.close().catch(() => {});
  proc?.kill("SIGKILL");
  rmSync(work, { recursive: true, force: true });
  console.log(`${t.passed} passed, ${t.failed} failed${skipped ? " (skipped)" : ""}`);
  process.exit(skipped && !t.failed ? 77 : t.failed ? 1 : 0);
}

/** A test's uncaught error: a failure, or only the reason when the test was skipped. */
export function caught(t, e, skipped) {
  if (skipped) console.log(String(e.message));
  else {
    t.failed++;
    console.error(`FAIL: ${e.stack ?? e}`);
  }
}

/** CSV of n hourly bars of a slowly rising wave from 2024-01-01. */
export function risingWaveCsv(n) {
  let csv = "Date,Open,High,Low,Close,Volume\n";
  const t0 = Date.UTC(2024, 0, 1);
  for (let i = 0; i < n; i++) {
    const p = 100 + 0.004 * i + 8 * Math.sin(i / 20) + 0.3 * Math.sin(i * 1.7);
    const d = new Date(t0 + i * 3600000).toISOString().slice(0, 16).replace("T", " ");
    csv += `${d},${p.toFixed(2)},${(p + 0.5).toFixed(2)},${(p - 0.5).toFixed(2)},${(p + 0.1).toFixed(2)},10\n`;
  }
  return csv;
}

/** Hourly CSV bars of a slow wave from 2024-01-01: two EMAs cross now and then. */
export function waveCsv(n) {
  let csv = "Date,Open,High,Low,Close,Volume\n";
  const t0 = Date.UTC(2024, 0, 1);
  for (let i = 0; i < n; i++) {
    const p = 100 + 10 * Math.sin(i / 20) + 0.3 * Math.sin(i * 1.7);
    const d = new Date(t0 + i * 3600000).toISOString().slice(0, 16).replace("T", " ");
    csv += `${d},${p.toFixed(2)},${(p + 0.5).toFixed(2)},${(p - 0.5).toFixed(2)},${(p + 0.1).toFixed(2)},10\n`;
  }
  return csv;
}

/** A fake xdg-open in `dir`/bin that appends its arguments, one call a line, to `dir`/opened.txt. */
export function fakeOpener(dir) {
  const bin = join(dir, "bin");
  mkdirSync(bin, { recursive: true });
  const log = join(dir, "opened.txt");
  writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${log}'\n`, { mode: 0o755 });
  return {
    path: `${bin}:${process.env.PATH ?? "/usr/bin:/bin"}`,
    calls: () => (existsSync(log) ? readFileSync(log, "utf8").split("\n").filter(Boolean) : []),
  };
}

/** Screenshots at 1280×720 and 1920×1080 as {prefix}-1280.png and {prefix}-1920.png. */
export async function shootBoth(page, prefix) {
  for (const [w, h] of [[1280, 720], [1920, 1080]]) {
    await resize(page, w, h);
    await page.screenshot({ path: `${prefix}-${w}.png` });
  }
}

/** A scripted chat-completions service on 127.0.0.1: each request is pushed to `received` and
 *  answered with the next entry of `script` (a list of stream payloads, or a function of the
 *  request body that gives one); the piece "hold" waits until the resolver given to `onHold` is
 *  called. Without an entry it answers 500. Resolves with the listening server. */
export function startScriptedLlm(script, received, onHold = () => {}) {
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", async () => {
      received.push(JSON.parse(body));
      const answer = script.shift();
      if (!answer) {
        res.writeHead(500, { "content-type": "application/json" }).end('{"error":{"message":"kein Skript"}}');
        return;
      }
      res.writeHead(200, { "content-type": "text/event-stream" });
      const pieces = typeof answer === "function" ? answer(received[received.length - 1]) : answer;
      for (const piece of pieces) {
        if (piece === "hold") await new Promise((r) => onHold(r));
        else res.write(`data: ${JSON.stringify(piece)}\n\n`);
      }
      res.end("data: [DONE]\n\n");
    });
  });
  return new Promise((r) => server.listen(0, "127.0.0.1", () => r(server)));
}
