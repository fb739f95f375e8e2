// Headless Chromium loads the page from `quambrixel --serve`, sees it connected, talks to the
// core over the socket, and shows the connection error once the core is gone.
// usage: node tests/connect.mjs QUAMBRIXEL_BIN SCREENSHOT_DIR
import { chromium } from "playwright-core";
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

const [bin, shots = "."] = process.argv.slice(2);
if (!bin) {
  console.error("usage: node tests/connect.mjs QUAMBRIXEL_BIN [SCREENSHOT_DIR]");
  process.exit(2);
}

function findChromium() {
  for (const name of ["chromium", "chromium-browser"]) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`], { encoding: "utf8" }).trim();
    } catch {}
  }
  throw new Error("chromium not found on PATH");
}

function startCore(dataDir) {
  const proc = spawn(bin, ["--serve"], {
    env: { ...process.env, QUAMBRI_DATA: dataDir },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const url = new Promise((resolve, reject) => {
    const rl = createInterface({ input: proc.stdout });
    rl.once("line", resolve);
    proc.once("exit", (code) => reject(new Error(`quambrixel exited with ${code}`)));
  });
  return { proc, url };
}

const work = mkdtempSync(join(tmpdir(), "qb-browser-"));
let core;
let context;
let failed = false;
const check = (cond, what) => {
  if (!cond) {
    failed = true;
    console.error(`FAIL: ${what}`);
  } else {
    console.log(`ok: ${what}`);
  }
};

try {
  core = startCore(join(work, "data"));
  const url = await core.url;
  check(/^http:\/\/127\.0\.0\.1:\d+\/#t=[0-9a-f]{64}$/.test(url), "the core prints its page address");

  const root = typeof process.getuid === "function" && process.getuid() === 0;
  context = await chromium.launchPersistentContext(join(work, "profile"), {
    executablePath: findChromium(),
    headless: true,
    chromiumSandbox: !root, // --no-sandbox only as root
    args: [
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    viewport: { width: 1280, height: 800 },
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const problems = [];
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(String(e)));

  await page.goto(url);
  await page.locator('[data-state="open"]').waitFor({ timeout: 15000 });
  check((await page.locator(".product").first().textContent()) === "Quambrixel", "the product name is shown");
  await page.getByTestId("start").waitFor({ timeout: 10000 });
  check(true, "the page is connected and shows the start view");
  // The core refuses window commands in a browser, so the page draws no window buttons.
  check((await page.getByTitle("Minimieren").count()) === 0, "no window buttons in a browser");
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: join(shots, "browser-connected.png") });
  // The page's icon is served like every asset, so its load leaves no error behind.
  const icon = await page.request.get(new URL("/favicon.ico", url).href);
  const head = [...(await icon.body()).subarray(0, 4)];
  check(icon.status() === 200 && icon.headers()["content-type"] === "image/x-icon" && head.join() === "0,0,1,0",
        `/favicon.ico is an icon (${icon.status()} ${icon.headers()["content-type"]})`);
  check(await page.locator('link[rel="icon"][href="/favicon.ico"]').count() === 1, "the page links its icon");
  check(problems.length === 0, `a clean console while connected (${problems.join(" | ")})`);

  core.proc.kill("SIGTERM");
  await page.getByTestId("connection-error").waitFor({ timeout: 10000 });
  check((await page.getByTestId("connection-error").textContent()).includes("Keine Verbindung zum Programm"),
        "the page shows the connection error when the core is gone");
  await page.screenshot({ path: join(shots, "browser-disconnected.png") });
  const real = problems.filter((p) => !/WebSocket|ERR_CONNECTION_REFUSED|Failed to load resource/.test(p));
  check(real.length === 0, `no script or policy errors (${real.join(" | ")})`);
} catch (e) {
  failed = true;
  console.error(`FAIL: ${e.stack ?? e}`);
} finally {
  await context?.close().catch(() => {});
  core?.proc.kill("SIGKILL");
  rmSync(work, { recursive: true, force: true });
}
console.log(failed ? "0 passed, 1 failed" : "1 passed, 0 failed");
process.exit(failed ? 1 : 0);
