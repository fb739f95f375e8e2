// The import dialog against the real program: a CSV file chosen in the page, its preview, the
// import and the new dataset in the market bar; a broken file with the core's message; Binance
// archives from a fake archive host with progress and the report.
// usage: node tests/importdlg.mjs QUAMBRIXEL_BIN [SCREENSHOT_DIR]
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { openPage, reporter, until, startCore, caught, finish, testArgs } from "./browser.mjs";
import { archiveHost, klineCsv, zipOne } from "./archivehost.mjs";

const { bin, shots, work } = testArgs("importdlg", "qb-import-");
const t = reporter();
let proc, context, host;

function csvFile(n) {
  let csv = "Datum;Eröffnung;Hoch;Tief;Schluss;Volumen\nDate;Open;High;Low;Close;Volume\n";
  const t0 = Date.UTC(2024, 2, 4, 14, 30);
  for (let i = 0; i < n; i++) {
    const p = 5000 + 20 * Math.sin(i / 15);
    const d = new Date(t0 + i * 300000).toISOString().slice(0, 16).replace("T", " ");
    csv += `${d};${p.toFixed(2)};${(p + 1.25).toFixed(2)};${(p - 1.5).toFixed(2)};${(p + 0.25).toFixed(2)};7\n`;
  }
  return csv;
}

