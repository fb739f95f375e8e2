// The import dialog's tables: CSV format presets, time zones and contract presets.
import { dateFormat, fmtNum, fmtUpTo } from "../lib/format";

export type CsvPreset = { label: string; source: string; tz: string; atClose: boolean; hint: string };

export const localZone = (): string => {
  try {
    return dateFormat().resolvedOptions().timeZone || "UTC";
  } catch {
    return "UTC";
  }
};

export const CSV_PRESETS: CsvPreset[] = [
  { label: "Allgemein", source: "csv", tz: "UTC", atClose: false,
    hint: "Zeit, Open, High, Low, Close, optional Volume. Zeit als Unix-Zeit, JJJJ-MM-TT HH:MM oder JJJJMMTT HHMMSS; Trennzeichen werden erkannt." },
  { label: "MetaTrader 4/5", source: "mt", tz: "Europe/Athens", atClose: false,
    hint: "MT5: Symbole (Strg+U) → Bars → Exportieren. MT4: Extras → Historienzentrum → Exportieren. Zeitzone ist die Serverzeit des Brokers, meist UTC+2/+3 wie Europe/Athens." },
  { label: "NinjaTrader", source: "ninjatrader", tz: "", atClose: true,
    hint: "Tools → Historical Data → Export. NinjaTrader stempelt Bars mit dem Bar-Ende; die App schiebt sie auf den Bar-Beginn. Zeitzone ist die in NinjaTrader eingestellte." },
  { label: "Dukascopy (Webexport)", source: "dukascopy", tz: "UTC", atClose: false,
    hint: "Historische Daten aus dem Webexport von Dukascopy als CSV mit GMT-Zeiten; es gelten die Bedingungen von Dukascopy." },
  { label: "HistData.com", source: "histdata", tz: "-05:00", atClose: false,
    hint: "ASCII-1-Minuten-Bars. Zeit in EST ohne Sommerzeit (−05:00)." },
];

export const zoneSuggestions = (): string[] => {
  const list = ["UTC", "Europe/Athens", "Europe/Berlin", "Europe/London", "America/New_York", "America/Chicago", "-05:00"];
  const own = localZone();
  if (!list.includes(own)) list.push(own);
  return list;
};

export type MarketClass = "futures" | "forex_cfd" | "crypto";
export type ContractPreset = { name: string; tick: number; pointValue: number; qtyStep: number };

export const CLASS_LABELS: Record<MarketClass, string> = { futures: "Futures", forex_cfd: "Forex/CFD", crypto: "Krypto" };

const fut = (name: string, tick: number, pointValue: number): ContractPreset => ({ name, tick, pointValue, qtyStep: 1 });
export const CONTRACTS: Record<MarketClass, ContractPreset[]> = {
  futures: [
    fut("ES", 0.25, 50), fut("MES", 0.25, 5), fut("NQ", 0.25, 20), fut("MNQ", 0.25, 2), fut("YM", 1, 5), fut("MYM", 1, 0.5),
    fut("RTY", 0.1, 50), fut("M2K", 0.1, 5), fut("CL", 0.01, 1000), fut("MCL", 0.01, 100), fut("GC", 0.1, 100),
    fut("MGC", 0.1, 10), fut("SI", 0.005, 5000), fut("6E", 0.00005, 125000), fut("ZN", 0.015625, 1000), fut("ZB", 0.03125, 1000),
  ],
  forex_cfd: [
    { name: "Forex, 5 Stellen", tick: 0.00001, pointValue: 1, qtyStep: 1000 },
    { name: "Forex JPY, 3 Stellen", tick: 0.001, pointValue: 1, qtyStep: 1000 },
    { name: "Gold/Silber-CFD", tick: 0.01, pointValue: 1, qtyStep: 0.01 },
    { name: "Index-CFD", tick: 0.01, pointValue: 1, qtyStep: 0.01 },
    { name: "Öl-CFD", tick: 0.01, pointValue: 1, qtyStep: 0.01 },
  ],
  crypto: [{ name: "Krypto", tick: 0.01, pointValue: 1, qtyStep: 0.00000001 }],
};
export const OWN_VALUES = "Eigene Werte";

export const INTERVALS = ["1m", "3m", "5m", "15m", "30m", "1h", "2h", "4h", "6h", "8h", "12h", "1d"];

/** The symbol a file name suggests: its leading letters and digits, upper case. */
export const symbolFromFile = (name: string): string => (name.match(/^[A-Za-z0-9]+/)?.[0] ?? "").toUpperCase();

export const PREVIEW_BYTES = 65536;

/** "{name} · {MB, one decimal} MB" */
export const fileLine = (f: File | null): string =>
  f ? `${f.name} · ${fmtNum(f.size / 1048576, 1)} MB` : "keine gewählt";

/** The result line of an import. */
export function resultLine(r: any, binance: boolean): string {
  const n = (x: number) => fmtUpTo(Number(x ?? 0), 3);
  let s = `${r.spec}: ${n(r.rows)} Bars`;
  if (binance) s += ` aus ${n(r.files)} Dateien`;
  if (binance && r.missing) s += ` (${n(r.missing)} gab es nicht)`;
  s += ".";
  if (r.gaps) s += ` ${n(r.gaps)} Lücken.`;
  if (r.duplicates) s += ` ${n(r.duplicates)} Duplikate entfernt.`;
  if (r.exact === false) s += " Einige Werte wurden gerundet gespeichert.";
  return s;
}

/** A preview price in de-DE with up to eight decimals. */
export const previewNum = (x: unknown): string =>
  typeof x === "number" ? fmtUpTo(x, 8) : String(x ?? "—");
