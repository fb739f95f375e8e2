// The in-app update as the page shows it, against a copy of the real program and a fake feed on
// 127.0.0.1 signed with an Ed25519 key pair made here: a verified release replaces the copy and
// asks for a restart; a bad signature says why and leaves the program as it was.
// usage: node tests/update.mjs QUAMBRIXEL_BIN [SCREENSHOT_DIR]
import { copyFileSync, mkdirSync, readFileSync, readdirSync } from "node:fs";
import { createServer } from "node:http";
import { generateKeyPairSync, randomBytes, sign } from "node:crypto";
import { join } from "node:path";
import { launch, reporter, startCore, caught, finish, testArgs, resize } from "./browser.mjs";

const { bin, shots, work } = testArgs("update", "qb-update-");
const t = reporter();
let proc, context, server;

// minisign's forms: the public-key file and a signature file over the raw bytes ("Ed").
const { publicKey, privateKey } = generateKeyPairSync("ed25519");
const keyId = randomBytes(8);
const rawPk = publicKey.export({ format: "der", type: "spki" }).subarray(-32);
const b64 = (b) => Buffer.from(b).toString("base64");
const pubkey = b64(`untrusted comment: minisign public key: test\n${b64(Buffer.concat([Buffer.from("Ed"), keyId, rawPk]))}\n`);
function minisign(data, key = privateKey) {
  const sig = sign(null, data, key);
  const comment = "timestamp:1\tfile:quambrixel";
  const global = sign(null, Buffer.concat([sig, Buffer.from(comment)]), key);
  return b64(`untrusted comment: test\n${b64(Buffer.concat([Buffer.from("Ed"), keyId, sig]))}\ntrusted comment: ${comment}\n${b64(global)}\n`);
}

const routes = {};
server = createServer((req, res) => {
  const body = routes[req.url];
  if (!body) return res.writeHead(404).end();
  res.writeHead(200, { "content-length": body.length }).end(body);
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const base = `http://127.0.0.1:${server.address().port}`;
const release = Buffer.from("#!/bin/sh\necho neu\n" + "#".repeat(50000));
const feed = (sig) => Buffer.from(JSON.stringify({ version: "9.9.9", platforms: { "linux-x86_64": { url: `${base}/quambrixel`, signature: sig } } }));

async function pageOf(exe, data) {
  const core = startCore(exe, data, { QB_UPDATE_FEED: `${base}/download/latest.json`, QB_UPDATE_PUBKEY: pubkey });
  proc = core.p;
  const url = await core.url;
  const page = context.pages()[0];
  await page.goto(url);
  await page.reload();
  return page;
}

try {
  const b = await launch(work, { size: [1280, 720] });
  context = b.context;
  mkdirSync(join(work, "prog"));
  const exe = join(work, "prog", "quambrixel");
  copyFileSync(bin, exe);
  const before = readFileSync(exe);

  // Signed by another key: the page says why, the program stays, the main view is reachable.
  const other = generateKeyPairSync("ed25519").privateKey;
  routes["/download/latest.json"] = feed(minisign(release, other));
  routes["/quambrixel"] = release;
  let page = await pageOf(exe, join(work, "data1"));
  await page.getByTestId("update-error").waitFor({ timeout: 15000 });
  const e = await page.getByTestId("update-error").textContent();
  t.check(e === "Signatur des Updates ungültig: die Datei passt nicht zur Signatur", `the failure says why (${e})`);
  t.check(Buffer.compare(readFileSync(exe), before) === 0, "the program file is untouched");
  await page.screenshot({ path: join(shots, "ui-update-failed-1280.png") });
  await page.getByRole("button", { name: "Ohne Update weiter" }).click();
  await page.getByTestId("start").waitFor({ timeout: 5000 });
  t.check(true, "Ohne Update weiter leads to the program");
  proc.kill("SIGKILL");

  // A verified release: written beside, renamed over, restart asked for.
  routes["/download/latest.json"] = feed(minisign(release));
  page = await pageOf(exe, join(work, "data2"));
  await resize(page, 1920, 1080);
  await page.getByTestId("update-done").waitFor({ timeout: 15000 });
  t.check(/Quambrixel 9\.9\.9 ist installiert/.test(await page.getByTestId("update-done").textContent()), "the page asks for a restart");
  t.check(Buffer.compare(readFileSync(exe), release) === 0, "the new program replaced the old one");
  t.check(JSON.stringify(readdirSync(join(work, "prog"))) === '["quambrixel"]', "no temporary file is left");
  await page.getByRole("button", { name: "Impressum" }).click();
  await page.getByTestId("legal-dialog").waitFor();
  t.check(await page.getByTestId("legal-impressum").getAttribute("aria-selected") === "true", "Impressum opens the legal dialog");
  await page.keyboard.press("Escape");
  await page.screenshot({ path: join(shots, "ui-update-done-1920.png") });
} catch (e) {
  caught(t, e, false);
} finally {
  server?.close();
  await finish(t, { context, proc, work });
}
