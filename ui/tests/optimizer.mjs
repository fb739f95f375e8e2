// The optimiser view against the real program: a Sobol search of ema_cross over two inputs on an
// imported CSV, progress while it runs, the ranking and the badges, the best trial opened as a
// backtest; screenshots at 1280×720 and 1920×1080.
// usage: node tests/optimizer.mjs QUAMBRIXEL_BIN [SCREENSHOT_DIR]
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { openPage, reporter, until, startCore, importCsv, caught, finish, waveCsv, testArgs, resize } from "./browser.mjs";

const { bin, shots, work } = testArgs("optimizer", "qb-opt-");
const t = reporter();
let proc, context;


async function shoot(page, name) {
  for (const [w, h] of [[1280, 720], [1920, 1080]]) {
    await resize(page, w, h);
    await page.screenshot({ path: join(shots, `ui-opt-${name}-${w}x${h}.png`) });
  }
  await resize(page, 1400, 860);
}

try {
  const core = startCore(bin, join(work, "data"));
  proc = core.p;
  const url = await core.url;
  const opts = { symbol: "WAVE", source: "CSV", tz: "UTC", at_close: false, dry: false, contract: ["crypto", 0.01, 1, 0.00000001] };
  // Bars enough that the search outlasts the first progress message (sent every 100 ms).
  const imported = await importCsv(url, waveCsv(20000), opts);
  t.check(imported.ok?.rows === 20000, `the CSV is imported (${JSON.stringify(imported).slice(0, 120)})`);

  const b = await openPage(work, url, { view: "view-opt", field: "dataset" });
  context = b.context;
  const page = b.page;
  mkdirSync(shots, { recursive: true });
  await page.getByLabel("fast optimieren").waitFor({ timeout: 60000 });
  t.check(await page.getByText("Parameter finden, die nicht nur zufällig passen").isVisible(), "the help text shows before a result");

  // Sobol over fast and slow.
  await page.getByLabel("fast optimieren").check();
  await page.getByLabel("slow optimieren").check();
  await page.getByLabel("fast von").fill("2");
  await page.getByLabel("fast bis").fill("40");
  await page.getByLabel("slow von").fill("10");
  await page.getByLabel("slow bis").fill("120");
  await page.getByLabel("Methode").selectOption("sobol");
  await page.getByLabel("Budget").fill("4000");
  await page.getByLabel("Modus").selectOption("isoos");
  t.check(/Kombinationen · 2 Parameter/.test(await page.getByTestId("opt-combos").textContent()), "the combination line counts two inputs");
  await shoot(page, "config");

  // The page notes a progress shown only for a moment.
  await page.evaluate(() => {
    window.__sawProgress = false;
    const look = () => {
      const el = document.querySelector('[data-testid="opt-progress"]');
      if (el && /von ≈ .* Läufen/.test(el.textContent ?? "")) window.__sawProgress = true;
    };
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await page.getByTestId("optimize").click();
  const sawProgress = await until(async () => await page.evaluate(() => window.__sawProgress), 60000);
  t.check(!!sawProgress, "progress shows while it runs");
  if (sawProgress) await page.screenshot({ path: join(shots, "ui-opt-progress.png") });
  await page.getByTestId("opt-ranking").waitFor({ timeout: 180000 });
  const header = await page.getByTestId("opt-header").textContent();
  t.check(/Versuche/.test(header) && /PBO/.test(header) && /DSR/.test(header), "the header shows trials, PBO and DSR");
  t.check(await page.getByTestId("badge-pbo").count() === 1, "the PBO badge is shown");
  const rows = await page.locator("[data-testid=opt-ranking] tr.trial").count();
  t.check(rows > 10 && rows < 80, `the ranking draws only the visible rows (${rows})`);
  t.check(/sobol · csv\/WAVE/.test(header), "method and market in the header");
  t.check((await page.locator("[data-testid=opt-ranking] th").allTextContents()).includes("OOS Score"), "IS/OOS adds the OOS column");
  // At 1280×720: the footer names the result, the validation columns are in sight without
  // scrolling sideways, "Spitze" stands apart from its number.
  await resize(page, 1280, 720);
  const foot = await page.getByTestId("footer").textContent();
  t.check(/^[\d.]+ Läufe · \d+ Mio\. Bars · Hash \S+ · gespeichert · rustc\/Cache .* ms · Laden .* ms · Optimierung \d+,\d\d s · [\d.]+ Mio\. Bars\/s$/.test(foot),
    `the footer shows the finished optimisation (${foot})`);
  const seen = await page.evaluate(() => {
    const box = document.querySelector("[data-testid=opt-ranking]");
    const b = box.getBoundingClientRect();
    const ths = [...box.querySelectorAll("th")].filter((th) => ["OOS Score", "Abfall"].includes(th.textContent.replace(/ [↑↓]$/, "")));
    const inside = ths.length === 2 && ths.every((th) => {
      const r = th.getBoundingClientRect();
      return r.left >= b.left - 1 && r.right <= b.right + 1;
    });
    const tag = box.querySelector("td .tag");
    let gap = null;
    if (tag) {
      const range = document.createRange();
      range.selectNodeContents(tag.parentElement.firstChild);
      gap = tag.getBoundingClientRect().left - range.getBoundingClientRect().right;
    }
    return { inside, scroll: box.scrollLeft, gap };
  });
  t.check(seen.inside && seen.scroll === 0, "OOS Score and Abfall are in sight at 1280×720 without scrolling sideways");
  t.check(seen.gap === null || seen.gap >= 3, `"Spitze" stands apart from its number (${seen.gap} px)`);
  await page.setViewportSize({ width: 1400, height: 860 });
  await shoot(page, "result");
  const saved = await until(async () => (await page.locator("text=Optimierungen").count()) > 0, 3000);
  t.check(!!saved, "the sidebar lists optimisations");

  // The other tabs of the result.
  await page.getByRole("button", { name: "Heatmap", exact: true }).click();
  await page.getByTestId("opt-heatmap").waitFor();
  t.check((await page.locator("[data-testid=opt-heatmap] rect").count()) > 20, "the heatmap draws its cells");
  await resize(page, 1280, 720);
  const map = await page.locator("[data-testid=opt-heatmap] svg[aria-label=Heatmap]").boundingBox();
  const footBox = await page.getByTestId("footer").boundingBox();
  t.check(map.y + map.height <= footBox.y + 1, `the heatmap fits above the fold (${Math.round(map.y + map.height)} ≤ ${Math.round(footBox.y)})`);
  t.check(await page.getByTestId("heat-scale").isVisible()
    && /Score/.test(await page.getByTestId("heat-scale").textContent()), "the heatmap has a colour scale");
  const labels = await page.locator("[data-testid=opt-heatmap] svg[aria-label=Heatmap] text").count();
  t.check(labels >= 8, `the axes carry values between their ends (${labels} labels)`);
  await page.setViewportSize({ width: 1400, height: 860 });
  await shoot(page, "heatmap");
  await page.getByRole("button", { name: "Verteilung", exact: true }).click();
  t.check(/Score-Verteilung \(.* zulässige Versuche\)/.test(await page.getByTestId("opt-distribution").textContent()), "the distribution has its heading");
  await shoot(page, "distribution");
  await page.getByRole("button", { name: "Pareto", exact: true }).click();
  t.check(/Pareto-Front \(\d+\)/.test(await page.getByTestId("opt-pareto").textContent()), "the Pareto tab names the front");
  await page.locator("[data-testid=opt-pareto] circle.fp").first().hover();
  t.check(await page.getByRole("button", { name: "Als Backtest öffnen" }).isVisible(), "a point shows its trial");
  await shoot(page, "pareto");

  // Walk-forward: the windows and their curve.
  await page.getByLabel("Modus").selectOption("wf");
  await page.getByLabel("Fenster", { exact: true }).fill("3");
  await page.getByLabel("Budget").fill("200");
  await page.getByTestId("optimize").click();
  await page.getByRole("button", { name: "Walk-Forward", exact: true }).waitFor({ timeout: 180000 });
  await page.getByRole("button", { name: "Walk-Forward", exact: true }).click();
  const wfText = await page.getByTestId("opt-wf").textContent();
  t.check(/Walk-Forward-Effizienz/.test(wfText) && /Drift fast/.test(wfText), "the walk-forward tab shows WFE and drift");
  t.check((await page.locator("[data-testid=opt-wf] tbody tr").count()) === 3, "three windows in the table");
  await shoot(page, "walk-forward");
  await page.getByRole("button", { name: "Rangliste", exact: true }).click();

  // The best trial as a backtest.
  const first = page.locator("[data-testid=opt-ranking] tr.trial").first();
  const cells = await first.locator("td").allTextContents();
  await first.getByRole("button", { name: "Als Backtest" }).click();
  await page.getByTestId("net").waitFor({ timeout: 90000 });
  // Cells: the row's button, "#", then the searched inputs.
  t.check((await page.locator("#inp-fast").inputValue()) === cells[2].replace(/\./g, ""), `the backtest runs with the trial's fast (${cells[2]})`);
  t.check((await page.locator("#inp-slow").inputValue()) === cells[3].replace(/\./g, ""), `and its slow (${cells[3]})`);
  await shoot(page, "as-backtest");

  const real = b.problems.filter((x) => !/WebSocket|Failed to load resource/.test(x));
  t.check(real.length === 0, `no script or policy errors (${real.join(" | ")})`);
} catch (e) {
  caught(t, e, false);
}
await finish(t, { context, proc, work });
