// The optimiser view's state in the main view: its configuration, the shown optimisation (summary
// and trial matrix), progress and failure while one runs, the list of stored ones and the criteria
// a search can be judged by.
import type { CommandApi } from "../lib/api";
import { TrialMatrix } from "../lib/format";
import { OPT_DEFAULTS, buildOptReq, fitSpace, type OptConfig } from "../opt/optconfig";
import type { Input } from "./files.svelte";

const text = (e: unknown) => String(e instanceof Error ? e.message : e);

export class Optimisation {
  config = $state<OptConfig>(structuredClone(OPT_DEFAULTS));
  summary = $state<any>(null);
  matrix = $state<TrialMatrix | null>(null);
  progress = $state<any>(null);
  error = $state("");
  busy = $state(false);
  opened = $state<number | null>(null);
  list = $state<any[]>([]);
  criteria = $state<string[]>([]);

  constructor(private readonly api: CommandApi, private readonly tell: (e: unknown) => void) {}

  /** The search space kept to the inputs the strategy declares. */
  fit(inputs: Input[]): void {
    this.config.space = fitSpace(this.config.space, inputs);
  }

  async run(req: any, inputs: Input[]): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    this.error = "";
    this.progress = null;
    try {
      const s = await this.api.optimize(buildOptReq(this.config, req, inputs), (m: any) => (this.progress = m));
      this.show(s, await this.api.optMatrix(), typeof s.id === "number" ? s.id : null);
      if (this.opened !== null) this.list = await this.api.listOpts();
    } catch (e) {
      this.error = text(e);
    } finally {
      this.busy = false;
    }
  }

  /** Shows the optimisation `s` with its trial matrix. */
  show(s: any, floats: Float64Array, id: number | null): void {
    this.matrix = new TrialMatrix(floats, s.params?.length ?? 0, s.criteria?.length ?? 0, s.goals ?? 1);
    this.summary = s;
    this.opened = id;
  }

  fail(e: unknown): void {
    this.error = text(e);
  }

  async remove(id: number): Promise<void> {
    try {
      await this.api.deleteOpt(id);
      if (this.opened === id) {
        this.opened = null;
        this.summary = null;
        this.matrix = null;
      }
      this.list = await this.api.listOpts();
    } catch (e) {
      this.tell(e);
    }
  }
}
