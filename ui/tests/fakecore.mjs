// A scripted stand-in for the core: serves the built page and answers the page's commands over the
// same WebSocket protocol as the real server (JSON replies, raw float frames, channels), with a
// synthetic market so the views can be driven without a backtest engine.
import { createServer } from "node:http";
import { readFileSync, existsSync } from "node:fs";
import { join, extname, normalize } from "node:path";
import { randomBytes } from "node:crypto";
import { WebSocketServer } from "ws";

const MIME = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };

export const EMA_SRC = `/// EMA-Kreuzung
pub struct EmaCross { fast: Ind, slow: Ind }

impl Strategy for EmaCross {
    fn init(c: &mut Ctx) -> Self {
        let fast = c.int("fast", 12, 2, 200);
        let slow = c.int("slow", 26, 5, 400);
        EmaCross { fast: c.ema(Close, fast), slow: c.ema(Close, slow) }
    }
    fn on_bar(&mut self, b: &Bar, o: &mut Orders) {
        if b.cross_over(self.fast, self.slow) { o.long(); } else if b.cross_under(self.fast, self.slow) { o.flat(); }
    }
}

export!(EmaCross);
`;

function market(n) {
  const t0 = Date.UTC(2022, 0, 3) / 1000;
  const bars = [];
  let p = 100;
  let seed = 7;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  for (let i = 0; i < n; i++) {
    const o = p;
    const c = o * (1 + (rnd() - 0.5) * 0.02 + Math.sin(i / 150) * 0.002);
    const h = Math.max(o, c) * (1 + rnd() * 0.004);
    const l = Math.min(o, c) * (1 - rnd() * 0.004);
    bars.push([t0 + i * 3600, o, h, l, c]);
    p = c;
  }
  return bars;
}

function ema(bars, len) {
  const out = new Array(bars.length).fill(NaN);
  const k = 2 / (len + 1);
  let e = NaN;
  for (let i = 0; i < bars.length; i++) {
    e = Number.isNaN(e) ? bars[i][4] : e + k * (bars[i][4] - e);
    if (i >= len - 1) out[i] = e;
  }
  return out;
}

function declared(src) {
  const out = [];
  for (const m of src.matchAll(/c\.int\("(\w+)",\s*(-?\d+),\s*(-?\d+),\s*(-?\d+)\)/g))
    out.push({ name: m[1], kind: "int", min: Number(m[3]), max: Number(m[4]), default: Number(m[2]) });
  return out;
}

const COMPILE_ERROR = (line) => `Kompilieren fehlgeschlagen:
error[E0425]: cannot find value \`oops\` in this scope
 --> strategy.rs:${line}:9
  |
${line} |         oops;
  |         ^^^^ not found in this scope
`;

