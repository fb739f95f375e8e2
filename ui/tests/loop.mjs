// The loop view against the real program, real rustc builds and a scripted chat-completions
// service on 127.0.0.1: a plan filled in the form and started, attempts arriving live, the loop
// stopped with its results kept, and a find opened as a normal backtest.
// usage: node tests/loop.mjs QUAMBRIXEL_BIN [SCREENSHOT_DIR]
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { openPage, reporter, until, startCore, importCsv, caught, finish, startScriptedLlm, waveCsv, shootBoth, testArgs } from "./browser.mjs";

const { bin, shots, work } = testArgs("loop", "qb-loop-");
const t = reporter();
let proc, context, llm;

// ---- the scripted model ----------------------------------------------------------------------
const write = (id, name, src) => ({
  choices: [{ delta: { tool_calls: [{ index: 0, id, function: { name: "strategy_write", arguments: JSON.stringify({ name, src }) } }] } }],
});
const calls = (id, name, args) => ({
  choices: [{ delta: { tool_calls: [{ index: 0, id, function: { name, arguments: JSON.stringify(args) } }] } }],
});
const usage = (n, cost) => ({ choices: [], usage: { total_tokens: n, cost } });
const script = [];
const received = [];
let release = null; // holds an answer until the test lets it go

const shot = (page, name) => shootBoth(page, join(shots, `ui-loop-${name}`));
const textOf = async (page, id) => (await page.getByTestId(id).textContent()) ?? "";