try {
  // One monthly archive of January 2024; every other month and day is missing on the host.
  const jan = Date.UTC(2024, 0, 1);
  host = await archiveHost({
    "/data/spot/monthly/klines/ETHUSDT/1h/ETHUSDT-1h-2024-01.zip": zipOne("ETHUSDT-1h-2024-01.csv", klineCsv(jan, 31 * 24)),
  });
  const core = startCore(bin, join(work, "data"), { QB_BINANCE_ARCHIVE_BASE: host.base });
  proc = core.p;
  const url = await core.url;
  writeFileSync(join(work, "es_5min.csv"), csvFile(3000));
  writeFileSync(join(work, "broken.csv"), "Date,Open,High,Low,Close\n2024-01-01 00:00,1,2,0.5,1.5\nkaputt,kaputt\n");

  const b = await openPage(work, url, { size: [1280, 720] });
  context = b.context;
  const page = b.page;
  await page.getByRole("button", { name: "Daten laden", exact: true }).click();
  const dlg = page.getByTestId("import-dialog");
  await dlg.waitFor();
  t.check(await page.getByTestId("src-binance").getAttribute("aria-pressed") === "true", "the dialog starts on Binance");

  // CSV: the symbol comes from the file name while the class is not futures with a symbol.
  await page.getByTestId("src-csv").click();
  await page.getByTestId("market").selectOption("forex_cfd");
  await page.getByTestId("symbol").fill("");
  await page.getByTestId("csv-file").setInputFiles(join(work, "es_5min.csv"));
  await page.getByTestId("preview").waitFor({ timeout: 10000 });
  const prev = await page.getByTestId("preview").textContent();
  t.check(/Erkannt: 5m/.test(prev), `the preview detects 5m (${prev.slice(0, 80)})`);
  t.check(/2 Kopfzeilen übersprungen/.test(prev), "two skipped header lines say Kopfzeilen");
  t.check(/2024-03-04 14:30/.test(prev) && /5\.000/.test(prev), "the preview shows the first row in UTC and de-DE numbers");
  t.check(await page.getByTestId("symbol").inputValue() === "ES", "the symbol comes from the file name");
  t.check(/Gespeichert als csv\/ES\/5m/.test(await page.getByTestId("saved-as").textContent()), "the note names the dataset");

  // Futures contract MES, then a typed tick switches to own values and keeps the other two.
  await page.getByTestId("market").selectOption("futures");
  await page.getByTestId("contract").selectOption("MES");
  t.check(await page.getByTestId("symbol").inputValue() === "MES", "a futures contract sets the symbol");
  await page.getByTestId("tick").fill("0.5");
  t.check(await page.getByTestId("contract").inputValue() === "Eigene Werte", "typing a value switches to Eigene Werte");
  t.check(await page.getByTestId("point").inputValue() === "5" && await page.getByTestId("qty").inputValue() === "1",
    "point value and quantity step stay");
  await page.getByTestId("contract").selectOption("ES");
  // With futures and a symbol set, a new file keeps the symbol.
  await page.getByTestId("csv-file").setInputFiles(join(work, "es_5min.csv"));
  t.check(await page.getByTestId("symbol").inputValue() === "ES", "with futures and a symbol the symbol stays");
  await page.getByTestId("preview").waitFor({ timeout: 10000 });
  await page.screenshot({ path: join(shots, "ui-import-csv-1280.png") });

  await page.getByTestId("import-go").click();
  await page.getByTestId("import-result").waitFor({ timeout: 30000 });
  const res = await page.getByTestId("import-result").textContent();
  t.check(/^csv\/ES\/5m: 3\.000 Bars\./.test(res), `the report line (${res})`);
  t.check(await page.getByRole("button", { name: "Fertig" }).count() === 1, "Abbrechen becomes Fertig");
  await page.getByRole("button", { name: "Fertig" }).click();
  await page.getByTestId("view-bt").click();
  await until(async () => (await page.getByTestId("dataset").inputValue()) === "csv/ES/5m", 5000);
  t.check((await page.getByTestId("dataset").inputValue()) === "csv/ES/5m", "the new dataset is selected in the market bar");

  // A broken file: the core's message in the preview and in the import; the dataset stays.
  await page.getByTestId("import").click();
  await dlg.waitFor();
  await page.getByTestId("src-csv").click();
  await page.getByTestId("csv-file").setInputFiles(join(work, "broken.csv"));
  await page.getByTestId("preview-error").waitFor({ timeout: 10000 });
  const pe = await page.getByTestId("preview-error").textContent();
  t.check(pe.length > 5 && !/not found/.test(pe), `the preview shows the core's message (${pe})`);
  await page.getByTestId("symbol").fill("ES");
  await page.getByTestId("import-go").click();
  await page.getByTestId("import-error").waitFor({ timeout: 10000 });
  const ie = await page.getByTestId("import-error").textContent();
  t.check(ie.length > 5, `the import shows the core's message (${ie})`);
  await page.screenshot({ path: join(shots, "ui-import-error-1280.png") });
  await page.keyboard.press("Escape");
  await until(async () => (await dlg.count()) === 0, 2000);
  t.check(await dlg.count() === 0, "Escape closes the dialog");
  const ds = await page.evaluate(async () => {
    const opts = [...document.querySelectorAll("[data-testid=dataset] option")].map((o) => o.value);
    return opts;
  });
  t.check(JSON.stringify(ds) === JSON.stringify(["csv/ES/5m"]), `the failed import left the datasets as they were (${ds})`);

  // Binance from the fake host, with progress; Escape is ignored while it loads.
  await page.setViewportSize({ width: 1920, height: 1080 });
  await page.getByTestId("import").click();
  await dlg.waitFor();
  await page.getByTestId("b-symbol").fill("ethusdt");
  await page.getByTestId("b-interval").selectOption("1h");
  await page.getByTestId("b-month").fill("2024-01");
  await page.getByTestId("import-go").click();
  await page.keyboard.press("Escape");
  t.check(await dlg.count() === 1, "Escape during a download does not close the dialog");
  await page.getByTestId("import-result").or(page.getByTestId("import-error")).waitFor({ timeout: 60000 });
  const br = await page.getByTestId("import-result").or(page.getByTestId("import-error")).textContent();
  t.check(/^binance\/ETHUSDT\/1h: 744 Bars aus \d+ Dateien \(\d+ gab es nicht\)\./.test(br), `the Binance report (${br})`);
  t.check(host.served.some((u) => u.endsWith("ETHUSDT-1h-2024-01.zip")), "the archive came from the fake host");
  await page.screenshot({ path: join(shots, "ui-import-binance-1920.png") });
  await page.getByRole("button", { name: "Fertig" }).click();
  await until(async () => (await page.getByTestId("dataset").inputValue()) === "binance/ETHUSDT/1h", 5000);
  t.check((await page.getByTestId("dataset").inputValue()) === "binance/ETHUSDT/1h", "the Binance dataset is selected");
  t.check(b.problems.length === 0, `no page errors (${b.problems.join(" | ")})`);
} catch (e) {
  caught(t, e, false);
} finally {
  host?.close();
  await finish(t, { context, proc, work });
}
