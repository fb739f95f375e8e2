// The Prop Firms tab against the real program: a run over imported bars, the tab's challenges
// with verdicts, one detail with its day rows and fan, and a preset saved and deleted.
// usage: node tests/prop.mjs QUAMBRIXEL_BIN [SCREENSHOT_DIR]
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { openPage, reporter, until, startCore, importCsv, caught, finish, risingWaveCsv, shootBoth, testArgs } from "./browser.mjs";

const { bin, shots, work } = testArgs("prop", "qb-prop-");
const t = reporter();
let proc, context;

const shot = (page, name) => shootBoth(page, join(shots, `ui-prop-${name}`));

try {
  const core = startCore(bin, join(work, "data"));
  proc = core.p;
  const url = await core.url;
  const opts = { symbol: "WAVE", source: "CSV", tz: "UTC", at_close: false, dry: false, contract: ["futures", 0.25, 50, 1] };
  const imported = await importCsv(url, risingWaveCsv(24 * 200), opts);
  t.check(imported.ok?.rows === 4800, `the CSV is imported (${JSON.stringify(imported).slice(0, 120)})`);

  const b = await openPage(work, url, { view: "view-bt", field: "dataset" });
  context = b.context;
  const page = b.page;
  mkdirSync(shots, { recursive: true });
  await until(async () => (await page.getByTestId("file").inputValue()) !== "", 5000);
  if ((await page.getByTestId("file").inputValue()) !== "ema_cross.rs") {
    await page.getByRole("button", { name: "+ Neu" }).click();
    await page.getByLabel("Vorlage").selectOption({ label: "ema_cross" });
    await page.getByRole("button", { name: "Anlegen" }).click();
  }
  await page.locator("#inp-fast").waitFor({ timeout: 60000 });
  await page.getByTestId("run").click();
  await page.getByTestId("net").waitFor({ timeout: 90000 });

  // The tab: every challenge of the shipped catalogue with its verdict.
  await page.getByTestId("report").click();
  await page.getByTestId("tab-prop").click();
  await page.getByTestId("prop-tab").waitFor();
  await page.getByTestId("prop-summary").waitFor({ timeout: 60000 });
  const rows = page.getByTestId("prop-row");
  t.check((await rows.count()) === 19, `the table lists the 19 catalogue challenges (${await rows.count()})`);
  const verdicts = await page.locator("[data-testid=prop-row] td:nth-child(5)").allTextContents();
  t.check(verdicts.every((v) => /^(Besteht|Fast|Passt nicht)/.test(v)), `every row has a verdict (${[...new Set(verdicts)].join(", ")})`);
  t.check(/Katalog 2026-12-13 · ohne Gewähr/.test(await page.getByTestId("prop-head").textContent()), "the header names the catalogue's stand");
  await shot(page, "tab");
  await page.getByTestId("prop-all").scrollIntoViewIfNeeded();
  await shot(page, "table");

  // One detail: day rows in the replay chart and the 40 histories of the fan.
  const detailButton = page.getByRole("button", { name: "Details" }).first();
  await detailButton.click();
  const detail = page.getByTestId("prop-detail");
  await detail.locator("figure[aria-label=Stresstest] svg").waitFor({ timeout: 30000 });
  const replayPaths = await detail.locator("figure[aria-label=Ist-Replay] path").count();
  const fanPaths = await detail.locator("figure[aria-label=Stresstest] path").count();
  t.check(replayPaths === 5, `the replay chart draws its five lines (${replayPaths})`);
  t.check(fanPaths === 40, `the fan draws 40 histories (${fanPaths})`);
  t.check(await detail.getByText("Größenkurve").isVisible(), "the detail shows the size curve");
  const legend = await detail.locator("figure[aria-label=Ist-Replay] [data-testid=chart-legend] li").allTextContents();
  t.check(legend.join("|") === "Kontostand|Tagestief|Ziel|Tagesverlust-Grenze|Drawdown-Grenze",
    `the Ist-Replay chart names its five lines (${legend.join("|")})`);
  await detail.scrollIntoViewIfNeeded();
  await shot(page, "detail");

  // A preset: saved through the editor, listed as "Eigene", deleted with two clicks.
  await page.getByRole("button", { name: "Eigenes Preset" }).click();
  const ed = page.getByTestId("preset-editor");
  await ed.waitFor();
  await ed.getByTestId("preset-name").fill("Test 1-Step");
  await ed.locator("#pe-dd").fill("6");
  await shot(page, "editor");
  await ed.getByTestId("preset-save").click();
  await ed.waitFor({ state: "detached", timeout: 10000 });
  await until(async () => (await page.getByTestId("prop-row").count()) === 21, 60000);
  t.check((await page.getByTestId("prop-row").count()) === 21, "the preset adds its two account sizes");
  const own = page.locator("[data-testid=prop-row]", { hasText: "Eigene" });
  t.check((await own.count()) === 2, "the preset rows belong to Eigene");
  const del = own.first().getByTestId("prop-delete");
  await del.click();
  t.check((await del.textContent()) === "Löschen?", "the first click arms the delete");
  await del.click();
  await until(async () => (await page.getByTestId("prop-row").count()) === 19, 60000);
  t.check((await page.getByTestId("prop-row").count()) === 19, "the deleted preset is gone");

  // A preset with empty Tagesverlust and Max Drawdown has no such limits: it is saved.
  await page.getByRole("button", { name: "Eigenes Preset" }).click();
  await ed.getByTestId("preset-name").fill("Mein Test 50k");
  await ed.getByTestId("preset-save").click();
  await until(async () => (await ed.count()) === 0 || (await ed.getByTestId("preset-error").count()) > 0, 10000);
  const refusal = (await ed.count()) ? await ed.getByTestId("preset-error").textContent() : "";
  t.check(refusal === "", `a preset without loss limits is saved (${refusal})`);
  await until(async () => (await page.getByTestId("prop-row").count()) === 21, 60000);
  t.check((await page.locator("[data-testid=prop-row]", { hasText: "Mein Test 50k" }).count()) === 2,
    "the preset without loss limits is listed at both account sizes");

  // Escape closes only the editor; a refusal keeps the form with the core's text.
  await page.getByRole("button", { name: "Eigenes Preset" }).click();
  await ed.getByTestId("preset-name").fill("Zu viel");
  await ed.locator("#pe-dd").fill("150");
  await ed.getByTestId("preset-save").click();
  await ed.getByTestId("preset-error").waitFor();
  t.check(/^Zu viel: /.test(await ed.getByTestId("preset-error").textContent()), "the editor shows a refusal and keeps the form");
  await page.keyboard.press("Escape");
  await ed.waitFor({ state: "detached" });
  t.check(await page.getByTestId("prop-tab").isVisible(), "Escape closes only the editor");

  // Words: singular and plural in the summary, the steps named once in the program column.
  const summary = await page.getByTestId("prop-summary").textContent();
  const m = /Besteht (\d+) (Challenges?) bei (\d+) (Firmen|Firma)/.exec(summary);
  t.check(/Besteht keine Challenge/.test(summary)
    || (m && (m[1] === "1") === (m[2] === "Challenge") && (m[3] === "1") === (m[4] === "Firma")), `the summary counts in German (${summary})`);
  const programs = await page.locator("[data-testid=prop-row] td:nth-child(2)").allTextContents();
  const twice = programs.filter((p) => /^(\S+) \1$/.test(p.trim()));
  t.check(programs.length > 0 && twice.length === 0, `no program names its steps twice (${twice.slice(0, 3).join(", ")})`);

  // The trades list reaches down to the dialog's edge at 1280×720.
  await page.setViewportSize({ width: 1280, height: 720 });
  await page.getByTestId("tab-log").click();
  await page.getByTestId("trade-rows").waitFor();
  const rowsBox = await page.getByTestId("trade-rows").boundingBox();
  const dlgBox = await page.getByTestId("report-dialog").boundingBox();
  const strip = dlgBox.y + dlgBox.height - (rowsBox.y + rowsBox.height);
  t.check(strip >= 0 && strip <= 30, `no empty strip under the trades list (${Math.round(strip)} px)`);
  await shot(page, "trades-log");

  const real = b.problems.filter((x) => !/WebSocket|Failed to load resource/.test(x));
  t.check(real.length === 0, `no script errors (${real.join(" | ")})`);
} catch (e) {
  caught(t, e, false);
}
await finish(t, { context, proc, work });
