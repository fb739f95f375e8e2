// Memory over repeated optimisations against the real program (`--serve`), one after another as
// the page sends them: `optimize`, then `opt_matrix` and `list_opts`, cycling the methods, with
// and without halving, three validations, one or two markets. Prints the program's resident and
// anonymous memory after the first call, at each quarter, and the growth per call over the
// second half. Resident memory alone cannot tell a leak from a cache or from what the allocator
// keeps: for that, start the program by hand under heaptrack and compare what `heaptrack_print`
// lists as still allocated at the end after N and after 5 N optimisations.
// usage: node bench/optmem.mjs QUAMBRIXEL_BIN [CALLS]   (CARGO_HOME as for the tests, an absolute path)
import { join } from "node:path";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { createRequire } from "node:module";
import { startCore, importCsv, risingWaveCsv } from "../ui/tests/browser.mjs";

// `ws` is the page tests' own dependency, installed under ui/.
const WebSocket = createRequire(new URL("../ui/package.json", import.meta.url))("ws");

const [bin, callsArg = "300"] = process.argv.slice(2);
if (!bin) {
  console.error("usage: node bench/optmem.mjs QUAMBRIXEL_BIN [CALLS]");
  process.exit(2);
}
const CALLS = Math.max(4, Number(callsArg));
const METHODS = ["sobol", "tpe", "cma", "nsga", "grid"];
const VALIDATIONS = ["isoos:0.3", "single", "wf:3:0.3"];

const work = mkdtempSync(join(tmpdir(), "qb-optmem-"));
let proc;
try {
  const core = startCore(bin, join(work, "data"));
  proc = core.p;
  const url = await core.url;
  const mb = (key) => Number(new RegExp(`${key}:\\s+(\\d+)`).exec(readFileSync(`/proc/${proc.pid}/status`, "utf8"))[1]) / 1024;
  for (const symbol of ["WAVE", "SLOW"]) {
    const r = await importCsv(url, risingWaveCsv(24 * 60), { symbol, source: "CSV", tz: "UTC", at_close: false, dry: false, contract: ["futures", 0.25, 50, 1] });
    if (!r.ok) throw new Error(`import ${symbol}: ${JSON.stringify(r)}`);
  }

  const { origin, hash } = new URL(url);
  const token = new URLSearchParams(hash.slice(1)).get("t");
  const ws = new WebSocket(`${origin.replace(/^http/, "ws")}/ipc?token=${token}`, { origin });
  await new Promise((res, rej) => { ws.once("open", res); ws.once("error", rej); });
  // One call at a time, so a raw floats frame answers the call in flight.
  let id = 0, waiting = null;
  ws.on("message", (data, binary) => {
    const m = binary ? { floats: data.length } : JSON.parse(data.toString());
    if (waiting && (binary || m.id === waiting.id)) { const w = waiting; waiting = null; w.resolve(m); }
  });
  const call = (cmd, args = {}) => new Promise((resolve) => {
    waiting = { id: ++id, resolve };
    ws.send(JSON.stringify({ id, cmd, args }));
  });

  const src = (await call("read_strategy", { name: "ema_cross.rs" })).ok;
  const run = { name: "ema_cross.rs", src, dataset: "csv/WAVE/1h", tf: "", from: "", to: "", roll: "utc", inputs: [], props: {} };
  const marks = [];
  const t0 = Date.now();
  for (let i = 0; i < CALLS; i++) {
    const method = METHODS[i % METHODS.length];
    const req = {
      run, method, seed: i, budget: method === "grid" ? 1400 : 200,
      params: [{ name: "fast", lo: 2, hi: 30, step: 2 }, { name: "slow", lo: 20, hi: 120, step: 5 }],
      objectives: method === "nsga" ? ["Net Profit", "-Max Drawdown"] : ["Net Profit"], constraints: [],
      halving: method !== "grid" && Math.floor(i / METHODS.length) % 2 === 1,
      validation: VALIDATIONS[i % VALIDATIONS.length],
      markets: i % 4 === 0 ? [{ dataset: "csv/SLOW/1h", tf: "" }] : [], requireAll: false,
    };
    const m = await call("optimize", { req, progress: { __channel: 7 } });
    if (!m.ok) throw new Error(`optimize ${i} (${method}): ${m.err}`);
    if (!(await call("opt_matrix")).floats) throw new Error("opt_matrix sent no floats");
    if (!(await call("list_opts")).ok) throw new Error("list_opts failed");
    if (i === 0 || (i + 1) % (CALLS / 4) < 1 || i === CALLS - 1) marks.push({ n: i + 1, rss: mb("VmRSS"), anon: mb("RssAnon") });
  }
  ws.close();
  for (const k of marks) console.log(`after ${k.n} optimisations: resident ${k.rss.toFixed(1)} MB, anonymous ${k.anon.toFixed(1)} MB`);
  const half = marks.find((k) => k.n >= CALLS / 2), last = marks[marks.length - 1];
  console.log(`second half: ${(((last.rss - half.rss) * 1024) / (last.n - half.n)).toFixed(1)} KB resident per optimisation ` +
    `(${CALLS} in ${((Date.now() - t0) / 1000).toFixed(0)} s)`);
} finally {
  proc?.kill("SIGKILL");
  rmSync(work, { recursive: true, force: true });
}
