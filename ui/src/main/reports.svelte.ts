// The stored reports listed in the sidebar.
import type { CommandApi } from "../lib/api";

export class Reports {
  list = $state<any[]>([]);

  constructor(private readonly api: CommandApi, private readonly tell: (e: unknown) => void) {}

  /** The list anew; a failure keeps the old one. */
  reload(): Promise<void> {
    return this.api.reportList().then((r) => void (this.list = r), () => {});
  }

  async remove(id: number): Promise<void> {
    try {
      await this.api.reportDelete(id);
      this.list = await this.api.reportList().catch(() => this.list);
    } catch (e) {
      this.tell(e);
    }
  }
}
