// The program's settings as the main view knows them, and what follows for the assistant.
import { aiHint } from "../lib/features";

export class Settings {
  value = $state<any>(null);
  readonly ready = $derived(!!this.value?.ready);
  readonly aiWhy = $derived(aiHint(this.value));

  /** The first load; settings saved in the dialog while it was under way are newer. */
  loaded(s: any): void {
    if (this.value === null) this.value = s;
  }

  /** The dialog closed; `s` is what it saved, if anything. */
  saved(s: any): void {
    if (s) this.value = s;
  }
}
