// A fake Binance kline-archive host on 127.0.0.1: the archives it is given as stored ZIPs, 404
// for every other path.
import { createServer } from "node:http";
import { crc32 } from "node:zlib";

/** One-entry ZIP without compression. */
export function zipOne(name, text) {
  const data = Buffer.from(text);
  const fname = Buffer.from(name);
  const crc = crc32(data) >>> 0;
  const local = Buffer.alloc(30);
  local.writeUInt32LE(0x04034b50, 0); local.writeUInt16LE(20, 4); local.writeUInt32LE(crc, 14);
  local.writeUInt32LE(data.length, 18); local.writeUInt32LE(data.length, 22); local.writeUInt16LE(fname.length, 26);
  const central = Buffer.alloc(46);
  central.writeUInt32LE(0x02014b50, 0); central.writeUInt16LE(20, 4); central.writeUInt16LE(20, 6); central.writeUInt32LE(crc, 16);
  central.writeUInt32LE(data.length, 20); central.writeUInt32LE(data.length, 24); central.writeUInt16LE(fname.length, 28);
  const end = Buffer.alloc(22);
  const centralAt = local.length + fname.length + data.length;
  end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(1, 8); end.writeUInt16LE(1, 10);
  end.writeUInt32LE(central.length + fname.length, 12); end.writeUInt32LE(centralAt, 16);
  return Buffer.concat([local, fname, data, central, fname, end]);
}

/** Binance kline rows (open time in ms, OHLCV, close time, …) of `hours` hourly bars from t0 (ms). */
export function klineCsv(t0, hours, base = 100) {
  let s = "";
  for (let i = 0; i < hours; i++) {
    const t = t0 + i * 3600000;
    const p = base + Math.sin(i / 9) * 5;
    s += `${t},${p.toFixed(2)},${(p + 1).toFixed(2)},${(p - 1).toFixed(2)},${(p + 0.3).toFixed(2)},12.5,${t + 3599999},0,0,0,0,0\n`;
  }
  return s;
}

export async function archiveHost(files) {
  const served = [];
  const server = createServer((req, res) => {
    served.push(req.url);
    const body = files[req.url];
    if (!body) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": "application/zip", "content-length": body.length }).end(body);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { base: `http://127.0.0.1:${server.address().port}`, served, close: () => server.close() };
}
