// The loop view's state in the main view: the list of loops, the one opened, a plan the chat
// proposed and the last one deleted.
import { tick } from "svelte";
import type { CommandApi } from "../lib/api";

export type LoopHooks = {
  /** Brings the loop view up. */
  show: () => void;
  /** A failure outside the editor, shown above the chart. */
  tell: (e: unknown) => void;
};

export class Loops {
  list = $state<any[]>([]);
  opened = $state<number | null>(null);
  proposal = $state<{ plan: unknown; useOpen: boolean } | null>(null);
  deleted = $state<number | null>(null);

  constructor(private readonly api: CommandApi, private readonly hooks: LoopHooks) {}

  // Cleared and set again on the next tick, so opening the same loop twice reloads it.
  async open(id: number): Promise<void> {
    this.opened = null;
    this.hooks.show();
    await tick();
    this.opened = id;
  }

  reload(): Promise<void> {
    return this.api.loopList().then((l) => void (this.list = l), () => {});
  }

  propose(plan: unknown, useOpen: boolean): void {
    this.proposal = { plan, useOpen };
    this.hooks.show();
  }

  async remove(id: number): Promise<void> {
    try {
      await this.api.loopDelete(id);
      this.deleted = id;
      this.list = await this.api.loopList().catch(() => this.list);
    } catch (e) {
      this.hooks.tell(e);
    }
  }
}
