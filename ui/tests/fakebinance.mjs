// A fake Binance market-data host on 127.0.0.1 for the browser tests: REST klines of the past
// minutes from `candle(ms)` (with `withCurrent` also the forming one of the current minute) and a
// kline stream that, with `streamMs`, sends one closed candle per tick from the current minute on
// (otherwise it stays silent).
import { createHash } from "node:crypto";
import { createServer } from "node:http";

export const MIN = 60000;

const row = (k) => [k.ms, `${k.o}`, `${k.h}`, `${k.l}`, `${k.c}`, "5", k.ms + 59999, "0", 1, "0", "0", "0"];
const klineMsg = (k) => JSON.stringify({
  e: "kline", E: k.ms + 59999, s: "BTCUSDT",
  k: { t: k.ms, T: k.ms + 59999, s: "BTCUSDT", i: "1m", o: `${k.o}`, c: `${k.c}`, h: `${k.h}`, l: `${k.l}`, v: "5", n: 3, x: true, q: "0" },
});

// One unmasked text frame from the server.
function frame(text) {
  const body = Buffer.from(text);
  const head = body.length < 126 ? Buffer.from([0x81, body.length]) : Buffer.from([0x81, 126, body.length >> 8, body.length & 255]);
  return Buffer.concat([head, body]);
}

/** Resolves with { server, env, close }; env points the core at this host. */
export function startFakeBinance(candle, { streamMs = 0, withCurrent = false } = {}) {
  const sockets = new Set();
  let next = Math.floor(Date.now() / MIN) * MIN;
  const server = createServer((req, res) => {
    const u = new URL(req.url, "http://127.0.0.1");
    const start = Number(u.searchParams.get("startTime") ?? 0);
    const limit = Number(u.searchParams.get("limit") ?? 500);
    const now = Math.floor(Date.now() / MIN) * MIN;
    const rows = [];
    const end = withCurrent ? now + MIN : now;
    for (let ms = Math.ceil(start / MIN) * MIN; ms < end && rows.length < limit; ms += MIN) rows.push(row(candle(ms)));
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify(rows));
  });
  server.on("upgrade", (req, socket) => {
    const accept = createHash("sha1").update(req.headers["sec-websocket-key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest("base64");
    socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    sockets.add(socket);
    socket.on("data", () => {});
    socket.on("error", () => sockets.delete(socket));
    socket.on("close", () => sockets.delete(socket));
  });
  const timer = streamMs > 0 ? setInterval(() => {
    if (!sockets.size) return;
    const msg = frame(klineMsg(candle(next)));
    next += MIN;
    for (const s of sockets) s.write(msg);
  }, streamMs) : null;
  return new Promise((res) => server.listen(0, "127.0.0.1", () => {
    const base = `127.0.0.1:${server.address().port}`;
    res({
      server,
      env: { QB_BINANCE_REST_BASE: `http://${base}`, QB_BINANCE_WS_BASE: `ws://${base}` },
      close() {
        if (timer) clearInterval(timer);
        for (const s of sockets) s.destroy();
        server.closeAllConnections?.();
        server.close();
      },
    });
  }));
}
