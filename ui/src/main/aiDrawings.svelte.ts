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

  /** Clears the drawings; they can be restored until the chat draws again. */
  clear(): Promise<void> {
    return this.apply(() => this.api.aiDrawClear(), true);
  }

  undo(): Promise<void> {
    return this.apply(() => this.api.aiDrawUndo(), false);
  }

  private async apply(call: () => Promise<number>, restorable: boolean): Promise<void> {
    try {
      this.count = await call();
      this.canRestore = restorable;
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
