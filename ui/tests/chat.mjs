// The chat panel against the real program and a scripted chat-completions service on 127.0.0.1:
// AI settings saved through the dialog (key into the Secret Service of with_keyring.sh), a reply
// streamed piece by piece that rewrites the strategy and backtests it, a question answered, an
// order card approved and a watch saved from the chat (prices from a fake Binance host on
// 127.0.0.1), and the chat restored after a reload.
// usage: node tests/chat.mjs QUAMBRIXEL_BIN [SCREENSHOT_DIR]
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { openPage, reporter, until, startCore, importCsv, caught, finish, startScriptedLlm, risingWaveCsv, shootBoth, testArgs } from "./browser.mjs";
import { startFakeBinance } from "./fakebinance.mjs";

const { bin, shots, work } = testArgs("chat", "qb-chat-");
const t = reporter();
let proc, context, llm, binance;

// ---- the scripted model ----------------------------------------------------------------------
const text = (s) => ({ choices: [{ delta: { content: s } }] });
const calls = (list) => ({
  choices: [{ delta: { tool_calls: list.map(([id, name, args], index) => ({ index, id, function: { name, arguments: JSON.stringify(args) } })) } }],
});
const usage = (n, cost) => ({ choices: [], usage: { total_tokens: n, cost } });
const script = [];
const received = [];
let release = null; // holds the last piece of the first answer until the page was looked at

// The editor's source as the context of the system message carries it.
function editorSource(body) {
  const c = body.messages[0].content;
  const all = typeof c === "string" ? c : c.map((p) => p.text ?? "").join("\n");
  const at = all.lastIndexOf("Datei im Editor:");
  return all.slice(at).match(/```rust\n([\s\S]*?)\n```/)[1];
}

const shot = (page, name) => shootBoth(page, join(shots, `ui-chat-${name}`));

const QUESTION = {
  term: "Zeitraum",
  question: "Welchen Zeitraum soll ich testen?",
  options: [{ label: "2024", detail: "ganzes Jahr" }, { label: "Letzte 30 Tage", detail: "schneller" }],
  recommended: 0,
};

