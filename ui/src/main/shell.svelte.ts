// The main view's frame: which view shows, which views were visited, the right column's panel
// and width, the dialogs that stand over everything (settings, help and tour one at a time), and
// whether the window has the focus.
import { has } from "../lib/features";
import { tourDone, setTourDone } from "../lib/storage";

export type View = "home" | "bt" | "opt" | "loop" | "live";
export type Panel = "code" | "ki";

export class Shell {
  view = $state<View>("home");
  // Mounted on first visit and kept while hidden, so a running forward test goes on.
  liveSeen = $state(false);
  loopSeen = $state(false);
  private btSeen = false;
  panel = $state<Panel>("code");
  dialogs = $state({ report: false, import: false, help: false, tour: false, settings: false });
  toured = $state(tourDone());
  // The editor column's width, dragged at the divider; it lasts for this session.
  rightWidth = $state(typeof window !== "undefined" && window.innerWidth < 1200 ? 360 : 440);
  focused = $state(true);

  setView(v: View): void {
    this.view = v;
    if (v === "live") this.liveSeen = true;
    if (v === "loop") this.loopSeen = true;
    if (v === "bt" && !this.btSeen) {
      this.btSeen = true;
      if (!this.toured && has("tour")) this.openOne("tour");
    }
  }

  openOne(which: "help" | "tour" | "settings"): void {
    this.dialogs.help = which === "help";
    this.dialogs.tour = which === "tour";
    this.dialogs.settings = which === "settings";
  }

  toggleHelp(): void {
    if (this.dialogs.help) this.dialogs.help = false;
    else this.openOne("help");
  }

  tourClosed(): void {
    this.dialogs.tour = false;
    setTourDone();
    this.toured = true;
  }

  /** Follows the window's focus; returns the function that stops it. */
  watchFocus(): () => void {
    const onFocus = () => (this.focused = true);
    const onBlur = () => (this.focused = false);
    window.addEventListener("focus", onFocus);
    window.addEventListener("blur", onBlur);
    return () => {
      window.removeEventListener("focus", onFocus);
      window.removeEventListener("blur", onBlur);
    };
  }
}
