// The catalogue update dialog of the Prop Firms tab against the real program and a scripted
// chat-completions service on 127.0.0.1: a run stopped while the new firm is still asked, the
// resumed run, the differences, and the accepted firms applied to the user's catalogue file.
// usage: node tests/catupdate.mjs QUAMBRIXEL_BIN [SCREENSHOT_DIR]   (inside with_keyring.sh)
import { createServer } from "node:http";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { openPage, reporter, until, startCore, importCsv, caught, finish, risingWaveCsv, shootBoth, testArgs } from "./browser.mjs";

const { bin, shots, work } = testArgs("catupdate", "qb-catupdate-");
const t = reporter();
let proc, context, llm;

// The user's own catalogue: three firms, one with the user's own note.
const USER_CATALOG = `stand = "2026-05"

[[firm]]
name = "Alpha Funding"
website = "https://alpha.example"
markets = ["futures"]

[[firm.program]]
name = "2-Step"
accounts = [50000]
fees = [150]
split = 80
phases = [{ target_pct = 8 }, { target_pct = 5 }]
daily_loss_pct = 5
max_dd_pct = 10
stand = "2026-01-01"
source = "https://alpha.example/regeln"

[[firm]]
name = "Beta Capital"
website = "https://beta.example"
markets = ["forex_cfd"]
note = "Meine Notiz: nur Montag handeln"

[[firm.program]]
name = "1-Step"
accounts = [10000]
fees = [90]
split = 85
phases = [{ target_pct = 10 }]
max_dd_pct = 6
dd = "trail_eod"
stand = "2026-02-01"
source = "https://beta.example/faq"

[[firm]]
name = "Gamma"
website = "https://gamma.example"
markets = ["crypto"]
`;

// ---- the scripted model ----------------------------------------------------------------------
const program = (p) => ({
  daily_loss_pct: null, daily_loss: null, max_dd_pct: null, max_dd: null, consistency_pct: null, max_qty: null,
  max_leverage: null, dd: "static", dd_lock: false, overnight: true, weekend: true, not_checked: [], currency: "USD",
  ...p,
  phases: (p.phases ?? []).map((ph) => ({ target_pct: null, target: null, min_days: 0, max_days: 0, ...ph })),
});
const ALPHA = {
  name: "Alpha Funding", website: "https://alpha.example", markets: ["futures"],
  note: "<b>neu</b> laut Seite <img src=x onerror=alert(1)>",
  program: [program({ name: "2-Step", accounts: [50000], fees: [150], split: 90, phases: [{ target_pct: 8 }, { target_pct: 5 }],
    daily_loss_pct: 5, max_dd_pct: 10, stand: "2026-12-01", source: "https://alpha.example/regeln" })],
};
const BETA = {
  name: "Beta Capital", website: "https://beta.example", markets: ["forex_cfd"], note: "Meine Notiz: nur Montag handeln",
  program: [program({ name: "1-Step", accounts: [10000], fees: [90], split: 85, phases: [{ target_pct: 10 }], max_dd_pct: 6,
    dd: "trail_eod", stand: "2026-12-01", source: "https://beta.example/faq" })],
};
const DELTA = {
  name: "Delta Neu", website: "https://delta.example", markets: ["crypto"], note: "",
  program: [program({ name: "Instant", accounts: [25000, 50000], fees: [199, 349], split: 80, max_dd_pct: 6,
    stand: "2026-12-01", source: "https://delta.example/regeln" })],
};
const received = [];
let release = null; // lets the held answer of the new firm go

function askedFor(body) {
  if (body.response_format?.json_schema?.name === "new_firms") return "search";
  return body.messages[1].content.match(/"name": "([^"]*)"/)[1];
}

