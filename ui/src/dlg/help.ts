// The help articles. A block is a paragraph or a bullet list; **bold** and `code` are the markup.
export type Block = string | string[];
export type Article = { id: string; title: string; body: Block[] };
export type Group = { title: string; articles: Article[] };

export const HELP: Group[] = [
  {
    title: "Erste Schritte",
    articles: [
      { id: "ablauf", title: "So funktioniert Quambrixel", body: [
        "Quambrixel testet Handelsideen an echten historischen Kursen, alles auf diesem Rechner. Der Weg ist immer derselbe:",
        [
          "**Marktdaten laden**: Krypto von Binance oder Futures, Forex und CFDs als CSV-Datei.",
          "**Strategie bauen**: im Tab **KI** in eigenen Worten beschreiben oder im Tab **Code** selbst schreiben.",
          "**Backtest rechnen**: **Run** oder `Strg+Enter`. Die Trades erscheinen im Chart, die Kennzahlen in der Leiste darunter.",
          "**Im Report prüfen**: Performance, Trades, Robustheit und Prop-Firm-Challenges.",
          "**Optimieren**: Parameter suchen und messen, wie wahrscheinlich das Ergebnis nur Glück ist.",
          "**Automatisch suchen**: der Loop lässt die KI selbst Strategien entwerfen und testen.",
        ],
        "Alle Ergebnisse sind Simulationen auf vergangenen Daten: keine Anlageberatung und kein Versprechen für die Zukunft.",
      ] },
      { id: "daten", title: "Marktdaten laden", body: [
        "Den Import öffnest du auf der Startseite mit **Daten laden** oder im Backtest mit dem `+` neben dem Datensatz.",
        "**Binance**: Symbol (z. B. `BTCUSDT`) und Startmonat wählen. Die App lädt die 1-Minuten-Kerzen bis gestern aus dem öffentlichen Archiv und speichert sie lokal.",
        "**CSV-Datei**:",
        [
          "Das **Format** stellt Zeitzone und Zeitstempel für die gängigen Plattformen ein.",
          "Die **Zeitzone** ist die, in der die Datei geschrieben ist. Eine falsche Zone verschiebt alle Bars.",
          "**Bar-Beginn** oder **Bar-Ende**: NinjaTrader schreibt das Ende einer Bar, die meisten anderen den Beginn.",
          "Die **Vorschau** zeigt die ersten Zeilen so, wie die App sie liest.",
          "**Markt** und **Kontrakt** bringen Tick, Punktwert und Mengenschritt für gängige Futures mit.",
        ],
        "Nach dem Import meldet die App Lücken und entfernte doppelte Zeilen. Die Daten liegen im Datenordner.",
      ] },
      { id: "ki", title: "Die erste Strategie mit der KI", body: [
        "Die KI braucht deinen eigenen API-Key des LLM-Routing-Dienstes (OpenRouter). Du trägst ihn in den **Einstellungen** ein; er liegt im Schlüsselbund des Betriebssystems und wird nie angezeigt.",
        "Beschreibe Einstieg, Ausstieg, Stop, Ziel und Zeitfenster in eigenen Worten. Die KI stellt Rückfragen mit Auswahl, die empfohlene Antwort ist vorausgewählt.",
        "Sie schreibt und kompiliert den Code, rechnet den Backtest auf dem gewählten Datensatz, kann Zonen und Linien in den Chart zeichnen und Kennzahlen erklären.",
        "Ihren Code findest du im Tab **Code**; er ist ungespeichert, bis du `Strg+S` drückst. Tokens und Kosten stehen oben im Chat.",
      ] },
      { id: "code", title: "Strategie selbst coden", body: [
        "Strategien sind kleine Rust-Dateien. Das `+` im Tab **Code** legt eine neue an, leer oder aus einer Vorlage.",
        [
          "`init` läuft einmal und erklärt Inputs, z. B. `c.int(\"fast\", 12, 2, 200)` = Name, Standard, Minimum, Maximum, und Indikatoren, z. B. `c.ema(Close, f)`.",
          "`on_bar` läuft für jede Kerze und setzt die Position mit `o.long()`, `o.short()` oder `o.flat()`.",
          "`export!(Strat);` am Ende macht die Strategie für die App sichtbar.",
        ],
        "Die Inputs erscheinen unter **Inputs**; eine Änderung rechnet den Backtest nach kurzer Pause neu. `Strg+S` speichert, `Strg+Enter` rechnet.",
        "Der erste Run einer neuen Datei kompiliert sie, spätere Runs kommen aus dem Cache.",
      ] },
    ],
  },
  {
    title: "Anleitungen",
    articles: [
      { id: "lesen", title: "Einen Backtest lesen", body: [
        "Die Leiste unter dem Chart zeigt **Net Profit**, **Win Rate**, **Profit Factor**, **Max Drawdown** und **Trades**. Mit `[` und `]` springst du von Trade zu Trade.",
        "Der **Report** hat fünf Tabs mit allen Kennzahlen, den Trades, der Robustheit und den Prop-Firm-Challenges.",
        "Das **Replay** spielt den Run Kerze für Kerze ab: `Leertaste` startet und stoppt, die Pfeiltasten gehen einzeln vor und zurück.",
        "Der **Stern** speichert einen Run. Gespeicherte Runs stehen links, nach Strategie gruppiert.",
        "Jeder Run hat einen **Hash**. Ein gespeicherter Run wird beim Öffnen neu gerechnet; derselbe Hash heißt reproduziert: gleiche Daten, gleicher Code, gleiches Ergebnis.",
      ] },
      { id: "properties", title: "Properties: Kapital, Größe, Kosten", body: [
        [
          "**Startkapital** und **Ordergröße**: Prozent des Kapitals, fester Betrag, Stückzahl oder Risiko in Prozent (braucht einen Stop).",
          "**Kommission**, **Slippage** in Ticks und **Spread** sind die Kosten. Ohne Kosten sieht fast jede Strategie besser aus, als sie ist.",
          "**Tick**, **Punktwert** (Geld pro 1,0 Kurspunkt und Kontrakt) und **Mengenschritt**.",
          "**Margin**: der Anteil des Nominalwerts, der als Sicherheit gebunden wird; 1 heißt ohne Hebel.",
          "**Pyramiding**: wie viele Einstiege in dieselbe Richtung erlaubt sind.",
          "**Bar-Magnifier**: fallen Stop und Ziel in dieselbe Kerze, entscheiden die feineren Bars.",
        ],
        "Tick, Punktwert und Mengenschritt kommen aus dem Kontrakt des Datensatzes. Für Futures stellt die App 1 Kontrakt und 10 % Margin ein.",
      ] },
      { id: "optimierer", title: "Der Optimierer und die Gefahr der Überanpassung", body: [
        "Der Optimierer probiert viele Kombinationen der Inputs. Die Gefahr: Parameter, die nur auf genau diese Vergangenheit passen.",
        [
          "**Suchraum**: Inputs einschalten, Bereich und Schrittweite festlegen.",
          "**Methoden**: Grid probiert alles, Sobol verteilt gleichmäßig, TPE und CMA-ES lernen aus guten Versuchen, NSGA-II optimiert mehrere Ziele zugleich.",
          "**Ziel und Nebenbedingungen** nach Kennzahl.",
          "**Validierung**: In-Sample/Out-of-Sample hält Daten zurück, Walk-Forward wiederholt das in rollenden Fenstern.",
        ],
        "Drei Abzeichen: **PBO** (gut unter 50 %), **DSR** (gut ab 95 %) und **WFE** (gut ab 0,5). Ein Klick auf einen Versuch öffnet ihn als normalen Backtest.",
      ] },
      { id: "loop", title: "Automatische Suche mit dem Loop", body: [
        "Der Loop lässt die KI Strategien entwerfen, testen und verbessern, bis genug Funde die Kriterien erfüllen oder das Zeitlimit erreicht ist.",
        "Du legst Ziel, Kriterien, Märkte und Zeitlimit fest oder lässt die KI im Chat einen Plan vorschlagen.",
        "Die KI sieht nur In-Sample-Zahlen und ob der Out-of-Sample-Test bestanden ist; auf die Testdaten kann sie also nicht optimieren.",
        "Ein Loop kostet KI-Guthaben. Stoppen behält alle Ergebnisse.",
      ] },
      { id: "prop", title: "Prop-Firm-Challenges", body: [
        "Der Report-Tab spielt die Trades gegen die Regeln bekannter Challenges: Gewinnziel, Tagesverlust, maximaler Drawdown und Konsistenz.",
        "Er zeigt die Bestehensquote, die Tage bis zum Funded-Konto, die Gebühren bis dahin und warum Versuche gescheitert sind.",
        "Eigene Regeln legst du als eigenes Preset an.",
      ] },
    ],
  },
  {
    title: "FAQ",
    articles: [
      { id: "futures-daten", title: "Woher bekomme ich Futures-Daten (ES, NQ, CL …)?", body: [
        "Börsendaten von Futures sind nicht frei verfügbar und dürfen nicht weitergegeben werden; deshalb lädt die App sie nicht herunter.",
        "Exportiere sie als CSV aus deiner Handelsplattform oder von deinem Datenanbieter (zum Beispiel NinjaTrader) und importiere sie mit dem passenden Kontrakt (zum Beispiel ES).",
        "Forex- und CFD-Daten gibt es kostenlos als Webexport von Dukascopy oder HistData; für beide hat der Import ein eigenes Format.",
      ] },
      { id: "tick", title: "Was sind Tick und Punktwert?", body: [
        "Der **Tick** ist die kleinste Kursbewegung, der **Punktwert** das Geld pro Bewegung um 1,0 und Kontrakt.",
        "Beispiel ES: Tick 0,25, Punktwert 50 $, ein Tick ist also 12,50 $ wert. MES hat einen Punktwert von 5 $.",
        "Falsche Werte skalieren Gewinn, Verlust und Kosten falsch. Die Kontrakte im Import setzen sie richtig.",
      ] },
      { id: "keine-trades", title: "Warum gibt es keine Trades?", body: [
        [
          "Die Bedingungen der Strategie treten im Zeitraum nie ein: Zeitraum und Timeframe prüfen.",
          "Die Ordergröße reicht nicht für einen Kontrakt: Futures brauchen Stückzahl als Größe und eine Margin unter 1.",
          "Der Code kompiliert nicht: die Meldung steht über dem Editor im Tab **Code**.",
        ],
      ] },
      { id: "zeitzone", title: "Welche Zeitzone brauche ich beim CSV-Import?", body: [
        "Die Zone, in der die Zeitstempel der Datei geschrieben sind. Die Formate stellen sie ein:",
        [
          "**MetaTrader**: die Serverzeit des Brokers, oft Europe/Athens (UTC+2, im Sommer UTC+3).",
          "**NinjaTrader**: die Zone des Rechners, mit Zeitstempeln am Bar-Ende.",
          "**Dukascopy**: UTC.",
          "**HistData**: New Yorker Winterzeit ohne Sommerzeit (−05:00).",
        ],
        "Prüfe in der Vorschau eine Kerze mit bekannter Zeit, etwa die Eröffnung um 9:30 New York.",
      ] },
      { id: "tageswechsel", title: "Was bedeutet „17:00 New York“ beim Tageswechsel?", body: [
        "Futures und Forex handeln fast rund um die Uhr; ihr Handelstag endet um 17:00 New Yorker Zeit.",
        "Mit dieser Einstellung beginnen Tageskerzen und Tagesstatistiken dort. Für Krypto passt meist UTC.",
      ] },
      { id: "luecken", title: "Warum meldet der Import Lücken?", body: [
        "Futures und Forex ruhen am Wochenende und an Feiertagen; solche Lücken sind normal.",
        "Lücken mitten in der Woche deuten auf fehlende Daten in der Datei. Von Zeilen mit gleichem Zeitstempel bleibt die letzte.",
      ] },
      { id: "oos", title: "Warum ist Out-of-Sample schlechter als In-Sample?", body: [
        "Das ist normal: jede Strategie sieht auf den Daten am besten aus, auf die sie abgestimmt wurde.",
        "Ein starker Einbruch auf neuen Daten deutet darauf, dass sie zu eng an die Vergangenheit angepasst ist.",
        "Es helfen weniger Inputs, gröbere Schritte, Walk-Forward statt eines einzigen Schnitts und mehrere Märkte.",
      ] },
      { id: "hash", title: "Was heißt „Hash weicht ab“?", body: [
        "Beim Öffnen rechnet die App einen gespeicherten Run neu. Ein anderer Hash heißt, dass sich seitdem Marktdaten oder Code geändert haben, zum Beispiel durch einen neuen Import.",
      ] },
      { id: "kosten", title: "Was kostet die KI?", body: [
        "Die App berechnet für die KI nichts. Du bezahlst den LLM-Routing-Dienst direkt für die Tokens des Modells, das du in den Einstellungen wählst.",
        "Der Chat zeigt Tokens und Kosten des Gesprächs. Ein Loop braucht weit mehr als ein Gespräch.",
      ] },
      { id: "speicher", title: "Wo liegen meine Daten?", body: [
        "Nur auf diesem Rechner: Strategien, Runs, Optimierungen und Marktdaten im Datenordner, der API-Key im Schlüsselbund des Betriebssystems.",
        "Einstellungen → **Datenordner öffnen** zeigt den Ordner.",
      ] },
      { id: "live", title: "Kann ich damit live handeln?", body: [
        "Nein. Quambrixel ist ein Werkzeug für Forschung und Simulation und verbindet sich mit keinem Broker.",
      ] },
    ],
  },
  {
    title: "Nachschlagen",
    articles: [
      { id: "begriffe", title: "Begriffe", body: [
        [
          "**Net Profit**: Gewinn minus Verlust aller Trades nach Kosten.",
          "**Win Rate**: Anteil der Trades mit Gewinn.",
          "**Profit Factor**: Summe der Gewinne geteilt durch die Summe der Verluste.",
          "**Max Drawdown**: der größte Rückgang vom Höchststand des Kontos.",
          "**In-Sample / Out-of-Sample**: die Daten, auf denen abgestimmt wurde, und die zurückgehaltenen Daten zum Prüfen.",
          "**Walk-Forward**: abstimmen und prüfen in rollenden Zeitfenstern.",
          "**PBO**: die Wahrscheinlichkeit, dass der beste Versuch nur Glück war.",
          "**DSR**: die Sharpe Ratio, bereinigt um die Zahl der Versuche.",
          "**Monte Carlo**: tausende neu gemischte Reihenfolgen der Trades, um die Spanne der Drawdowns zu sehen.",
          "**Slippage**: der Unterschied zwischen gewünschtem und tatsächlichem Ausführungskurs.",
          "**Spread**: der Abstand zwischen Geld- und Briefkurs.",
        ],
      ] },
      { id: "tasten", title: "Tastenkürzel", body: [
        [
          "`F1`: Hilfe öffnen und schließen",
          "`Strg+Enter`: Backtest rechnen, im Optimierer optimieren",
          "`Strg+S`: Strategie speichern",
          "`[` und `]`: voriger und nächster Trade im Chart",
          "`Leertaste`: Replay starten und stoppen",
          "`←` und `→`: im Replay eine Kerze vor oder zurück",
          "`Shift+[` und `Shift+]`: im Replay einen Tag vor oder zurück",
          "`Esc`: Replay, Report oder Dialog schließen",
          "`Strg+Shift+D`: Dichte umschalten (kompakt, komfortabel)",
        ],
      ] },
    ],
  },
];

export const ARTICLES: Article[] = HELP.flatMap((g) => g.articles);

const esc = (s: string) => s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");

/** One line of markup as HTML: escaped, then **bold** and `code`. */
export function markup(s: string): string {
  return esc(s)
    .replace(/`([^`]+)`/g, "<code>$1</code>")
    .replace(/\*\*([^*]+)\*\*/g, "<b>$1</b>");
}

/** The searchable text of an article: title and body, markup removed, lower case. */
export function plainText(a: Article): string {
  const parts = [a.title];
  for (const b of a.body) parts.push(...(Array.isArray(b) ? b : [b]));
  return parts.join(" ").replace(/\*\*|`/g, "").toLowerCase();
}

/** Articles holding every word of the query; null for an empty query. */
export function search(query: string): Article[] | null {
  const words = query.trim().toLowerCase().split(/\s+/).filter(Boolean);
  if (!words.length) return null;
  return ARTICLES.filter((a) => {
    const t = plainText(a);
    return words.every((w) => t.includes(w));
  });
}
