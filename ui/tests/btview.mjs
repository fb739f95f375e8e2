// The backtest view against the real program, as a trader uses it: one run per Ctrl+Enter in the
// editor, shortcut keys after the Report button, the header at small and large windows, German
// dates and axis texts, stale results after a failed run, gaps in plotted lines, zooming out over
// the whole window, features that are not built yet shown disabled, the editor divider.
// usage: node tests/btview.mjs QUAMBRIXEL_BIN [SCREENSHOT_DIR]   (exit 77: commands not built yet)
import { join } from "node:path";
import { openPage, reporter, until, startCore, importCsv, caught, finish, testArgs, settled, resize } from "./browser.mjs";

const { bin, shots, work } = testArgs("btview", "qb-btview-");
const t = reporter();
let proc, context, skipped = false;
const BARS = 12000;

// Hourly bars from 2024-01-01 of a slow wave with a faster ripple: the EMAs cross often.
function waveCsv(n) {
  const rows = ["Date,Open,High,Low,Close,Volume"];
  const t0 = Date.UTC(2024, 0, 1);
  for (let i = 0; i < n; i++) {
    const p = 100 + 10 * Math.sin(i / 40) + 2 * Math.sin(i / 7) + 0.3 * Math.sin(i * 1.7);
    const d = new Date(t0 + i * 3600000).toISOString().slice(0, 16).replace("T", " ");
    rows.push(`${d},${p.toFixed(2)},${(p + 0.6).toFixed(2)},${(p - 0.6).toFixed(2)},${(p + 0.1).toFixed(2)},10`);
  }
  return rows.join("\n") + "\n";
}