try {
  llm = await startScriptedLlm(script, received, (r) => (release = r));
  const base = `http://127.0.0.1:${llm.address().port}/api/v1`;
  // Flat candles at 100 up to the current minute and a silent stream: the price of the order card
  // and of its approval a few seconds later.
  binance = await startFakeBinance((ms) => ({ ms, o: 100, h: 100.5, l: 99.5, c: 100 }), { withCurrent: true });
  const core = startCore(bin, join(work, "data"), binance.env);
  proc = core.p;
  const url = await core.url;
  const opts = { symbol: "WAVE", source: "CSV", tz: "UTC", at_close: false, dry: false, contract: ["futures", 0.25, 50, 1] };
  const imported = await importCsv(url, risingWaveCsv(24 * 120), opts);
  t.check(imported.ok?.rows === 2880, "the CSV is imported");

  // Page time runs as usual until the test moves it past an order card's lifetime.
  const b = await openPage(work, url, { before: (p) => p.clock.install(), view: "view-bt", field: "file" });
  context = b.context;
  const page = b.page;
  mkdirSync(shots, { recursive: true });
  await page.locator("#inp-fast").waitFor({ timeout: 60000 });

  // AI settings: model, endpoint and key through the dialog; the page learns only that a key exists.
  await page.getByRole("button", { name: "KI", exact: true }).click();
  await page.getByTestId("chat-settings").click();
  await page.getByTestId("set-model").fill("test/modell");
  await page.getByTestId("set-base").fill(base);
  await page.getByTestId("set-key").fill("sk-test-geheim");
  await shot(page, "settings");
  await page.getByTestId("settings-save").click();
  await page.getByTestId("settings-dialog").waitFor({ state: "detached", timeout: 10000 });
  t.check(await page.getByTestId("chat-input").isEnabled(), "the chat input opens once model and key are stored");
  t.check(/Beschreibe eine Strategie/.test(await page.getByTestId("chat-list").textContent()), "the empty chat shows its hint");

  // The reply: streamed text, the strategy rewritten and backtested, then a question.
  script.push((body) => {
    const src = editorSource(body) + "\n// vom Assistenten geändert\n";
    return [text("Ich passe die **EMA-Kreuzung** an. "), text("<b>kein HTML</b> "), "hold", text("Dann teste ich sie."),
      usage(1200, 0.0042), calls([["c1", "strategy_write", { name: "ema_cross.rs", src }]])];
  });
  script.push(() => [calls([["c2", "backtest_run", {}]]), usage(800, 0.002)]);
  script.push(() => [text("Eine Frage noch:"), calls([["q1", "ask_user", { questions: [QUESTION] }]])]);
  await page.getByTestId("chat-input").fill("Ändere die EMA-Strategie und teste sie");
  await page.getByTestId("chat-input").press("Enter");
  await until(() => release !== null, 20000);
  await until(async () => /kein HTML/.test(await page.getByTestId("chat-list").textContent()), 10000);
  const bubble = page.getByTestId("chat-assistant").first();
  t.check((await bubble.locator("strong").textContent()) === "EMA-Kreuzung", "double asterisks make bold text");
  t.check((await bubble.locator("b").count()) === 0 && /<b>kein HTML<\/b>/.test(await bubble.textContent()),
    "model text reaches the page as text only");
  t.check(await page.getByTestId("chat-stop").isVisible(), "while the reply streams the send button is Stopp");
  t.check(await page.getByTestId("chat-busy").isVisible(), "the panel says it works");
  await shot(page, "streaming");
  release();

  await page.getByTestId("chat-questions").waitFor({ timeout: 90000 });
  const tools = await page.getByTestId("chat-tool").allTextContents();
  t.check(tools.join(",") === "strategy_write,backtest_run", `the tool steps show as chips (${tools})`);
  const firstOut = await page.getByTestId("chat-tool").first().getAttribute("title");
  t.check(/^Kompiliert/.test(firstOut), `a chip carries its output as title (${firstOut})`);
  t.check(/2\.000 Tokens · \$0\.006/.test(await page.getByTestId("chat-usage").textContent()), "tokens and cost add up");
  t.check(/Welchen Zeitraum/.test(await page.getByTestId("chat-questions").textContent()), "the question is shown");
  t.check(await page.getByTestId("net").isVisible(), "the chat's backtest is shown in the summary");
  t.check((await page.getByTestId("chat-input").getAttribute("placeholder")) === "Oder frei antworten…", "the input invites a free answer");
  await shot(page, "question");
  await page.getByRole("button", { name: "Code", exact: true }).click();
  await until(async () => /vom Assistenten geändert/.test(await page.locator(".cm-content").textContent()), 5000);
  t.check(/vom Assistenten geändert/.test(await page.locator(".cm-content").textContent()), "the editor holds the model's source");
  await page.getByRole("button", { name: "KI", exact: true }).click();

  // The answer: the recommended option, as the question's tool answer.
  script.push(() => [calls([["f1", "freq_report", { title: "2 rote → grün", when: [{ type: "streak", dir: "red", n: 2 }],
    then: { type: "next", dir: "green" } }], ["g1", "glossary_set", { term: "Zeitraum", definition: "Das ganze Jahr 2024",
    call: "", source: "user" }]])]);
  script.push(() => [text("Gut, ich teste **2024**.")]);
  await page.getByTestId("chat-answer").click();
  await until(async () => (await page.getByTestId("chat-stop").count()) === 0 && (await page.getByTestId("chat-questions").count()) === 0, 30000);
  const last = received[3].messages; // the request right after the answer
  const answer = last[last.length - 1];
  t.check(answer.role === "tool" && answer.tool_call_id === "q1" && answer.content === "Zeitraum: 2024 (ganzes Jahr)",
    `the answer goes to the model as the question's tool answer (${JSON.stringify(answer)})`);
  const users = await page.getByTestId("chat-user").allTextContents();
  t.check(users[users.length - 1].trim() === "Zeitraum: 2024 (ganzes Jahr)", "the answer shows as the user's message");
  t.check(await page.getByTestId("freq-card").isVisible(), "the frequency report shows as a card in the chat");
  t.check(/2 rote → grün/.test(await page.getByTestId("freq-card").textContent()), "the card carries its title");
  await until(async () => /2 rote → grün \d+,\d %/.test(await page.locator("aside").textContent()), 5000);
  t.check(/2 rote → grün \d+,\d %\s*\d+ von \d+/.test(await page.locator("aside").textContent()), "the sidebar lists the saved report with its rate");
  await shot(page, "answered");

  // An order card and a watch proposal: the user approves the order in the panel and saves the watch.
  const REASON = "Ausbruch über das Hoch der letzten Stunde mit steigendem Volumen";
  const WATCH = { name: "BTC über 120", market: "binance/btcusdt", tf: "15m", ai: true,
    conds: [{ a: "close", op: "cross_up", b: "ind0" }], inds: [{ name: "EMA", p: [20] }] };
  script.push(() => [text("Mein Vorschlag als Paper-Order:"), calls([["o1", "order_propose",
    { market: "binance/BTCUSDT", side: "long", sl: 95, tp: 110, reason: REASON }], ["w1", "watch_propose", WATCH]])]);
  script.push(() => [text("Die Karte wartet auf deine Freigabe; die Watch legst du selbst an.")]);
  await page.getByTestId("chat-input").fill("Schlag mir eine Paper-Order für BTC vor");
  await page.getByTestId("chat-input").press("Enter");
  await page.getByTestId("order-card").waitFor({ timeout: 30000 });
  await until(async () => (await page.getByTestId("chat-stop").count()) === 0, 30000);
  const cardText = await page.getByTestId("order-card").textContent();
  t.check(/Paper 1/.test(cardText) && /Long/.test(cardText) && /binance\/BTCUSDT · market · Kurs 100,00/.test(cardText),
    `the order card names account, side, market and price (${cardText.slice(0, 120)})`);
  t.check(/200,000000/.test(cardText) && /1\.000,00 \(1,00 %\)/.test(cardText) && /2,00/.test(cardText),
    "the card carries the sized quantity, the risk and R");
  t.check(cardText.includes(REASON), "and the model's reason as text");
  t.check(/[23]:[0-5]\d/.test(await page.getByTestId("card-timer").textContent()), "the card counts down from 3:00");
  t.check(await page.getByTestId("card-approve").isDisabled(), "approval waits for the acknowledgement");
  const watchText = await page.getByTestId("watch-card").textContent();
  t.check(/Watch-Vorschlag · BTC über 120 · binance\/BTCUSDT 15m/.test(watchText), `the watch card heads with name and market (${watchText})`);
  t.check(/close cross_up ind0 · ind0 = EMA\(20\)/.test(watchText) && /einmalig · weckt die KI \(kostet KI-Guthaben\) · läuft nur, solange die App offen ist/.test(watchText),
    "the watch card shows its condition, indicator and how it runs");
  const chips = await page.getByTestId("chat-tool").allTextContents();
  t.check(chips.slice(-2).join(",") === "order_propose,watch_propose", `the proposals show as tool steps (${chips})`);
  await page.getByTestId("order-card").scrollIntoViewIfNeeded();
  await shot(page, "cards");
  await page.getByTestId("card-ack").check();
  await page.getByTestId("card-approve").click();
  await page.getByTestId("card-done").waitFor({ timeout: 30000 });
  t.check(true, "the approved card says it is in the paper journal");
  // The live view is open (the chat stays beside it) when the watch is saved: its list follows.
  await page.getByTestId("view-live").click();
  await page.getByTestId("watches").waitFor({ timeout: 10000 });
  t.check(!/BTC über 120/.test(await page.getByTestId("watches").textContent()), "no such watch before the save");
  await page.getByTestId("watch-save").click();
  await page.getByTestId("watch-saved").waitFor({ timeout: 10000 });
  t.check(true, "the watch is saved from its card");
  await until(async () => /BTC über 120/.test(await page.getByTestId("watches").textContent()), 5000);
  t.check(/BTC über 120/.test(await page.getByTestId("watches").textContent()), "the open live view lists the saved watch at once");
  await page.getByTestId("view-bt").click();
  await page.getByTestId("card-done").scrollIntoViewIfNeeded();
  await shot(page, "approved");

  // Two more cards: one the user changes before approving, one rejected; then one that expires.
  script.push(() => [calls([["o2", "order_propose", { market: "binance/BTCUSDT", side: "long", sl: 96, qty: 10, reason: "Rücklauf an die EMA" }],
    ["o3", "order_propose", { market: "binance/BTCUSDT", side: "short", sl: 104, qty: 1, reason: "Abprall am Widerstand" }]])]);
  script.push(() => [text("Zwei Varianten.")]);
  await page.getByTestId("chat-input").fill("Noch zwei Varianten?");
  await page.getByTestId("chat-input").press("Enter");
  await until(async () => (await page.getByTestId("order-card").count()) === 3, 30000);
  await until(async () => (await page.getByTestId("chat-stop").count()) === 0, 30000);
  const edited = page.getByTestId("order-card").nth(1);
  await edited.getByRole("button", { name: "Bearbeiten" }).click();
  await edited.getByLabel("Menge").fill("5");
  await edited.getByLabel("Ziel").fill("108");
  await edited.getByTestId("card-ack").check();
  await edited.getByTestId("card-approve").click();
  await edited.getByTestId("card-done").waitFor({ timeout: 30000 });
  const rejected = page.getByTestId("order-card").nth(2);
  await rejected.getByTestId("card-reject").click();
  t.check(/Abgelehnt\./.test(await rejected.textContent()), "a rejected card says so");
  t.check((await rejected.getByTestId("card-approve").count()) === 0, "and can no longer be approved");
  script.push(() => [calls([["o4", "order_propose", { market: "binance/BTCUSDT", side: "long", sl: 97, qty: 3, reason: "Später" }]])]);
  script.push(() => [text("Die verfällt.")]);
  await page.getByTestId("chat-input").fill("Und eine, die ich liegen lasse");
  await page.getByTestId("chat-input").press("Enter");
  await until(async () => (await page.getByTestId("order-card").count()) === 4, 30000);
  await until(async () => (await page.getByTestId("chat-stop").count()) === 0, 30000);
  await page.clock.fastForward(181000);
  await page.clock.resume();
  const late = page.getByTestId("order-card").nth(3);
  await until(async () => /Abgelaufen\./.test(await late.textContent()), 5000);
  t.check(/Abgelaufen\./.test(await late.textContent()) && (await late.getByTestId("card-approve").count()) === 0,
    "a card left for three minutes expires without an approval button");
  await late.scrollIntoViewIfNeeded();
  await shot(page, "expired");

  // The approved order is in the paper account's journal, the watch in the live view's list.
  await page.getByTestId("view-live").click();
  await page.getByTestId("account").first().waitFor({ timeout: 15000 });
  t.check(/Paper 1/.test(await page.getByTestId("account").first().textContent()), "the first proposal made the account Paper 1");
  await page.getByTestId("account").first().getByRole("button", { name: "Journal" }).click();
  await page.getByTestId("journal").waitFor({ timeout: 10000 });
  // the journal's rows arrive after the journal itself
  await until(async () => /Long market/.test(await page.getByTestId("journal").textContent()), 10000);
  const journalText = await page.getByTestId("journal").textContent();
  t.check(/Long market/.test(journalText) && /200,000000/.test(journalText) && journalText.includes(REASON),
    `the journal holds the approved long order (${journalText.slice(0, 200)})`);
  t.check(/5,000000— \/ 96,00 \/ 108,00Fassung 1Rücklauf an die EMA/.test(journalText) && !/Abprall|Später/.test(journalText),
    "and the changed one with the user's size and target, but neither the rejected nor the expired card");
  t.check(/BTC über 120/.test(await page.getByTestId("watches").textContent()), "the saved watch is listed");
  await shot(page, "journal");
  await page.getByTestId("view-bt").click();
  await page.getByRole("button", { name: "KI", exact: true }).click();

  // The confirmed term is in the glossary of the settings and can be deleted there.
  await page.getByTestId("settings").click();
  await page.getByTestId("glossary").getByText("Das ganze Jahr 2024").waitFor({ timeout: 5000 });
  t.check((await page.getByTestId("set-key").getAttribute("placeholder")) === "gesetzt · leer lassen = behalten",
    "the settings say a key is stored, without showing it");
  await shot(page, "glossary");
  await page.getByRole("button", { name: "Zeitraum löschen" }).click();
  await page.getByTestId("glossary").getByText("Leer. Bestätigte Begriffe aus dem Chat landen hier.").waitFor({ timeout: 5000 });
  t.check(true, "deleting the term empties the glossary");
  await page.keyboard.press("Escape");

  // A reload restores the chat from the core.
  await page.reload();
  await page.getByTestId("view-bt").click();
  await page.getByRole("button", { name: "KI", exact: true }).click();
  await until(async () => (await page.getByTestId("chat-user").count()) === 5, 10000);
  t.check((await page.getByTestId("chat-user").count()) === 5, "the stored chat comes back after a reload");
  t.check(/Die verfällt\./.test(await page.getByTestId("chat-list").textContent()), "with the model's last answer");

  // A new chat empties the panel.
  await page.getByTestId("chat-reset").click();
  await until(async () => (await page.getByTestId("chat-user").count()) === 0, 5000);
  t.check((await page.getByTestId("chat-assistant").count()) === 0, "Neuer Chat empties the list");
  const real = b.problems.filter((p) => !/Failed to load resource/.test(p));
  t.check(real.length === 0, `no console errors (${real.join(" | ")})`);
} catch (e) {
  caught(t, e, false);
}
llm?.close();
binance?.close();
await finish(t, { context, proc, work });
