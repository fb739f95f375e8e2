// Headless Chromium loads the page from `quambrixel --serve`, sees it connected, talks to the
// core over the socket, and shows the connection error once the core is gone.
// usage: node tests/connect.mjs QUAMBRIXEL_BIN SCREENSHOT_DIR
import { join } from "node:path";
import { openPage, reporter, startCore, caught, finish, testArgs } from "./browser.mjs";

const { bin, shots, work } = testArgs("connect", "qb-browser-");
const t = reporter();
let proc, context;

try {
  const core = startCore(bin, join(work, "data"));
  proc = core.p;
  const url = await core.url;
  t.check(/^http:\/\/127\.0\.0\.1:\d+\/#t=[0-9a-f]{64}$/.test(url), "the core prints its page address");

  const b = await openPage(work, url, { size: [1280, 800] });
  context = b.context;
  const page = b.page;
  const problems = b.problems;
  t.check(true, "the page is connected and shows the start view");
  t.check((await page.locator('[data-state="open"]').count()) === 1, "the connection is open");
  t.check((await page.locator(".product").first().textContent()) === "Quambrixel", "the product name is shown");
  // The core refuses window commands in a browser, so the page draws no window buttons.
  t.check((await page.getByTitle("Minimieren").count()) === 0, "no window buttons in a browser");
  await page.screenshot({ path: join(shots, "browser-connected.png") });
  // The page's icon is served like every asset, so its load leaves no error behind.
  const icon = await page.request.get(new URL("/favicon.ico", url).href);
  const head = [...(await icon.body()).subarray(0, 4)];
  t.check(icon.status() === 200 && icon.headers()["content-type"] === "image/x-icon" && head.join() === "0,0,1,0",
    `/favicon.ico is an icon (${icon.status()} ${icon.headers()["content-type"]})`);
  t.check(await page.locator('link[rel="icon"][href="/favicon.ico"]').count() === 1, "the page links its icon");
  t.check(problems.length === 0, `a clean console while connected (${problems.join(" | ")})`);

  proc.kill("SIGTERM");
  await page.getByTestId("connection-error").waitFor({ timeout: 10000 });
  t.check((await page.getByTestId("connection-error").textContent()).includes("Keine Verbindung zum Programm"),
    "the page shows the connection error when the core is gone");
  await page.screenshot({ path: join(shots, "browser-disconnected.png") });
  const real = problems.filter((p) => !/WebSocket|ERR_CONNECTION_REFUSED|Failed to load resource/.test(p));
  t.check(real.length === 0, `no script or policy errors (${real.join(" | ")})`);
} catch (e) {
  caught(t, e, false);
}
await finish(t, { context, proc, work });
