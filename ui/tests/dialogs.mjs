// Settings, help, guided tour and legal documents against the real program: the tour's steps,
// help search, the density kept across a restart of the program, the data folder and links
// handed to a fake xdg-open, the licences.
// usage: node tests/dialogs.mjs QUAMBRIXEL_BIN [SCREENSHOT_DIR]
import { join } from "node:path";
import { openPage, reporter, until, startCore, importCsv, caught, finish, fakeOpener, testArgs, waveCsv, resize } from "./browser.mjs";

const { bin, shots, work } = testArgs("dialogs", "qb-dialogs-");
const t = reporter();
let proc, context;

try {
  const opener = fakeOpener(work);
  const data = join(work, "home", "data");
  let core = startCore(bin, data, { PATH: opener.path });
  proc = core.p;
  const url = await core.url;
  const port = new URL(url).port;
  // A dataset widens the market bar: the header then drops the product name once the backtest
  // view shows, after the tour's first step was measured.
  const opts = { symbol: "WAVE", source: "CSV", tz: "UTC", at_close: false, dry: false, contract: ["crypto", 0.01, 1, 0.00000001] };
  t.check((await importCsv(url, waveCsv(24 * 30), opts)).ok?.rows === 720, "a dataset is imported");

  const b = await openPage(work, url, { tour: true, size: [1280, 720] });
  context = b.context;
  const page = b.page;
  const tour = page.getByTestId("tour");

  // The first visit of the backtest view starts the tour.
  await page.getByTestId("view-bt").click();
  await tour.waitFor({ timeout: 5000 });
  t.check(await tour.getAttribute("data-step") === "1" && /1 \/ 8/.test(await page.getByTestId("tour-card").textContent()),
    "the tour starts at step 1 of 8 on the first backtest visit");
  t.check(await page.getByTestId("tour-spot").count() === 1, "step 1 spotlights its target");
  const inside = async () => {
    const r = await page.getByTestId("tour-card").boundingBox();
    const v = page.viewportSize();
    return r.x >= 11 && r.x + r.width <= v.width - 11 && r.y >= 0 && r.y + 150 <= v.height;
  };
  // The spotlight is its target grown by 8 px on every side (its 2 px border drawn inside that
  // frame's outer edge), also after the header laid itself out again for the view.
  const spotFits = async () => {
    const key = await tour.getAttribute("data-target");
    if (!key || (await page.getByTestId("tour-spot").count()) === 0) return "no spot";
    const r = await page.locator(`[data-tour="${key}"]`).first().boundingBox();
    const s = await page.getByTestId("tour-spot").boundingBox();
    const ok = Math.abs(s.x - (r.x - 8)) <= 1 && Math.abs(s.y - (r.y - 8)) <= 1
      && Math.abs(s.width - (r.width + 16)) <= 5 && Math.abs(s.height - (r.height + 16)) <= 5;
    return ok ? "" : `target x ${Math.round(r.x)}–${Math.round(r.x + r.width)}, spot x ${Math.round(s.x)}–${Math.round(s.x + s.width)}`;
  };
  const titles = [];
  for (let i = 1; i <= 8; i++) {
    await until(async () => (await tour.getAttribute("data-step")) === String(i), 2000);
    const miss = (await until(async () => (await spotFits()) === "", 2000)) ? "" : await spotFits();
    t.check(miss === "", `tour step ${i}: the spotlight frames its target${miss ? ` (${miss})` : ""}`);
    titles.push(await page.getByTestId("tour-card").locator("b").first().textContent());
    t.check(await inside(), `tour card ${i} lies inside the window`);
    if (i === 5) await page.screenshot({ path: join(shots, "ui-tour-1280.png") });
    if (i < 8) await page.keyboard.press("ArrowRight");
  }
  t.check(titles.join("|") === "Vier Bereiche|Markt und Zeitraum|KI oder Code|Inputs und Properties|Rechnen|Chart und Ergebnis|Deine Bibliothek|Hilfe",
    `the eight steps in order (${titles.join("|")})`);
  t.check(await page.getByTestId("tour-next").textContent() === "Fertig", "the last step says Fertig");
  await page.keyboard.press("ArrowLeft");
  t.check(await tour.getAttribute("data-step") === "7", "← goes back one step");
  await page.keyboard.press("Escape");
  await until(async () => (await tour.count()) === 0, 2000);
  t.check(await tour.count() === 0 && (await page.evaluate(() => localStorage.getItem("tour"))) === "1",
    "Escape closes the tour and marks it as seen");

  // Help: F1, search for two words, nothing found, Enter on a match.
  await page.keyboard.press("F1");
  const help = page.getByTestId("help-dialog");
  await help.waitFor();
  t.check(await page.evaluate(() => document.activeElement?.getAttribute("data-testid")) === "help-search", "the search field has the focus");
  t.check(/So funktioniert Quambrixel/.test(await page.getByTestId("help-article").textContent()), "the first article is open");
  await page.getByTestId("help-search").fill("tick punktwert");
  const hits = await page.getByTestId("help-list").locator("button").allTextContents();
  t.check(hits.length >= 2 && hits.includes("Was sind Tick und Punktwert?") && !hits.includes("Kann ich damit live handeln?"),
    `two words find only articles holding both (${hits.join(" | ")})`);
  await page.getByTestId("help-search").fill("tick zeitzonex");
  t.check(await page.getByTestId("help-none").count() === 1, "no match shows Nichts gefunden");
  await page.keyboard.press("Enter");
  t.check(/So funktioniert/.test(await page.getByTestId("help-article").textContent()), "Enter with no match does nothing");
  await page.getByTestId("help-search").fill("live broker");
  await page.keyboard.press("Enter");
  t.check(/Kann ich damit live handeln\?/.test(await page.getByTestId("help-article").textContent()), "Enter opens the first match");
  await page.getByTestId("help-search").fill("");
  await page.getByRole("button", { name: "Tastenkürzel" }).click();
  t.check(/Strg\+Shift\+D/.test(await page.getByTestId("help-article").textContent()), "the key list is there");
  await page.screenshot({ path: join(shots, "ui-help-1280.png") });
  await page.keyboard.press("Escape");
  await until(async () => (await help.count()) === 0, 2000);
  t.check(await help.count() === 0, "Escape closes the help");

  // Tour from the start view: the run button is hidden there, so that step is centred on a dimmed screen.
  await page.getByTestId("view-home").click();
  await page.getByRole("button", { name: "Tour wiederholen" }).click();
  await tour.waitFor();
  for (let i = 1; i < 5; i++) await page.getByTestId("tour-next").click();
  t.check(await tour.getAttribute("data-step") === "5" && (await tour.getAttribute("data-target")) === ""
    && (await page.getByTestId("tour-spot").count()) === 0, "a hidden target gives a centred card without spotlight");
  const c = await page.getByTestId("tour-card").boundingBox();
  t.check(Math.abs(c.x + c.width / 2 - 640) < 2, "the card is centred");
  await page.getByRole("button", { name: "Überspringen" }).click();

  // Settings.
  await page.getByTestId("settings").click();
  const set = page.getByTestId("settings-dialog");
  await set.waitFor();
  // The AI fields stay disabled until the settings are read, or for good without their commands.
  await until(async () => (await page.getByTestId("ai-soon").count()) > 0 || (await page.getByTestId("set-model").isEnabled()), 10000);
  const aiSoon = await page.getByTestId("ai-soon").count();
  if (aiSoon) {
    t.check(await page.getByTestId("set-key").isDisabled() && await page.getByTestId("set-model").isDisabled(),
      "without the AI's commands its fields are disabled");
    t.check(/KI-Einstellungen: noch nicht verfügbar/.test(await page.getByTestId("ai-fields").getAttribute("title")), "with a German hover text");
  }
  await page.getByTestId("density-comfort").click();
  t.check(await page.evaluate(() => document.documentElement.dataset.density) === "comfort", "Komfort applies at once");
  await page.getByTestId("open-data").click();
  await page.getByTestId("tv-link").click();
  await until(() => opener.calls().length >= 2, 3000);
  t.check(JSON.stringify(opener.calls()) === JSON.stringify([join(work, "home"), "https://www.tradingview.com/"]),
    `the data folder and the chart maker's site went to xdg-open (${opener.calls()})`);
  await page.screenshot({ path: join(shots, "ui-settings-1280.png") });

  // Legal documents above the settings; a #tab link switches, Escape closes only the legal dialog.
  await page.getByTestId("open-licences").click();
  const legal = page.getByTestId("legal-dialog");
  await legal.waitFor();
  const lic = await page.getByTestId("legal-body").textContent();
  t.check(/Copyright \(с\) 2023 TradingView, Inc\./.test(lic) && /Apache License/.test(lic) && /CodeMirror/.test(lic)
    && /Svelte/.test(lic) && /uplot/.test(lic) && /libsodium/.test(lic) && /SQLite/.test(lic), "the licences list the bundled libraries and the chart's notice");
  await page.getByTestId("legal-agb").click();
  await page.getByTestId("legal-body").locator('a[href="#risiko"]').click();
  t.check(await page.getByTestId("legal-risiko").getAttribute("aria-selected") === "true", "a #risiko link switches the tab");
  await page.getByTestId("legal-lizenzen").click();
  await page.getByTestId("legal-body").locator('a[href="https://www.tradingview.com/"]').first().click();
  await until(() => opener.calls().length >= 3, 3000);
  t.check(opener.calls()[2] === "https://www.tradingview.com/", "an https link in a document opens through the desktop");
  await resize(page, 1920, 1080);
  await page.screenshot({ path: join(shots, "ui-legal-1920.png") });
  await page.keyboard.press("Escape");
  await until(async () => (await legal.count()) === 0, 2000);
  t.check(await legal.count() === 0 && (await set.count()) === 1, "Escape closes the legal dialog and keeps the settings");
  await page.screenshot({ path: join(shots, "ui-settings-1920.png") });
  await page.getByTestId("settings-save").click();
  await until(async () => (await set.count()) === 0, 3000);
  t.check(await set.count() === 0, "Speichern closes the settings");
  await page.keyboard.press("F1");
  await page.getByTestId("help-dialog").waitFor();
  await page.screenshot({ path: join(shots, "ui-help-1920.png") });
  await page.keyboard.press("Escape");

  // The program restarts on the same address: density and the seen tour stay.
  proc.kill("SIGKILL");
  await new Promise((r) => proc.once("exit", r));
  core = startCore(bin, data, { PATH: opener.path }, ["--port", port]);
  proc = core.p;
  const url2 = await core.url;
  // Only the token in the fragment differs: a reload makes the page start anew with it.
  await page.goto(url2);
  await page.reload();
  await page.getByTestId("start").waitFor({ timeout: 15000 });
  t.check(await page.evaluate(() => document.documentElement.dataset.density) === "comfort", "the density survives a restart");
  await page.getByTestId("view-bt").click();
  // The tour would open with the view's first visit, in the same update.
  await page.locator('.main[data-view="bt"]').waitFor({ timeout: 5000 });
  t.check(await tour.count() === 0, "the seen tour does not start again");

  const real = b.problems.filter((p) => !/Failed to load resource|WebSocket/.test(p));
  t.check(real.length === 0, `no page errors (${real.join(" | ")})`);
} catch (e) {
  caught(t, e, false);
} finally {
  await finish(t, { context, proc, work });
}
