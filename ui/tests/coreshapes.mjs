// The shapes of the core's replies, recorded from the real program, so that the scripted core
// of the view tests (fakecore.mjs) cannot drift from it: the same requests go to the real
// program and to the fake, and both must answer in the recorded shapes.
// usage: node tests/coreshapes.mjs QUAMBRIXEL_BIN [--write]
//   --write records the real program's shapes into fakecore.shapes.json; without it both the
//   real program and the fake are checked against that file.
import { readFileSync, writeFileSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import WebSocket from "ws";
import { startCore, importCsv, waveCsv, reporter } from "./browser.mjs";
import { startFake } from "./fakecore.mjs";

const here = dirname(fileURLToPath(import.meta.url));
export const SHAPES_FILE = join(here, "fakecore.shapes.json");

// Keys a reply carries only on some machines (the keyring's hint where none runs).
const OPTIONAL = new Set(["keyring"]);

/** The type tree of a JSON value: arrays by the merged shape of their items; null stands for
 *  a value that may be missing and matches any shape. */
export function shapeOf(v) {
  if (v === null || v === undefined) return "null";
  if (Array.isArray(v)) return v.length ? ["array", v.map(shapeOf).reduce(merge)] : ["array"];
  if (typeof v === "object") {
    const out = {};
    for (const k of Object.keys(v).sort()) if (!OPTIONAL.has(k)) out[k] = shapeOf(v[k]);
    return out;
  }
  return typeof v;
}

function merge(a, b) {
  if (a === "null") return b;
  if (b === "null") return a;
  if (Array.isArray(a) && Array.isArray(b)) return a.length < 2 ? b : b.length < 2 ? a : ["array", merge(a[1], b[1])];
  if (typeof a === "object" && typeof b === "object" && !Array.isArray(a) && !Array.isArray(b)) {
    const out = { ...a };
    for (const [k, v] of Object.entries(b)) out[k] = k in out ? merge(out[k], v) : v;
    return out;
  }
  return JSON.stringify(a) === JSON.stringify(b) ? a : `${JSON.stringify(a)}|${JSON.stringify(b)}`;
}

/** Where `got` differs from `want`, as "path: want ≠ got" lines. */
export function shapeDiff(want, got, path = "") {
  if (want === "null" || got === "null") return [];
  if (Array.isArray(want) || Array.isArray(got)) {
    if (!Array.isArray(want) || !Array.isArray(got)) return [`${path}: ${JSON.stringify(want)} ≠ ${JSON.stringify(got)}`];
    return want.length < 2 || got.length < 2 ? [] : shapeDiff(want[1], got[1], `${path}[]`);
  }
  if (typeof want === "object" && typeof got === "object") {
    const out = [];
    for (const k of new Set([...Object.keys(want), ...Object.keys(got)])) {
      if (!(k in got)) out.push(`${path}.${k}: missing`);
      else if (!(k in want)) out.push(`${path}.${k}: not in the real reply`);
      else out.push(...shapeDiff(want[k], got[k], `${path}.${k}`));
    }
    return out;
  }
  return want === got ? [] : [`${path}: ${JSON.stringify(want)} ≠ ${JSON.stringify(got)}`];
}

/** The page's requests, as the page sends them (lib/api.ts), in an order that works: a run
 *  before the chart's window. A float reply is recorded by what its count says, e.g. floats per bar. */
const per = (unit) => (c, f) => {
  const n = unit(c);
  return n > 0 && f % n === 0 ? f / n : `${f} für ${n}`;
};
const REQUESTS = [
  ["datasets"], ["strategies"], ["templates"], ["criteria"], ["settings_get"], ["chat_get"],
  ["toolchain_status"], ["list_runs"], ["list_opts"], ["loop_list"], ["report_list"], ["glossary_list"],
  ["read_strategy", (c) => ({ name: "ema_cross.rs" })],
  ["write_strategy", (c) => ({ name: "probe.rs", src: c.src })],
  ["inspect", (c) => ({ name: "ema_cross.rs", src: c.src })],
  ["inspect (Fehler)", (c) => ({ name: "ema_cross.rs", src: `${c.src}\nfn broken() { oops; }\n` }), "inspect"],
  ["run", (c) => ({ req: { name: "ema_cross.rs", src: c.drawing, dataset: c.dataset, tf: "", from: "", to: "", roll: "utc", inputs: [], props: {} } })],
  ["chart_bars", () => ({ start: 0, count: 100 }), "chart_bars", per(() => 100)],
  ["indicators", () => ({ start: 0, count: 100 }), "indicators", per((c) => 100 * c.summary.inds.length)],
  ["track", () => ({ start: 0, count: 100 }), "track", per(() => 100)],
  ["detect", (c) => ({ start: 0, count: c.summary.bars })],
  ["trades", () => ({}), "trades", per((c) => c.summary.criteria.find((x) => x.name === "Closed Trades").value)],
  ["equity", () => ({ points: 200 }), "equity", (c, f) => (f % 2 === 0 && f <= 400 ? "Paare, höchstens 200" : `${f} Zahlen`)],
  ["next_day", () => ({ t: 100, dir: 1 })],
  ["monte_carlo", () => ({ cfg: { shuffle: false, runs: 250, variation: 0, keep_sign: true, dd_pct: false, dd_mult: 2 } })],
];

function connect(url) {
  const { origin, hash } = new URL(url);
  const token = new URLSearchParams(hash.slice(1)).get("t");
  const ws = new WebSocket(`${origin.replace(/^http/, "ws")}/ipc?token=${token}`, { origin });
  const waiting = new Map();
  let id = 0;
  ws.on("message", (data, binary) => {
    if (binary) waiting.get(Number(data.readBigUInt64LE(0)))?.({ floats: (data.length - 8) / 8 });
    else {
      const m = JSON.parse(String(data));
      waiting.get(m.id)?.(m);
    }
  });
  const call = (cmd, args) => new Promise((res) => {
    const me = ++id;
    waiting.set(me, res);
    ws.send(JSON.stringify({ id: me, cmd, args }));
  });
  return new Promise((res, rej) => {
    ws.once("open", () => res({ call, close: () => ws.close() }));
    ws.once("error", rej);
  });
}

/** Every request of the table against the core at `url`: { name: shape }. */
export async function record(url, dataset) {
  const core = await connect(url);
  const c = { dataset };
  const out = {};
  try {
    c.src = (await core.call("read_strategy", { name: "ema_cross.rs" })).ok;
    // A run with log lines and drawings, so that their shapes are recorded too.
    c.drawing = c.src.replace("o.long();", 'o.long(); o.log("kreuzt nach oben"); o.label("hoch", true);');
    if (c.drawing === c.src) throw new Error("ema_cross.rs has no o.long(); to draw at");
    for (const [name, args = () => ({}), cmd = name, floats] of REQUESTS) {
      const reply = await core.call(cmd, args(c));
      if (name === "run") c.summary = reply.ok;
      if ("floats" in reply) out[name] = { floats: floats(c, reply.floats) };
      else out[name] = "ok" in reply ? { ok: shapeOf(reply.ok) } : { err: typeof reply.err };
    }
  } finally {
    core.close();
  }
  return out;
}

async function main() {
  const [bin, flag] = process.argv.slice(2);
  if (!bin) {
    console.error("usage: node tests/coreshapes.mjs QUAMBRIXEL_BIN [--write]");
    process.exit(2);
  }
  const work = mkdtempSync(join(tmpdir(), "qb-shapes-"));
  const t = reporter();
  let proc, fake;
  try {
    const core = startCore(bin, join(work, "data"));
    proc = core.p;
    const url = await core.url;
    const imported = await importCsv(url, waveCsv(1500), { symbol: "WAVE", source: "CSV", tz: "UTC", at_close: false, dry: false, contract: ["futures", 0.25, 50, 1] });
    t.check(imported.ok?.rows === 1500, "the CSV is imported");
    const real = await record(url, imported.ok.spec);
    if (flag === "--write") {
      writeFileSync(SHAPES_FILE, JSON.stringify(real, null, 1) + "\n");
      console.log(`recorded ${Object.keys(real).length} replies into ${SHAPES_FILE}`);
    } else {
      const stored = JSON.parse(readFileSync(SHAPES_FILE, "utf8"));
      fake = await startFake({ dist: resolve(here, "../dist"), bars: 2000 });
      const scripted = await record(fake.url, "binance/BTCUSDT/1h");
      for (const name of Object.keys(stored)) {
        const a = shapeDiff(stored[name], real[name]);
        t.check(a.length === 0, `the real program answers ${name} as recorded${a.length ? ` (${a.join("; ")}; re-record with --write)` : ""}`);
        const b = shapeDiff(stored[name], scripted[name]);
        t.check(b.length === 0, `the scripted core answers ${name} like the real program${b.length ? ` (${b.join("; ")})` : ""}`);
      }
    }
  } catch (e) {
    t.failed++;
    console.error(`FAIL: ${e.stack ?? e}`);
  } finally {
    proc?.kill("SIGKILL");
    await fake?.close();
    rmSync(work, { recursive: true, force: true });
  }
  console.log(`${t.passed} passed, ${t.failed} failed`);
  process.exit(t.failed ? 1 : 0);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) await main();