try {
  const core = startCore(bin, join(work, "data"));
  proc = core.p;
  const url = await core.url;
  const opts = { symbol: "WAVE", source: "CSV", tz: "UTC", at_close: false, dry: false, contract: ["futures", 0.25, 50, 1] };
  const imported = await importCsv(url, waveCsv(BARS), opts);
  if (/not found/.test(String(imported.err ?? ""))) {
    skipped = true;
    throw new Error(`skipped: ${imported.err}`);
  }
  t.check(imported.ok?.rows === BARS, `the CSV is imported (${JSON.stringify(imported).slice(0, 80)})`);

  // Every command the page sends, from the socket itself.
  const sent = [];
  const listen = (page) => page.on("websocket", (ws) => ws.on("framesent", (f) => {
    try {
      const m = JSON.parse(String(f.payload));
      if (m.cmd) sent.push(m);
    } catch {}
  }));
  const b = await openPage(work, url, { size: [1000, 640], before: listen });
  context = b.context;
  const page = b.page;
  const count = (cmd) => sent.filter((m) => m.cmd === cmd).length;
  const lastOf = (cmd) => sent.filter((m) => m.cmd === cmd).at(-1);
  const errText = async () => ((await page.getByTestId("error").count()) ? await page.getByTestId("error").textContent() : "");
  const idle = () => until(async () => (await page.locator(".main").getAttribute("data-busy")) === "false", 90000);
  const shot = (name) => page.screenshot({ path: join(shots, name) });
  const probe = (fn) => page.getByTestId("chart").evaluate((el, f) => el.probe[f](), fn);

  const card = await page.locator(".card", { hasText: "WAVE" }).first().textContent();
  t.check(/Bars · Futures, Tick 0,25/.test(card), `the dataset card names the market class in German (${card.trim()})`);
  await shot("bt-start-1000.png");

  // Start: commands that are not built yet leave no trace.
  await page.getByTestId("view-bt").click();
  await until(async () => (await page.getByTestId("file").inputValue()) === "ema_cross.rs", 10000);
  await page.locator("#inp-fast").waitFor({ timeout: 60000 });
  t.check((await errText()) === "", "no error under the editor after start-up");
  t.check((await page.getByTestId("notice").count()) === 0, "no notice after start-up");
  t.check(!sent.some((m) => m.cmd === "optimize"), "nothing asks for the optimiser");

  for (const [id, title] of [["help", "Hilfe (F1)"], ["settings", "Einstellungen"], ["import", "Marktdaten laden"]])
    t.check(!(await page.getByTestId(id).isDisabled()) && (await page.getByTestId(id).getAttribute("title")) === title,
      `${id} is enabled with its title`);
  t.check(!(await page.getByTestId("view-opt").isDisabled()), "the optimiser view can be opened");
  t.check(!(await page.getByTestId("view-loop").isDisabled()), "the loop view can be opened");
  // The KI tab without AI settings invites to the settings, whose AI part opens from the gear too.
  await page.getByRole("button", { name: "KI", exact: true }).click();
  await page.getByTestId("chat-settings").waitFor();
  t.check(await page.getByTestId("chat-input").isDisabled(), "the chat input is disabled without AI settings");
  await page.getByTestId("chat-settings").click();
  await page.getByTestId("set-model").waitFor();
  t.check((await page.getByTestId("set-key").getAttribute("placeholder")) === "sk-or-v1-…", "no key is shown as stored");
  await page.keyboard.press("Escape");
  t.check((await page.getByTestId("settings-dialog").count()) === 0, "Escape closes the settings");
  await page.getByRole("button", { name: "Code", exact: true }).click();

  // The header fits from the smallest window up.
  const headerFits = async (w, h) => {
    await resize(page, w, h);
    const out = await page.locator("header.head").evaluate((head) => {
      const bad = [];
      for (const el of head.querySelectorAll("button, input, select")) {
        const r = el.getBoundingClientRect();
        if (r.width === 0 || r.left < 0 || r.right > window.innerWidth || r.bottom > window.innerHeight)
          bad.push(`${el.getAttribute("data-testid") ?? el.textContent.trim() ?? el.tagName}@${Math.round(r.right)}`);
      }
      return { n: head.querySelectorAll("button, input, select").length, bad };
    });
    t.check(out.n >= 14 && out.bad.length === 0, `at ${w}×${h} all ${out.n} header controls lie inside the window (${out.bad.join(", ")})`);
  };
  await headerFits(1000, 640);
  await headerFits(1280, 720);
  // In the program's own window three window buttons join the header; it still fits.
  await page.locator("header.head").evaluate((head) => {
    const span = document.createElement("span");
    span.className = "probe-win";
    for (const c of ["–", "□", "×"]) {
      const b = document.createElement("button");
      b.textContent = c;
      b.style.width = "40px";
      span.append(b);
    }
    head.append(span);
  });
  await headerFits(1280, 720);
  await headerFits(1000, 640);
  await page.locator("header.head .probe-win").evaluate((el) => el.remove());
  await resize(page, 1280, 720);

  // Ctrl+Enter in the editor: exactly one run.
  await page.locator(".cm-content").click();
  const runs0 = count("run");
  await page.keyboard.press("Control+Enter");
  await page.getByTestId("net").waitFor({ timeout: 90000 });
  // A second run from the same key would be queued behind the first: idle means both are done.
  await until(async () => Number(await page.getByTestId("chart").getAttribute("data-loads")) >= 1, 10000);
  await idle();
  t.check(count("run") === runs0 + 1, `Ctrl+Enter in the editor sends one run (${count("run") - runs0})`);
  await settled(page);
  await shot("bt-run-1280.png");
  await headerFits(1000, 640);
  await shot("bt-run-1000.png");
  await headerFits(1920, 1080);
  await shot("bt-run-1920.png");
  await resize(page, 1280, 720);

  // Report opens its dialog, Escape closes it, and the keys keep working afterwards.
  const report = page.getByTestId("report");
  await report.click();
  t.check(await page.getByTestId("report-dialog").isVisible(), "Report opens the report dialog");
  await page.keyboard.press("Escape");
  await page.getByTestId("report-dialog").waitFor({ state: "detached", timeout: 3000 });
  t.check((await page.getByTestId("report-dialog").count()) === 0, "Escape closes the report dialog");
  await page.locator(".foot").click();
  const before = await probe("visible");
  await page.keyboard.press("[");
  await until(async () => (await probe("visible")).from !== before.from, 3000);
  t.check((await probe("visible")).from !== before.from, "after Report, [ still jumps to the previous trade");
  await page.getByRole("button", { name: "Replay" }).click();
  await page.getByTestId("replay").waitFor();
  const bar0 = Number(await until(async () => page.getByTestId("replay").getAttribute("data-bar"), 5000));
  await page.locator(".foot").click();
  await page.keyboard.press("ArrowRight");
  await until(async () => Number(await page.getByTestId("replay").getAttribute("data-bar")) === bar0 + 1, 3000);
  t.check(Number(await page.getByTestId("replay").getAttribute("data-bar")) === bar0 + 1, "the replay steps with →");
  await page.keyboard.press("Escape");
  await page.getByTestId("replay").waitFor({ state: "detached", timeout: 3000 });

  // Zooming out shows the whole loaded window; dragging towards its edge loads the next one.
  const box = await page.getByTestId("chart").boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  for (let i = 0; i < 40; i++) await page.mouse.wheel(0, 400);
  const shownOf = (v) => Math.min(v.to, v.x + v.S - 1) - Math.max(v.from, v.x);
  await until(async () => shownOf(await probe("visible")) >= 4500, 5000);
  await settled(page);
  const wide = await probe("visible");
  const shown = shownOf(wide);
  t.check(wide.S === 5000 && shown >= 4500, `fully zoomed out ${Math.round(shown)} of ${wide.S} bars show`);
  await shot("bt-zoomed-out-1280.png");
  const loads0 = count("chart_bars");
  const x0 = wide.x;
  await page.mouse.move(box.x + box.width * 0.3, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.8, box.y + box.height / 2, { steps: 10 });
  await page.mouse.up();
  await until(async () => count("chart_bars") > loads0 && (await probe("visible")).x < x0, 5000);
  const moved = await probe("visible");
  t.check(count("chart_bars") > loads0 && moved.x < x0, `dragging back loads an earlier window (start ${x0} → ${moved.x})`);

  // Dates in the form the fields show, and in ISO; outside the data the core refuses.
  const from = page.getByTestId("from");
  t.check((await from.getAttribute("placeholder")) === "01.01.2024", "von shows the first day as day.month.year");
  const runWith = async (text) => {
    await from.fill(text);
    const n = count("run");
    await page.getByTestId("run").click();
    await until(() => count("run") > n, 5000);
    await idle();
    return lastOf("run")?.args?.req?.from;
  };
  t.check((await runWith("02.01.2024")) === "2024-01-02", "02.01.2024 is sent as 2024-01-02");
  t.check((await errText()) === "", "the German date runs");
  t.check((await runWith("2024-01-03")) === "2024-01-03", "ISO dates are taken as they are");
  t.check((await from.getAttribute("aria-invalid")) === "false", "both forms are valid");
  await runWith("01.01.2020");
  await until(async () => (await errText()).length > 0, 10000);
  t.check(/Zeitraum außerhalb der Daten/.test(await errText()), `a date outside the data gets the core's message (${(await errText()).trim()})`);
  t.check((await page.getByTestId("summary").getAttribute("data-stale")) === "true", "the old summary is marked stale");
  t.check(/veraltet/.test(await page.getByTestId("footer").textContent()), "the footer says the result is stale");
  await shot("bt-stale-1280.png");
  await from.fill("1.2.24");
  t.check((await from.getAttribute("aria-invalid")) === "true" && /TT\.MM\.JJJJ/.test(await from.getAttribute("title")),
    "an unreadable date is marked with the accepted forms");
  await runWith("");
  t.check((await page.getByTestId("summary").getAttribute("data-stale")) === "false" && (await errText()) === "",
    "a good run clears the stale mark and the error");

  // A compile error, then Verwerfen: box and mark go with the discarded text.
  await page.locator(".cm-content").click();
  await page.keyboard.press("Control+End");
  await page.keyboard.type("\nfn broken() { let x: u32 = \"text\"; }\n");
  await page.keyboard.press("Control+Enter");
  await until(async () => (await errText()).length > 0, 90000);
  await until(async () => Number(await page.getByTestId("editor").getAttribute("data-marks")) > 0, 3000);
  t.check(Number(await page.getByTestId("editor").getAttribute("data-marks")) > 0, "the compile error marks the editor");
  t.check((await page.getByTestId("summary").getAttribute("data-stale")) === "true", "after a compile error the summary is stale");
  const discard = page.getByRole("button", { name: "Verwerfen" });
  await discard.click();
  await page.getByRole("button", { name: "Verwerfen?" }).click();
  await until(async () => (await errText()) === "", 3000);
  t.check((await errText()) === "" && (await page.getByTestId("editor").getAttribute("data-marks")) === "0",
    "Verwerfen clears the error box and the mark");

  // The empty starter comes from the shipped template and builds.
  await page.getByRole("button", { name: "+ Neu" }).click();
  await page.getByPlaceholder("name.rs").fill("starter_probe");
  await page.getByRole("button", { name: "Anlegen" }).click();
  await until(async () => (await page.getByTestId("file").inputValue()) === "starter_probe.rs", 10000);
  await page.locator("#inp-slow").waitFor({ timeout: 60000 });
  const starter = await page.locator(".cm-line").first().textContent();
  t.check(starter === "/// Neue Strategie: long beim Kreuzen nach oben, flat beim Kreuzen nach unten.", `the starter's first line (${starter})`);

  // A plotted line with empty values: gaps in the data handed to the chart.
  await page.getByRole("button", { name: "+ Neu" }).click();
  await page.getByLabel("Vorlage").selectOption({ label: "trail_scale_out" });
  await page.getByRole("button", { name: "Anlegen" }).click();
  await until(async () => (await page.getByTestId("file").inputValue()) === "trail_scale_out.rs", 10000);
  await page.locator("#inp-trail_atr").waitFor({ timeout: 60000 });
  const loadsBefore = Number(await page.getByTestId("chart").getAttribute("data-loads"));
  await page.getByTestId("run").click();
  await idle();
  await until(async () => Number(await page.getByTestId("chart").getAttribute("data-loads")) > loadsBefore, 10000);
  const gaps = await page.getByTestId("chart").evaluate((el) => {
    const out = {};
    for (const [name, pts] of Object.entries(el.probe.series())) {
      let gapsN = 0, hidden = 0, valued = 0;
      for (let i = 0; i + 1 < pts.length; i++) {
        if ("value" in pts[i]) valued++;
        if ("value" in pts[i] && !("value" in pts[i + 1]) && pts.slice(i + 1).some((p) => "value" in p)) {
          gapsN++;
          if (pts[i].color === "rgba(0,0,0,0)") hidden++;
        }
      }
      out[name] = { gapsN, hidden, valued };
    }
    return out;
  });
  const trail = gaps["Trail-Stop"] ?? {};
  t.check(trail.gapsN > 0 && trail.hidden === trail.gapsN, `the Trail-Stop line breaks at its empty values (${JSON.stringify(trail)})`);
  t.check(gaps.Stop?.gapsN > 0 && gaps.Stop.hidden === gaps.Stop.gapsN, `the stop line breaks while flat (${JSON.stringify(gaps.Stop)})`);
  await settled(page);
  await shot("bt-gaps-1280.png");
  // Around a trade: the stop and trail lines end with the position, labels stay apart.
  await page.locator(".foot").click();
  for (let i = 0; i < 3; i++) {
    const from = (await probe("visible")).from;
    await page.keyboard.press("[");
    await until(async () => (await probe("visible")).from !== from, 3000);
  }
  await settled(page);
  await shot("bt-gaps-trade-1280.png");

  // The editor column is as wide as the user drags it.
  const right0 = (await page.locator("section.right").boundingBox()).width;
  const split = await page.getByTestId("split").boundingBox();
  await page.mouse.move(split.x + 2, split.y + 100);
  await page.mouse.down();
  await page.mouse.move(split.x - 120, split.y + 100, { steps: 5 });
  await page.mouse.up();
  const right1 = (await page.locator("section.right").boundingBox()).width;
  t.check(Math.abs(right1 - right0 - 120) < 6, `dragging the divider widens the editor (${right0} → ${right1})`);
  await shot("bt-wide-editor-1280.png");

  const real = b.problems.filter((p) => !/WebSocket|Failed to load resource/.test(p));
  t.check(real.length === 0, `no script or policy errors (${real.join(" | ")})`);
} catch (e) {
  caught(t, e, skipped);
}
await finish(t, { context, proc, work, skipped });
