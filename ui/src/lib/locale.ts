// The interface is German whatever language the browser reports. Libraries format with the
// browser's language by default (uPlot builds its number format when it is imported), and the
// desktop webview reports the process locale, which may be "C" — no language tag at all, so
// that format throws and the page never starts. Imported before anything that formats.
import { LOCALE } from "./format";

export { LOCALE };

export function pinLanguage(nav: Navigator = navigator): void {
  for (const [key, value] of [["language", LOCALE], ["languages", Object.freeze([LOCALE])]] as const) {
    try {
      Object.defineProperty(nav, key, { get: () => value, configurable: true });
    } catch {
      // A browser that refuses keeps its own; every formatter of ours names the locale anyway.
    }
  }
}

pinLanguage();
