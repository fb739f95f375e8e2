// The window's keyboard shortcuts, in the order they apply.
import { applyDensity, loadDensity, saveDensity } from "../lib/storage";

export type KeyContext = {
  view: () => string;
  summary: () => unknown;
  replayOpen: () => boolean;
  reportOpen: () => boolean;
  replay: () => { toggle(): void; step(n: number): void; day(d: number): void; trade(d: number): void } | null | undefined;
  chart: () => { stepTrade(d: number): void } | null | undefined;
  toggleHelp: () => void;
  runBacktest: () => void;
  runOptimise: () => void;
  closeReport: () => void;
  closeReplay: () => void;
};

const FIELDS = "input, select, textarea, .cm-editor, [role=listbox]";

// The editor lives in a shadow root: at the window the event's target is the shadow host, so the
// composed path is what tells where the key came from.
const path = (e: Event): Element[] => e.composedPath().filter((n): n is Element => n instanceof Element);

export function inEditor(e: Event): boolean {
  return path(e).some((el) => el.classList.contains("cm-editor"));
}

export function inField(e: Event): boolean {
  return path(e).some((el) => el.matches(FIELDS));
}

export function keyHandler(c: KeyContext): (e: KeyboardEvent) => void {
  return (e: KeyboardEvent) => {
    const mod = e.ctrlKey || e.metaKey;
    if (e.key === "F1") {
      e.preventDefault();
      c.toggleHelp();
      return;
    }
    if (mod && e.shiftKey && (e.key === "D" || e.key === "d")) {
      e.preventDefault();
      const d = loadDensity() === "compact" ? "comfort" : "compact";
      saveDensity(d);
      applyDensity(d);
      return;
    }
    if (mod && e.key === "Enter") {
      // The editor runs the backtest itself.
      if (inEditor(e)) return;
      e.preventDefault();
      if (c.view() === "bt") c.runBacktest();
      else if (c.view() === "opt") c.runOptimise();
      return;
    }
    if (c.view() !== "bt") return;
    if (e.key === "Escape" && c.reportOpen()) {
      c.closeReport();
      return;
    }
    const replay = c.replay();
    if (c.replayOpen() && !c.reportOpen() && !inField(e) && replay) {
      const k = e.key;
      if (k === " ") replay.toggle();
      else if (k === "ArrowRight") replay.step(1);
      else if (k === "ArrowLeft") replay.step(-1);
      else if (k === "{" || (e.shiftKey && k === "[")) replay.day(-1);
      else if (k === "}" || (e.shiftKey && k === "]")) replay.day(1);
      else if (k === "[") replay.trade(-1);
      else if (k === "]") replay.trade(1);
      else if (k === "Escape") c.closeReplay();
      else return;
      e.preventDefault();
      return;
    }
    if (!c.replayOpen() && c.summary() && !c.reportOpen() && !inField(e)) {
      if (e.key === "[") c.chart()?.stepTrade(-1);
      else if (e.key === "]") c.chart()?.stepTrade(1);
    }
  };
}