function startLlm() {
  const server = createServer((req, res) => {
    let text = "";
    req.on("data", (c) => (text += c));
    req.on("end", async () => {
      const body = JSON.parse(text);
      const who = askedFor(body);
      received.push(who);
      let answer;
      if (who === "search") answer = JSON.stringify({ firms: [{ name: "Delta Neu", website: "https://delta.example", markets: ["crypto"] }] });
      else if (who === "Alpha Funding") answer = JSON.stringify(ALPHA);
      else if (who === "Beta Capital") answer = JSON.stringify(BETA);
      else if (who === "Gamma") answer = "Zu Gamma finde ich keine offiziellen Regeln.";
      else answer = JSON.stringify(DELTA);
      res.writeHead(200, { "content-type": "text/event-stream" });
      if (who === "Delta Neu") {
        // Held until the test lets it go, or the program hangs up on a stop.
        const closed = new Promise((r) => res.on("close", r));
        await Promise.race([closed, new Promise((r) => (release = r))]);
        if (res.destroyed || res.writableEnded) return;
      }
      for (const piece of [answer.slice(0, 40), answer.slice(40)])
        res.write(`data: ${JSON.stringify({ choices: [{ delta: { content: piece } }] })}\n\n`);
      res.write(`data: ${JSON.stringify({ choices: [], usage: { cost: 0.0021 } })}\n\n`);
      res.end("data: [DONE]\n\n");
    });
  });
  return new Promise((r) => server.listen(0, "127.0.0.1", () => r(server)));
}

const shot = (page, name) => shootBoth(page, join(shots, `ui-catupdate-${name}`));

async function openPropTab(page) {
  await page.getByTestId("report").click();
  await page.getByTestId("tab-prop").click();
  await page.getByTestId("prop-tab").waitFor();
  await until(async () => await page.getByTestId("prop-update").isEnabled(), 15000);
}

