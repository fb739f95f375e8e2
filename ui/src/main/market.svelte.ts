// The market a run is about and the properties it runs with: the datasets, the chosen one, its
// timeframe, range and day roll, and capital, sizing and costs (partly taken from the contract).
import type { CommandApi } from "../lib/api";

export const DEFAULT_PROPS = {
  capital: 100000, sizing: "pct", size: 100, pyramiding: 1, direction: "both", commission: "none",
  commissionValue: 0, slippage: 0, tick: 0.01, pointValue: 1, qtyStep: 0.00000001, spread: 0, margin: 1, magnifier: false,
};
const FUTURES_PROPS = { sizing: "units", size: 1, margin: 0.1 };

export class Market {
  datasets = $state<any[]>([]);
  dataset = $state("");
  tf = $state("1h");
  from = $state("");
  to = $state("");
  roll = $state("utc");
  props = $state<any>({ ...DEFAULT_PROPS });

  constructor(private readonly api: CommandApi, private readonly tell: (e: unknown) => void) {}

  /** Selects a dataset; its contract sets tick, point value and lot step, and a change between
   *  spot and futures sets the sizing of that kind. */
  select(spec: string): void {
    const oldD = this.datasets.find((d) => d.spec === this.dataset);
    const newD = this.datasets.find((d) => d.spec === spec);
    this.dataset = spec;
    if (!newD) return;
    const wasF = oldD?.contract?.market === "futures";
    const isF = newD.contract?.market === "futures";
    const p = { ...this.props };
    if (!oldD || wasF !== isF) {
      const kind = isF ? FUTURES_PROPS : { sizing: DEFAULT_PROPS.sizing, size: DEFAULT_PROPS.size, margin: DEFAULT_PROPS.margin };
      Object.assign(p, kind);
    }
    const c = newD.contract;
    p.tick = c?.tick ?? DEFAULT_PROPS.tick;
    p.pointValue = c?.point_value ?? DEFAULT_PROPS.pointValue;
    p.qtyStep = c?.qty_step ?? DEFAULT_PROPS.qtyStep;
    this.props = p;
  }

  /** A finished import: the list anew, the new dataset selected (its contract fills the properties). */
  async imported(spec: string): Promise<void> {
    try {
      this.datasets = await this.api.datasets();
      if (spec) this.select(spec);
    } catch (e) {
      this.tell(e);
    }
  }

  /** Timeframe and range of a request; what it leaves out is cleared. */
  takeRange(req: any): void {
    this.tf = req.tf ?? "";
    this.from = req.from ?? "";
    this.to = req.to ?? "";
  }

  /** A stored run request's market and properties. */
  take(req: any): void {
    this.dataset = req.dataset ?? this.dataset;
    this.takeRange(req);
    this.roll = req.roll ?? "utc";
    this.props = { ...DEFAULT_PROPS, ...(req.props ?? {}) };
  }

  get current() {
    return { dataset: this.dataset, tf: this.tf, from: this.from, to: this.to, roll: this.roll };
  }
}
