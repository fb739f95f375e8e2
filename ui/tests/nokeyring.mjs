// A desktop without a Secret Service (a private session bus with no keyring and none it could
// start, see ai/tests/without_keyring.sh): the settings say what to start or install and store
// nothing when the key cannot be kept; the chat, the loop, the catalogue update and the settings
// give the same hint.
// usage: node tests/nokeyring.mjs QUAMBRIXEL_BIN [SCREENSHOT_DIR]
import { join } from "node:path";
import { openPage, reporter, until, startCore, importCsv, caught, finish, waveCsv, shootBoth, testArgs } from "./browser.mjs";

const { bin, shots, work } = testArgs("nokeyring", "qb-nokeyring-");
const t = reporter();
let proc, context;
const HINT = "Schlüsselbund: kein Secret Service erreichbar: GNOME Keyring (Paket gnome-keyring) oder KWallet installieren "
  + "und starten, dann erneut versuchen.";

try {
  const core = startCore(bin, join(work, "data"));
  proc = core.p;
  const url = await core.url;
  const opts = { symbol: "WAVE", source: "CSV", tz: "UTC", at_close: false, dry: false, contract: ["crypto", 0.01, 1, 0.00000001] };
  const imported = await importCsv(url, waveCsv(24 * 60), opts);
  t.check(imported.ok?.rows === 1440, "the CSV is imported");

  const b = await openPage(work, url, { size: [1280, 720] });
  context = b.context;
  const page = b.page;

  // Settings: the hint stands in the dialog; Speichern with a key stores nothing and says why.
  await page.getByTestId("settings").click();
  const dlg = page.getByTestId("settings-dialog");
  await page.getByTestId("settings-keyring").waitFor({ timeout: 10000 });
  t.check((await page.getByTestId("settings-keyring").textContent()) === HINT, "the settings name what to start or install");
  await page.getByTestId("set-model").fill("test/modell");
  await page.getByTestId("set-key").fill("sk-test-geheim");
  await shootBoth(page, join(shots, "ui-nokeyring-settings"));
  await page.setViewportSize({ width: 1280, height: 720 });
  await page.getByTestId("settings-save").click();
  await page.getByTestId("settings-error").waitFor({ timeout: 10000 });
  const error = await page.getByTestId("settings-error").textContent();
  t.check(`${error}.` === HINT, `Speichern fails with the keyring's German hint (${error})`);
  t.check(await dlg.isVisible(), "the dialog stays open");
  await page.keyboard.press("Escape");
  await dlg.waitFor({ state: "detached" });
  await page.getByTestId("settings").click();
  await until(async () => await page.getByTestId("set-model").isEnabled(), 10000);
  t.check((await page.getByTestId("set-model").inputValue()) === "", "nothing was stored: the model is still empty");
  await page.keyboard.press("Escape");
  await dlg.waitFor({ state: "detached" });

  // The chat: the same hint, no input.
  await page.getByTestId("view-bt").click();
  await page.getByRole("button", { name: "KI", exact: true }).click();
  await page.getByTestId("ai-hint").first().waitFor({ timeout: 10000 });
  const chatHint = await page.getByTestId("chat").getByTestId("ai-hint").textContent();
  t.check(chatHint === HINT, `the chat gives the same hint (${chatHint})`);
  t.check(await page.getByTestId("chat-input").isDisabled(), "the chat takes no input");
  t.check(await page.getByTestId("inputs").isVisible(), "inputs and properties stay below the chat");

  await shootBoth(page, join(shots, "ui-nokeyring-chat"));
  await page.setViewportSize({ width: 1280, height: 720 });
  await page.getByTestId("view-live").click();
  await page.getByTestId("live-view").waitFor({ timeout: 5000 });
  t.check(await page.getByTestId("chat").isVisible() && await page.getByTestId("inputs").isVisible(),
    "in the live view too the properties stay below the chat");

  // The loop: "Ausführen" cannot start and says the same.
  await page.getByTestId("view-loop").click();
  await page.getByTestId("loop-form").waitFor({ timeout: 5000 });
  t.check(await page.getByTestId("loop-run").isDisabled(), "the loop's Ausführen is disabled");
  const loopHint = await page.getByTestId("loop-form").getByTestId("ai-hint").textContent();
  t.check(loopHint === HINT && (await page.getByTestId("loop-run").getAttribute("title")) === HINT,
    `the loop gives the same hint (${loopHint})`);
  await shootBoth(page, join(shots, "ui-nokeyring-loop"));
  await page.setViewportSize({ width: 1280, height: 720 });

  // The catalogue update of the prop tab: the same hint, and it cannot start.
  await page.getByTestId("view-bt").click();
  await page.getByRole("button", { name: "Code", exact: true }).click();
  await page.locator("#inp-fast").waitFor({ timeout: 60000 });
  await page.getByTestId("run").click();
  await page.getByTestId("net").waitFor({ timeout: 90000 });
  await page.getByTestId("report").click();
  await page.getByTestId("tab-prop").click();
  await page.getByTestId("prop-update").waitFor({ timeout: 60000 });
  await until(async () => await page.getByTestId("prop-update").isEnabled(), 30000);
  await page.getByTestId("prop-update").click();
  await page.getByTestId("cu-not-ready").waitFor({ timeout: 10000 });
  const cuHint = await page.getByTestId("cu-not-ready").textContent();
  t.check(cuHint === HINT && (await page.getByTestId("cu-start").isDisabled()), `the catalogue update gives the same hint (${cuHint})`);

  const real = b.problems.filter((x) => !/WebSocket|Failed to load resource/.test(x));
  t.check(real.length === 0, `no script errors (${real.join(" | ")})`);
} catch (e) {
  caught(t, e, false);
}
await finish(t, { context, proc, work });
