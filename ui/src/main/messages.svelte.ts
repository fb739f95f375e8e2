// The main view's two places for failures: the strategy's own build, run and file errors under
// the editor, and everything else (saved runs, drawings, start-up lists) above the chart.
import { missingCommand } from "../lib/features";

export const text = (e: unknown) => String(e instanceof Error ? e.message : e);

export class Messages {
  error = $state("");
  notice = $state("");

  show(e: unknown): void {
    this.error = text(e);
  }

  /** A failure outside the strategy; a command not built yet is no news. */
  tell(e: unknown): void {
    if (!missingCommand(e)) this.notice = text(e);
  }
}
