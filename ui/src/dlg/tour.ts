// The guided tour's steps and the placement of its card.
export type TourStep = { target: string; title: string; text: string };

export const TOUR: TourStep[] = [
  { target: "modes", title: "Vier Bereiche", text: "**Start** ist diese Übersicht. Im **Backtest** testest du eine Strategie, der **Optimierer** sucht Parameter, der **Loop** lässt die KI selbst Strategien suchen." },
  { target: "market", title: "Markt und Zeitraum", text: "Datensatz, Timeframe, von und bis. Das `+` lädt neue Marktdaten: Krypto von Binance oder Futures, Forex und CFDs als CSV." },
  { target: "panel", title: "KI oder Code", text: "Im Tab **KI** beschreibst du die Strategie in eigenen Worten. Im Tab **Code** siehst und bearbeitest du den Rust-Code dahinter." },
  { target: "props", title: "Inputs und Properties", text: "**Inputs** sind die Parameter der Strategie. Änderst du einen, rechnet die App sofort neu. **Properties** sind Kapital, Ordergröße und Kosten." },
  { target: "run", title: "Rechnen", text: "**Run** oder `Strg+Enter` startet den Backtest. Der erste Run einer neuen Strategie kompiliert sie, danach geht es in Millisekunden." },
  { target: "chart", title: "Chart und Ergebnis", text: "Trades erscheinen im Chart, `[` und `]` springen von Trade zu Trade. Darunter: Kennzahlen, **Report**, **Replay** und der Stern zum Speichern." },
  { target: "library", title: "Deine Bibliothek", text: "Gespeicherte Runs, Optimierungen, Loops und Reports. Ein Klick öffnet sie mit denselben Einstellungen wie damals." },
  { target: "help", title: "Hilfe", text: "Anleitungen, FAQ und Tastenkürzel. Jederzeit mit `F1`. Die Tour startest du dort oder auf der Startseite neu." },
];

export const CARD_W = 320;
export const CARD_H = 190;
const GAP = 20;
const EDGE = 12;

export type Rect = { left: number; top: number; width: number; height: number };

/** Where the card goes for a target (null: centred), in a window of w × h. */
export function placeCard(t: Rect | null, w: number, h: number): { left: number; top: number } {
  if (!t) return { left: Math.max(EDGE, (w - CARD_W) / 2), top: Math.max(EDGE, (h - CARD_H) / 2) };
  const clampX = (x: number) => Math.min(Math.max(x, EDGE), Math.max(EDGE, w - CARD_W - EDGE));
  const bottom = t.top + t.height;
  if (bottom + GAP + CARD_H <= h) return { left: clampX(t.left), top: bottom + GAP };
  const above = t.top - GAP - CARD_H;
  if (above > 0) return { left: clampX(t.left), top: above };
  const left = t.left - GAP - CARD_W >= EDGE ? t.left - GAP - CARD_W : t.left + t.width + GAP;
  const top = Math.min(Math.max(t.top, EDGE), Math.max(EDGE, h - CARD_H - EDGE));
  return { left: clampX(left), top };
}