export function startFake({ bars: nBars = 12000, dist, runDelay = 0 } = {}) {
  // hold: command name → a promise its answers wait for (a test lets them go when it resolves),
  // or a function of a call's arguments that gives such a promise or nothing.
  const options = { runDelay, buildWait: 0, hold: {} };
  const sockets = new Set();
  const broadcast = (event, payload) => { for (const w of sockets) w.send(JSON.stringify({ event, payload })); };
  const token = randomBytes(32).toString("hex");
  const bars = market(nBars);
  const files = new Map([["ema_cross.rs", EMA_SRC], ["other.rs", EMA_SRC.replace("EMA-Kreuzung", "Andere")]]);
  const log = [];
  const stats = { runs: 0, running: 0, maxRunning: 0, mcAnswered: 0 };
  let cur = null; // current run

  function simulate(req) {
    const ins = Object.fromEntries(req.inputs ?? []);
    const fast = ins.fast ?? 12, slow = ins.slow ?? 26;
    const ef = ema(bars, fast), es = ema(bars, slow);
    const trades = [];
    const eq = new Float64Array(bars.length);
    const pos = new Float64Array(bars.length);
    const stop = new Float64Array(bars.length).fill(NaN);
    const target = new Float64Array(bars.length).fill(NaN);
    let open = null, cum = 0, cash = 100000;
    for (let i = 1; i < bars.length; i++) {
      const up = ef[i] > es[i] && ef[i - 1] <= es[i - 1];
      const dn = ef[i] < es[i] && ef[i - 1] >= es[i - 1];
      const c = bars[i][4];
      if (!open && up) open = { bar: i, px: c, qty: 10 };
      else if (open && dn) {
        const pnl = (c - open.px) * open.qty;
        cum += pnl;
        cash += pnl;
        trades.push([bars[open.bar][0], bars[i][0], open.px, c, open.qty, pnl, cum, 1, open.bar, i, 0, 0]);
        open = null;
      }
      pos[i] = open ? open.qty : 0;
      if (open) {
        stop[i] = open.px * 0.97;
        target[i] = open.px * 1.05;
      }
      eq[i] = cash + (open ? (c - open.px) * open.qty : 0);
    }
    eq[0] = 100000;
    const wins = trades.filter((t) => t[5] > 0).length;
    return { req, ef, es, trades, eq, pos, stop, target, fast, wins, cum };
  }

  function summary(r) {
    const n = r.trades.length;
    const crit = [
      ["Net Profit", r.cum], ["Net Profit %", (r.cum / 100000) * 100], ["Closed Trades", n],
      ["Win Rate", n ? (100 * r.wins) / n : NaN], ["Max Drawdown", 1234.5], ["Max Drawdown %", 1.2345],
      ["Profit Factor", n ? 1.5 : null],
    ].map(([name, value]) => ({ name, group: "", value }));
    return {
      bars: bars.length, first: "2022-01-03 00:00", last: "2023-05-20 23:00", hash: "00ab12cd34ef5678",
      inputs: declared(r.req.src), inds: [
        { label: `EMA ${r.fast}`, pane: 0, step: false },
        { label: "Abstand", pane: 1, step: false },
        { label: "FVG", pane: -1, step: false },
      ],
      draws: true, timings: { compile: 3.25, load: 12.5, run: 40, report: 1 }, criteria: crit,
      diag: { intents: n * 2, magnified: null, rejected: {} }, logs: [{ t: bars[50][0], bar: 50, msg: "<b>start</b> & los" }],
      logsDropped: 0, aborted: null, capital: 100000, ...breakdown(r),
    };
  }

  // The report's breakdowns of the closed trades: by exit day, month, weekday and side.
  function breakdown(r) {
    const pnl = r.trades.map((t) => t[5]);
    const days = { day: [], pnl: [], trades: [], wins: [] };
    const weekday = new Array(7).fill(0);
    for (const t of r.trades) {
      const d = Math.floor(t[1] / 86400);
      if (days.day.at(-1) !== d) for (const [k, v] of [["day", d], ["pnl", 0], ["trades", 0], ["wins", 0]]) days[k].push(v);
      days.pnl[days.pnl.length - 1] += t[5];
      days.trades[days.trades.length - 1]++;
      if (t[5] > 0) days.wins[days.wins.length - 1]++;
      weekday[(d + 3) % 7] += t[5];
    }
    const months = new Map();
    days.day.forEach((d, i) => {
      const dt = new Date(d * 86400000), m = dt.getUTCFullYear() * 12 + dt.getUTCMonth();
      const o = months.get(m) ?? { month: m, net: 0, avg_trades: 0, best_day: -Infinity, worst_day: Infinity };
      o.net += days.pnl[i];
      o.avg_trades += days.trades[i] / 30;
      o.best_day = Math.max(o.best_day, days.pnl[i]);
      o.worst_day = Math.min(o.worst_day, days.pnl[i]);
      months.set(m, o);
    });
    const lo = pnl.length ? Math.min(...pnl) : 0, hi = pnl.length ? Math.max(...pnl) : 0, width = (hi - lo) / 40 || 1;
    const counts = new Array(40).fill(0);
    for (const x of pnl) counts[Math.min(39, Math.floor((x - lo) / width))]++;
    const wins = pnl.filter((x) => x > 0), losses = pnl.filter((x) => x < 0);
    const sum = (xs) => xs.reduce((a, b) => a + b, 0);
    const avg = (xs) => (xs.length ? sum(xs) / xs.length : null);
    const side = (name) => ({
      side: name, trades: pnl.length, wins: wins.length, losses: losses.length, breakeven: pnl.length - wins.length - losses.length,
      net: r.cum, gross_profit: sum(wins), gross_loss: sum(losses), avg: avg(pnl), avg_win: avg(wins), avg_loss: avg(losses),
      largest_win: wins.length ? Math.max(...wins) : null, largest_loss: losses.length ? Math.min(...losses) : null,
      win_rate: pnl.length ? (100 * wins.length) / pnl.length : null, profit_factor: losses.length ? sum(wins) / -sum(losses) : null,
      avg_bars: avg(r.trades.map((t) => t[9] - t[8])), avg_bars_win: null, avg_bars_loss: null,
      avg_day: avg(days.pnl), avg_week: avg(days.pnl) === null ? null : avg(days.pnl) * 5, cagr: 0, max_dd: 1234.5, max_dd_pct: 1.2345,
    });
    return {
      days, weekday, months: [...months.values()], hist: { counts, lo, width },
      sides: [side("All"), side("Long")], tradesPerDay: days.day.length ? pnl.length / days.day.length : 0,
    };
  }

  const floats = (id, arr) => {
    const buf = Buffer.alloc(8 + arr.length * 8);
    buf.writeBigUInt64LE(BigInt(id), 0);
    for (let i = 0; i < arr.length; i++) buf.writeDoubleLE(arr[i], 8 + i * 8);
    return buf;
  };
  const win = (a) => {
    const s = Math.min(a.start, bars.length);
    return [s, Math.min(s + Math.min(a.count, 5000), bars.length)];
  };

  const handlers = {
    datasets: () => [{ spec: "binance/BTCUSDT/1h", rows: bars.length, first: "2022-01-03 00:00:00", last: "2023-05-20 23:00:00",
      contract: { market: "crypto", tick: 0.01, point_value: 1, qty_step: 0.00001 } }],
    strategies: () => [...files.keys()].sort(),
    read_strategy: ({ name }) => {
      if (!files.has(name)) throw new Error(`Datei ${name} nicht gefunden`);
      return files.get(name);
    },
    write_strategy: ({ name, src }) => {
      if (!/^[A-Za-z0-9_-]+\.rs$/.test(name)) throw new Error(`Dateiname \`${name}\`: nur Buchstaben, Ziffern, _ und -, Endung .rs`);
      files.set(name, src);
      return null;
    },
    templates: () => [["ema_cross.rs", EMA_SRC]],
    inspect: ({ src }) => {
      const m = /\boops\b/.exec(src);
      if (m) throw new Error(COMPILE_ERROR(src.slice(0, m.index).split("\n").length));
      return declared(src);
    },
    run: async ({ req }) => {
      stats.runs++;
      stats.running++;
      stats.maxRunning = Math.max(stats.maxRunning, stats.running);
      try {
        if (options.buildWait) {
          // The real core tells the pages when a build waits for a free compiler.
          const name = req.name;
          broadcast("build", { name, waiting: true, ahead: 1, text: `${name}: wartet auf einen freien Compiler (1 davor)` });
          await new Promise((r) => setTimeout(r, options.buildWait));
          broadcast("build", { name, waiting: false, ahead: 0, text: `${name}: Compiler läuft` });
        }
        if (options.runDelay) await new Promise((r) => setTimeout(r, options.runDelay));
        const m = /\boops\b/.exec(req.src);
        if (m) throw new Error(COMPILE_ERROR(req.src.slice(0, m.index).split("\n").length));
        if (!req.dataset) throw new Error("kein Datensatz");
        cur = simulate(req);
        return summary(cur);
      } finally {
        stats.running--;
      }
    },
    chart_bars: (a) => {
      if (!cur) throw new Error("noch kein Run");
      const [s, e] = win(a);
      return { raw: bars.slice(s, e).flat() };
    },
    indicators: (a) => {
      if (!cur) throw new Error("noch kein Run");
      const [s, e] = win(a);
      const r0 = cur.ef.slice(s, e), r1 = [], r2 = new Array(e - s).fill(NaN);
      for (let i = s; i < e; i++) r1.push(cur.ef[i] - cur.es[i]);
      return { raw: [...r0, ...r1, ...r2] };
    },
    track: (a) => {
      if (!cur) throw new Error("noch kein Run");
      const [s, e] = win(a);
      const rows = [cur.eq, cur.pos, cur.stop, cur.target];
      const out = [];
      for (let r = 0; r < 9; r++) for (let i = s; i < e; i++) out.push(r < 4 ? rows[r][i] : NaN);
      return { raw: out };
    },
    detect: (a) => {
      if (!cur) throw new Error("noch kein Run");
      const [s, e] = win(a);
      const out = [];
      for (let b = s + 20; b < e - 30; b += 400) {
        out.push({ mark: "box", from: b, to: b + 25, top: bars[b][2] * 1.01, bottom: bars[b][3] * 0.99, side: 1, text: "FVG <i>", seen: b + 3 });
        out.push({ mark: "above", from: b + 10, to: b + 10, top: bars[b + 10][2], bottom: bars[b + 10][2], side: -1, text: "BOS", seen: b + 10 });
      }
      return out;
    },
    trades: () => {
      if (!cur) throw new Error("noch kein Run");
      return { raw: cur.trades.flat() };
    },
    equity: ({ points }) => {
      if (!cur) throw new Error("noch kein Run");
      const out = [];
      const step = Math.ceil(bars.length / Math.max(points, 4));
      for (let i = 0; i < bars.length; i += step) out.push(bars[i][0], cur.eq[i] - 100000);
      return { raw: out };
    },
    next_day: ({ t, dir }) => {
      const i = Math.min(t, bars.length - 1);
      const d = Math.floor(bars[i][0] / 86400);
      if (dir > 0) {
        let j = i;
        while (j < bars.length - 1 && Math.floor(bars[j][0] / 86400) === d) j++;
        return j;
      }
      let f = i;
      while (f > 0 && Math.floor(bars[f - 1][0] / 86400) === d) f--;
      if (f < i) return f;
      let g = Math.max(i - 1, 0);
      const d2 = Math.floor(bars[g][0] / 86400);
      while (g > 0 && Math.floor(bars[g - 1][0] / 86400) === d2) g--;
      return g;
    },
    // A fixed Monte Carlo reply of the real shape, answered later the fewer runs are asked for.
    monte_carlo: async ({ cfg }) => {
      await new Promise((r) => setTimeout(r, cfg.runs === 250 ? 300 : 20));
      stats.mcAnswered++;
      const band = (a) => ({ actual: a, median: a * 0.9, p5: a * 0.5, p95: a * 1.3, p99: a * 1.5 });
      const x = [0, 1, 2, 3];
      return {
        actual: [0, 50, 20, 90], bands: x.map((k) => [k * 10, k * 20, k * 30, k * 40, k * 50]), x, runs: cfg.runs,
        dd: band(40), dd_hist: { counts: Array(40).fill(1), lo: 10, width: 2 }, dd_len: band(2), loss_streak: band(3),
        net: band(90), net_hist: { counts: Array(40).fill(2), lo: -50, width: 5 }, p_dd: null, p_profit: 0.75,
        recovery: band(1), ruin: 0,
      };
    },
    list_runs: () => [],
    list_opts: () => [],
    loop_list: () => [],
    report_list: () => [],
    criteria: () => ["Net Profit"],
    settings_get: () => ({ ready: false, hasKey: false, model: "", base: "https://openrouter.ai/api/v1" }),
    chat_get: () => ({ messages: [], pending: null }),
    glossary_list: () => [],
    toolchain_status: () => ({ rustc: "rustc 1.63.0", wasm: true, confinement: "Landlock (Kernel-ABI 11): der Compiler liest nur die Toolchain, schreibt nur in sein Build-Verzeichnis und hat kein Netz" }),
  };

  const server = createServer((req, res) => {
    let path = decodeURIComponent((req.url ?? "/").split("?")[0]);
    if (path === "/") path = "/index.html";
    const file = normalize(join(dist, path));
    if (!file.startsWith(dist) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {
      "content-type": MIME[extname(file)] ?? "application/octet-stream",
      // The real server's policy: no inline script or style.
      "content-security-policy": `default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; font-src 'self'; connect-src 'self' ws://${req.headers.host}; base-uri 'none'; form-action 'none'; frame-ancestors 'none'`,
    });
    res.end(readFileSync(file));
  });
  const wss = new WebSocketServer({ noServer: true });
  server.on("upgrade", (req, sock, head) => {
    const url = new URL(req.url, "http://127.0.0.1");
    if (url.pathname !== "/ipc" || url.searchParams.get("token") !== token) {
      sock.destroy();
      return;
    }
    wss.handleUpgrade(req, sock, head, (ws) => {
      sockets.add(ws);
      ws.on("close", () => sockets.delete(ws));
      ws.on("message", async (data) => {
        const msg = JSON.parse(String(data));
        if (msg.window) {
          ws.send(JSON.stringify({ id: msg.id, err: `window.${msg.window} not available` }));
          return;
        }
        log.push({ cmd: msg.cmd, args: msg.args });
        const h = handlers[msg.cmd];
        if (!h) {
          ws.send(JSON.stringify({ id: msg.id, err: `Command ${msg.cmd} not found` }));
          return;
        }
        try {
          const hold = options.hold[msg.cmd];
          if (hold) await (typeof hold === "function" ? hold(msg.args ?? {}) : hold);
          const v = await h(msg.args ?? {});
          if (v && typeof v === "object" && "raw" in v) ws.send(floats(msg.id, v.raw));
          else ws.send(JSON.stringify({ id: msg.id, ok: v ?? null }));
        } catch (e) {
          ws.send(JSON.stringify({ id: msg.id, err: e.message }));
        }
      });
    });
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      resolve({
        url: `http://127.0.0.1:${port}/#t=${token}`, log, stats, files, options,
        close: () => new Promise((r) => { wss.close(); server.closeAllConnections?.(); server.close(() => r()); }),
      });
    });
  });
}
