// The assistant's drawings on the chart: how many there are and whether cleared ones can come back.
import type { CommandApi } from "../lib/api";

export type DrawingHooks = {
  tell: (e: unknown) => void;
  /** Draws the chart's window anew. */
  redraw: () => void;
};

export class AiDrawings {
  count = $state(0);
  canRestore = $state(false);

  constructor(private readonly api: CommandApi, private readonly hooks: DrawingHooks) {}

  async clear(): Promise<void> {
    try {
      this.count = await this.api.aiDrawClear();
      this.canRestore = true;
    } catch (e) {
      this.hooks.tell(e);
    }
    this.hooks.redraw();
  }

  async undo(): Promise<void> {
    try {
      this.count = await this.api.aiDrawUndo();
      this.canRestore = false;
    } catch (e) {
      this.hooks.tell(e);
    }
    this.hooks.redraw();
  }

  /** The chat drew: `count` drawings now. */
  drawn(count: number): void {
    this.count = count;
    this.canRestore = false;
    this.hooks.redraw();
  }
}
