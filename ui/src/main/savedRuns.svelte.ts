// Saved runs: the list, the one shown and whether reproducing it gave the stored hash.
import type { CommandApi } from "../lib/api";

export class SavedRuns {
  list = $state<any[]>([]);
  opened = $state<number | null>(null);
  reproduced = $state<boolean | null>(null);

  constructor(private readonly api: CommandApi, private readonly tell: (e: unknown) => void) {}

  /** The shown result is no saved run. */
  none(): void {
    this.opened = null;
    this.reproduced = null;
  }

  shown(id: number, reproduced: boolean): void {
    this.opened = id;
    this.reproduced = reproduced;
  }

  async save(): Promise<void> {
    try {
      this.opened = await this.api.saveRun();
      this.reproduced = null;
      this.list = await this.api.listRuns();
    } catch (e) {
      this.tell(e);
    }
  }

  async remove(id: number): Promise<void> {
    try {
      await this.api.deleteRun(id);
      if (this.opened === id) this.opened = null;
      this.list = await this.api.listRuns();
    } catch (e) {
      this.tell(e);
    }
  }
}