try {
  llm = await startScriptedLlm(script, received, (r) => (release = r));
  const base = `http://127.0.0.1:${llm.address().port}/api/v1`;
  const core = startCore(bin, join(work, "data"));
  proc = core.p;
  const url = await core.url;
  const opts = { symbol: "WAVE", source: "CSV", tz: "UTC", at_close: false, dry: false, contract: ["crypto", 0.01, 1, 0.00000001] };
  const imported = await importCsv(url, waveCsv(24 * 150), opts);
  t.check(imported.ok?.rows === 3600, `the CSV is imported (${JSON.stringify(imported).slice(0, 200)})`);
  const ema = readFileSync(join(work, "strategies", "ema_cross.rs"), "utf8");

  const b = await openPage(work, url);
  context = b.context;
  const page = b.page;
  mkdirSync(shots, { recursive: true });

  // Model, endpoint and key through the settings dialog: the loop uses the chat's settings.
  await page.getByTestId("settings").click();
  await page.getByTestId("set-model").fill("test/modell");
  await page.getByTestId("set-base").fill(base);
  await page.getByTestId("set-key").fill("sk-test-geheim");
  await page.getByTestId("settings-save").click();
  await page.getByTestId("settings-dialog").waitFor({ state: "detached", timeout: 10000 });

  // The plan form starts from the market bar with its two default targets.
  await page.getByTestId("view-loop").click();
  await page.getByTestId("loop-form").waitFor({ timeout: 5000 });
  await until(async () => (await page.getByTestId("loop-market").locator("select").inputValue()) !== "", 5000);
  const spec = await page.getByTestId("loop-market").locator("select").inputValue();
  t.check(/WAVE/.test(spec), `the plan's market is the current dataset (${spec})`);
  t.check((await page.getByTestId("loop-target").count()) === 2, "two default targets");
  t.check((await page.getByTestId("loop-proposal").count()) === 0, "a plan of its own is no proposal");
  t.check(/Kapital 100\.000/.test(await textOf(page, "loop-form")), "the properties line shows the run panel's capital");

  // A period after the data: a warning, and the plan cannot run.
  await page.getByTestId("loop-from").fill("01.01.2030");
  await page.getByTestId("loop-warning").waitFor({ timeout: 2000 });
  t.check(/keine Daten im Zeitraum \(vorhanden: 01\.01\.2024 bis/.test(await textOf(page, "loop-warning")), "the period warning names the data's days");
  t.check(await page.getByTestId("loop-run").isDisabled(), "a plan without data in its period cannot start");
  t.check((await page.getByTestId("loop-run").getAttribute("title")) === "Zeitraum oder Markt anpassen", "the button says why");
  await page.getByTestId("loop-from").fill("");
  await until(async () => (await page.getByTestId("loop-warning").count()) === 0, 2000);

  // The assistant proposes a plan in the chat: it opens in the form, marked as its proposal.
  script.push([calls("p1", "loop_plan", { name: "Wellen-Suche", markets: [{ dataset: spec, tf: "" }],
    targets: [{ crit: "Closed Trades", min: 1 }], count: 2, useOpenScript: false })]);
  script.push([{ choices: [{ delta: { content: "Der Plan sucht zwei Strategien mit mindestens einem Trade." } }] }]);
  await page.getByRole("button", { name: "KI", exact: true }).click();
  await page.getByTestId("chat-input").fill("/loop finde zwei Strategien auf WAVE");
  await page.getByTestId("chat-input").press("Enter");
  await page.getByTestId("loop-proposal").waitFor({ timeout: 30000 });
  t.check((await textOf(page, "loop-proposal")) === "KI-Vorschlag", "the chat's plan opens as KI-Vorschlag");
  t.check((await page.getByTestId("loop-name").inputValue()) === "Wellen-Suche", "with the proposed name");
  const row = page.getByTestId("loop-target");
  t.check((await row.count()) === 1 && (await row.locator("select").inputValue()) === "Closed Trades"
    && (await row.getByLabel("Min", { exact: true }).inputValue()) === "1", "and the proposed target");
  t.check(await page.getByTestId("loop-target-remove").isDisabled(), "the last target stays without a prop goal");
  t.check((await page.getByTestId("loop-count").inputValue()) === "2", "and the proposed count");
  await shot(page, "proposal");
  await page.getByTestId("loop-name").fill("Anders");
  await until(async () => /Bearbeitet/.test(await textOf(page, "loop-proposal")), 2000);
  t.check((await textOf(page, "loop-proposal")) === "KI-Vorschlag · Bearbeitet", "an edit marks the proposal as edited");
  await page.getByRole("button", { name: "Zurücksetzen" }).click();
  t.check((await page.getByTestId("loop-name").inputValue()) === "Wellen-Suche", "Zurücksetzen restores the proposal");

  // Markets and targets come and go; the last market stays.
  t.check(await page.getByTestId("loop-market").getByRole("button").isDisabled(), "the only market cannot be removed");
  await page.getByTestId("loop-add-market").click();
  t.check((await page.getByTestId("loop-market").count()) === 2, "Markt adds the current market");
  await page.getByTestId("loop-market").last().getByRole("button").click();
  t.check((await page.getByTestId("loop-market").count()) === 1, "and it can be removed again");
  await page.getByTestId("loop-add-target").click();
  const added = page.getByTestId("loop-target").last();
  t.check((await added.locator("select").inputValue()) === "Net Profit %" && (await added.getByLabel("Min", { exact: true }).inputValue()) === "0",
    "Ziel adds Net Profit % ≥ 0");
  await added.getByTestId("loop-target-remove").click();
  t.check((await page.getByTestId("loop-target").count()) === 1, "and it can be removed again");

  // A prop goal from the catalogue: its rules as amounts of the account, and every target may go.
  const goals = await page.getByTestId("loop-prop").locator("option").allTextContents();
  t.check(goals[0] === "keine" && goals.some((g) => /^FTMO · .+ · [\d.]+$/.test(g)), `the catalogue's challenges are offered (${goals.slice(0, 3)})`);
  await page.getByTestId("loop-prop").selectOption({ index: 1 });
  const goal = await textOf(page, "loop-prop-rules");
  t.check(/^Konto [\d.]+ \S+ · Phase 1 \+[\d.]+ .*Max DD .*\. Startkapital = Kontogröße; gilt In-Sample und Out-of-Sample auf jedem Markt\./.test(goal),
    `the challenge's rules are spelled out (${goal})`);
  t.check(/Kapital [\d.]+ \(Konto\)/.test(await textOf(page, "loop-form")), "the capital is the account size");
  t.check(!(await page.getByTestId("loop-target-remove").isDisabled()), "with a prop goal the last target can go");
  await shot(page, "prop");
  await page.getByTestId("loop-prop").selectOption("");
  t.check(await page.getByTestId("loop-target-remove").isDisabled(), "without it the last target stays again");
  await page.getByRole("button", { name: "Code", exact: true }).click();
  await page.getByTestId("loop-families").fill("1");
  await page.getByTestId("loop-families").press("Tab");
  await page.getByTestId("loop-budget").fill("8");
  await page.getByTestId("loop-budget").press("Tab");
  await shot(page, "plan");

  // Attempt 1 writes the EMA crossing, attempt 2 the same code again, attempt 3 waits.
  script.push([usage(900, 0.0021), write("c1", "wellen_a.rs", ema)]);
  script.push([write("c2", "wellen_b.rs", ema + "\n// dasselbe noch einmal\n")]);
  script.push(["hold", write("c3", "wellen_c.rs", ema + "\nconst _DRITTE: i32 = 3;\n")]);
  await page.getByTestId("loop-run").click();
  await page.getByTestId("loop-stop").waitFor({ timeout: 10000 });
  t.check((await textOf(page, "loop-title")) === "Wellen-Suche", "the started loop opens");
  t.check((await textOf(page, "loop-status")) === "Läuft", "its status is Läuft");
  await until(async () => /Wellen-Suche/.test(await page.getByTestId("sidebar").textContent()), 5000);
  t.check(/Läuft/.test(await page.getByTestId("sidebar").textContent()), "the sidebar lists the running loop");
  t.check(/^(Versuch \d+( · Familie [A-Z])?: .*|startet …)( · \d+\/\d+ Läufe)? · noch \d+,\d min$/.test(await textOf(page, "loop-step")), `the step line follows the loop (${await textOf(page, "loop-step")})`);

  // Attempts arrive while it runs.
  await until(async () => (await textOf(page, "loop-count")) === "Versuche 2", 180000);
  t.check((await textOf(page, "loop-count")) === "Versuche 2", "two attempts arrived live");
  t.check((await textOf(page, "loop-found")) === "Funde 1/2", "the first attempt is a find");
  await until(() => release !== null, 60000);
  t.check(release !== null, "the third attempt asks the model");
  t.check(await page.getByTestId("loop-stop").isVisible(), "the loop still runs");
  t.check(await page.getByTestId("loop-scatter").isVisible(), "the score scatter shows the attempts");
  await page.getByTestId("loop-tab-Versuche").click();
  const rows = await page.getByTestId("loop-attempt-row").allTextContents();
  t.check(rows.length === 2 && /Wiederholung/.test(rows[0]) && /Alle Prüfungen bestanden/.test(rows[1]),
    `newest first: a repeat, then the pass (${rows.join(" | ")})`);
  await shot(page, "running");

  // Stopping keeps the results.
  await page.getByTestId("loop-stop").click();
  release();
  await until(async () => (await textOf(page, "loop-status")) === "Gestoppt", 60000);
  t.check((await textOf(page, "loop-status")) === "Gestoppt", "the loop ends as Gestoppt");
  t.check((await textOf(page, "loop-count")) === "Versuche 2", "the stopped attempt is not booked");
  await until(async () => (await page.getByTestId("loop-resume").count()) === 1, 5000);
  t.check(/Weitersuchen \(30 min\)/.test(await textOf(page, "loop-resume")), "fewer finds than wanted: it can search on");
  t.check(/Gestoppt · 2 Versuche/.test(await page.getByTestId("sidebar").textContent()), "the sidebar shows the stopped loop");
  await page.getByTestId("loop-tab-Versuche").click();
  await page.getByTestId("loop-attempt-row").last().click();
  t.check((await page.getByTestId("loop-attempt").count()) === 1, "a click on an attempt row shows its detail");
  await shot(page, "attempts");
  await page.getByTestId("loop-tab-Plan").click();
  await shot(page, "plantab");
  t.check(/Closed Trades ≥ 1/.test(await textOf(page, "loop-view")), "the plan tab shows the targets");
  t.check(/2 Strategie\(n\) · 30 min · 1 Familien · 8 Varianten je Versuch/.test(await textOf(page, "loop-view")), "and the search sizes");
  await page.getByTestId("loop-tab-Ergebnis").click();
  t.check(/Fund: Versuch 1 „wellen_a\.rs“ · Score 100,0/.test(await textOf(page, "loop-find")), "the find is shown with its score");
  t.check(/Out-of-Sample bestanden · Hash [0-9a-f]{16}/.test(await textOf(page, "loop-attempt")), "it passed out of sample, with its hash");
  await shot(page, "stopped");

  // "Fragen, was zu ändern ist" hands the closest attempts to the chat.
  await page.getByTestId("loop-ask").click();
  const asked = await page.getByTestId("chat-input").inputValue();
  t.check(asked.startsWith("Mein Loop „Wellen-Suche“ hat 1 von 2 Strategien gefunden (Ziele: Closed Trades ≥ 1). Die knappsten Versuche (In-Sample):\n- „wellen_a.rs“ Score 100,0: Closed Trades ")
    && asked.endsWith("\nWas sollte ich am Plan ändern?"), `the question is prefilled in the chat (${asked})`);
  await page.getByRole("button", { name: "Code", exact: true }).click();

  // "Hürde senken" turns the plan into a form with lower bars (Closed Trades 1 → 0,8).
  await page.getByTestId("loop-lower").click();
  await page.getByTestId("loop-form").waitFor({ timeout: 2000 });
  t.check((await page.getByTestId("loop-target").getByLabel("Min", { exact: true }).inputValue()) === "0.8", "Hürde senken lowers the minimum by a fifth");
  await page.getByTestId("loop-back").click();

  // The find as a normal backtest over the whole period.
  await page.getByTestId("loop-chart").first().click();
  await page.getByTestId("net").waitFor({ timeout: 120000 });
  t.check((await page.getByTestId("file").inputValue()) === "wellen_a.rs", "the find's file is in the editor");
  t.check(await page.locator("[data-view=bt]").isVisible(), "the backtest view shows");
  await shot(page, "opened");

  // The open loop deleted from the sidebar: the view goes back to a fresh plan.
  await page.getByTestId("sidebar").getByRole("button", { name: /Wellen-Suche/ }).click();
  await page.getByTestId("loop-view").waitFor({ timeout: 5000 });
  await page.getByRole("button", { name: "Loop löschen" }).click();
  await page.getByRole("button", { name: "Löschen bestätigen" }).click();
  await page.getByTestId("loop-form").waitFor({ timeout: 5000 });
  t.check((await page.getByTestId("sidebar").getByRole("button", { name: /Wellen-Suche/ }).count()) === 0, "the deleted loop leaves the sidebar and the view shows a fresh plan");

  const sent = received.length;
  t.check(sent === 5, `two chat and three loop requests to the model (${sent})`);
  const real = b.problems.filter((p) => !/Failed to load resource/.test(p));
  t.check(real.length === 0, `no console errors (${real.join(" | ")})`);
} catch (e) {
  caught(t, e, false);
}
llm?.close();
await finish(t, { context, proc, work });
