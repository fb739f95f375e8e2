// The shown backtest: its summary, trades and equity, whether they belong to an earlier setting,
// the timings of the last run and the core's word that its build waits for a compiler.
import { tick } from "svelte";
import type { CommandApi } from "../lib/api";
import { fmtMs, fmtNum } from "../lib/format";
import { mark } from "../lib/marks";
import type { Input } from "./files.svelte";
import type { Messages } from "./messages.svelte";
import type { Replay } from "./replay.svelte";
import type { SavedRuns } from "./savedRuns.svelte";

export type BacktestHooks = {
  /** The chart component, once mounted. */
  chart: () => any;
  /** The run request of the current editor, market, inputs and properties. */
  req: () => any;
  /** Inputs declared by the strategy that ran. */
  declared: (list: Input[]) => void;
};

export class Backtest {
  // Replaced whole, never changed inside: a deep proxy over its day arrays would only cost time.
  summary = $state.raw<any>(null);
  trades = $state<Float64Array>(new Float64Array(0));
  equity = $state<Float64Array>(new Float64Array(0));
  // The summary and chart belong to an earlier setting: the last run failed.
  stale = $state(false);
  timing = $state("");
  buildWait = $state("");

  constructor(
    private readonly api: CommandApi,
    private readonly msg: Messages,
    private readonly runs: SavedRuns,
    private readonly replay: Replay,
    private readonly hooks: BacktestHooks,
  ) {}

  async run(refresh: boolean): Promise<void> {
    this.buildWait = "";
    this.msg.error = "";
    const t0 = performance.now();
    try {
      const s = await this.api.run(this.hooks.req());
      mark("qb:reply");
      this.runs.none();
      await this.show(s, t0, refresh, false);
    } catch (e) {
      this.failed(e);
    } finally {
      this.buildWait = "";
    }
  }

  /** A failed run or reproduction: the strategy's error, and what is shown is from before. */
  failed(e: unknown): void {
    this.msg.show(e);
    if (this.summary) this.stale = true;
  }

  async show(s: any, t0: number, refresh: boolean, keepInputs: boolean): Promise<void> {
    // Trades, equity and the chart's window are asked for at once, and the summary shows without
    // waiting for them; the chart draws once the trades are in.
    const lists = Promise.all([
      this.api.trades().catch(() => new Float64Array(0)),
      this.api.equity(2000).catch(() => new Float64Array(0)),
    ]).then(([tr, eq]) => {
      this.trades = tr;
      this.equity = eq;
      mark("qb:fetched");
    });
    this.replay.close();
    this.summary = s;
    this.stale = false;
    if (!keepInputs && Array.isArray(s?.inputs)) this.hooks.declared(s.inputs);
    const chart = this.hooks.chart();
    const drawn = chart ? (refresh ? chart.refresh(lists) : chart.reset(lists)) : lists;
    await tick();
    mark("qb:summary");
    await lists;
    await drawn;
    requestAnimationFrame(() => {
      mark("qb:chart");
      const tm = s?.timings ?? {};
      const total = performance.now() - t0;
      this.timing = `rustc/Cache ${fmtMs(tm.compile)} ms · Laden ${fmtMs(tm.load)} ms · Run ${fmtMs(tm.run)} ms · Report ${fmtMs(tm.report)} ms · gesamt ${fmtMs(total)} ms`;
    });
  }

  /** The core's build message for the strategy `name` while its run is under way. */
  building(m: any, name: string): void {
    if (m?.name === name) this.buildWait = m.waiting ? String(m.text ?? "") : "";
  }

  /** The footer's line about the shown result, or null without one. */
  status(): string | null {
    const s = this.summary;
    if (!s) return null;
    const { opened, reproduced } = this.runs;
    let line = `${fmtNum(s.bars, 0)} Bars · ${s.first} → ${s.last} · Hash ${s.hash}`;
    if (opened !== null && reproduced === true) line += " · reproduziert";
    else if (opened !== null && reproduced === false) line += ` · Hash weicht ab (gespeichert ${s.savedHash})`;
    if (this.stale) line += " · veraltet: der letzte Run ist fehlgeschlagen";
    else if (this.timing) line += ` · ${this.timing}`;
    return line;
  }
}