try {
  llm = await startLlm();
  const base = `http://127.0.0.1:${llm.address().port}/api/v1`;
  const data = join(work, "data");
  mkdirSync(data, { recursive: true });
  writeFileSync(join(data, "prop_catalog.toml"), USER_CATALOG);
  const core = startCore(bin, data);
  proc = core.p;
  const url = await core.url;
  const opts = { symbol: "WAVE", source: "CSV", tz: "UTC", at_close: false, dry: false, contract: ["futures", 0.25, 50, 1] };
  const imported = await importCsv(url, risingWaveCsv(24 * 120), opts);
  t.check(imported.ok?.rows === 2880, "the CSV is imported");

  const b = await openPage(work, url, { view: "view-bt", field: "file" });
  context = b.context;
  const page = b.page;
  mkdirSync(shots, { recursive: true });
  await page.locator("#inp-fast").waitFor({ timeout: 60000 });
  await page.getByTestId("run").click();
  await page.getByTestId("net").waitFor({ timeout: 90000 });

  // Without model and key the dialog only says so.
  await openPropTab(page);
  await page.getByTestId("prop-update").click();
  await page.getByTestId("cu-not-ready").waitFor({ timeout: 10000 });
  t.check(await page.getByTestId("cu-start").isDisabled(), "without AI settings the update cannot start");
  await page.keyboard.press("Escape");
  await page.getByTestId("catalog-update").waitFor({ state: "detached" });
  t.check(await page.getByTestId("prop-tab").isVisible(), "Escape closes only the dialog");
  await page.keyboard.press("Escape");
  await page.getByTestId("prop-tab").waitFor({ state: "detached" });

  await page.getByRole("button", { name: "KI", exact: true }).click();
  await page.getByTestId("chat-settings").click();
  await page.getByTestId("set-model").fill("test/modell");
  await page.getByTestId("set-base").fill(base);
  await page.getByTestId("set-key").fill("sk-test-geheim");
  await page.getByTestId("settings-save").click();
  await page.getByTestId("settings-dialog").waitFor({ state: "detached", timeout: 10000 });

  // Ask: what is sent and how many calls it takes.
  await openPropTab(page);
  await page.getByTestId("prop-update").click();
  await until(async () => await page.getByTestId("cu-start").isEnabled(), 10000);
  const ask = await page.getByTestId("cu-ask").textContent();
  t.check(ask.startsWith("Die KI prüft 3 Firmen gegen ihre offiziellen Regelseiten und sucht neue Firmen (bis 20). Das sind 4 Aufrufe"),
    `the dialog names firms and calls (${ask})`);
  t.check(ask.includes("(Modell test/modell)"), "the dialog names the model");
  await shot(page, "ask");

  // Run 1: three firms answered, the new one held; stop it.
  await page.getByTestId("cu-start").click();
  await until(async () => /^4 \/ 5 \(inkl\. 1 neue Firmen\)/.test(await page.getByTestId("cu-progress").textContent()), 20000);
  await shot(page, "run");
  await page.getByTestId("cu-cancel").click();
  t.check((await page.getByTestId("cu-cancel").textContent()) === "Bricht ab …" || await page.getByTestId("cu-summary").isVisible(),
    "the stop is shown while the run ends");
  await page.getByTestId("cu-summary").waitFor({ timeout: 20000 });
  const sum1 = await page.getByTestId("cu-summary").textContent();
  t.check(/^5 Aufrufe · Kosten 0\.00\d\d \$ · abgebrochen · 1 Firmen unverändert$/.test(sum1), `the stopped run's summary (${sum1})`);
  await page.getByRole("button", { name: "Verwerfen" }).click();
  await page.getByTestId("catalog-update").waitFor({ state: "detached" });

  // Run 2 resumes: only Gamma and the new firm are asked again.
  const askedBefore = received.length;
  await page.getByTestId("prop-update").click();
  await until(async () => await page.getByTestId("cu-start").isEnabled(), 10000);
  await page.getByTestId("cu-start").click();
  await page.getByTestId("cu-resumed").waitFor({ timeout: 20000 });
  t.check((await page.getByTestId("cu-resumed").textContent()) === "Setzt beim letzten Stand fort: 2 Firmen aus dem abgebrochenen Lauf übernommen.",
    "the resumed run says what it took over");
  await until(() => release !== null && received.length >= askedBefore + 3, 20000);
  await shot(page, "resumed");
  release();
  await page.getByTestId("cu-summary").waitFor({ timeout: 20000 });
  t.check(JSON.stringify(received.slice(askedBefore).sort()) === JSON.stringify(["Delta Neu", "Gamma", "search"]),
    `the resume asks only for what is missing (${received.slice(askedBefore)})`);

  // The differences: changed, error and new; the unchanged firm only counted.
  const results = page.getByTestId("cu-result");
  t.check((await results.count()) === 3, `three results to review (${await results.count()})`);
  const titles = await page.locator("[data-testid=cu-result] .title").allTextContents();
  t.check(/Alpha Funding\s*Geändert/.test(titles[0]) && /Gamma\s*Fehler/.test(titles[1]) && /Delta Neu\s*Neu/.test(titles[2]),
    `names and status labels (${titles.join(" | ")})`);
  t.check((await page.locator("[data-testid=cu-result] input[type=checkbox]").count()) === 2, "the failed firm has no checkbox");
  const alphaText = await results.nth(0).textContent();
  t.check(alphaText.includes("2-Step › split") && alphaText.includes("<b>neu</b> laut Seite"), "the differences with the model's note as text");
  t.check((await page.locator("[data-testid=catalog-update] b, [data-testid=catalog-update] img").count()) === 0,
    "model text never becomes markup");
  t.check((await results.nth(1).textContent()).includes("Antwort ohne JSON"), "the failed firm shows its error");
  t.check((await page.getByTestId("cu-apply").textContent()) === "Übernehmen (2)", "new and changed are ticked");
  await shot(page, "diff");

  await page.getByTestId("cu-apply").click();
  await page.getByTestId("catalog-update").waitFor({ state: "detached", timeout: 10000 });
  const today = new Date().toISOString().slice(0, 10);
  await until(async () => (await page.getByTestId("prop-head").textContent()).startsWith(`Katalog ${today}`), 15000);
  const file = readFileSync(join(data, "prop_catalog.toml"), "utf8");
  t.check(file.includes('name = "Delta Neu"') && file.includes("Meine Notiz: nur Montag handeln") && /split = 90/.test(file),
    "the file holds the accepted firms and the user's own note");
  t.check(file.includes(`stand = "${today}"`), "the catalogue's stand is today");
  await page.getByTestId("prop-summary").waitFor({ timeout: 60000 });
  await shot(page, "applied");
} catch (e) {
  caught(t, e);
} finally {
  llm?.close();
  await finish(t, { context, proc, work });
}
