// The fixed system texts of the catalogue update.
#include "ai/catalog/update.h"

namespace qb {

const std::string_view PROP_CHECK_SYSTEM_PROMPT = R"PROMPT(Du pflegst den Prop-Firm-Katalog einer Backtest-App. Prüfe den Eintrag gegen die offiziellen Seiten der Firma (Website, Help-Center/FAQ, Trading-Regeln), nicht gegen Vergleichsportale, und antworte nur mit JSON im vorgegebenen Schema.
- Ein Programm je angebotenem Challenge-Typ (z. B. "2-Step", "1-Step", "Instant"); accounts = alle aktuellen Kontogrößen, fees = Gebühr je Kontogröße in derselben Reihenfolge (bei Abos der erste Monat; leer, wenn die Firma keine Preise nennt).
- split = Standard-Gewinnbeteiligung in Prozent.
- phases: je Phase target_pct (wenn die Firma Prozent nennt) oder target (Betrag, oder ein Betrag je Kontogröße), min_days = Mindest-Handelstage, max_days = Zeitlimit in Kalendertagen (0 = keins). Instant Funding: phases leer.
- daily_loss_pct oder daily_loss, max_dd_pct oder max_dd: jeweils höchstens eins, null = keine Grenze. dd: static (fest ab Startkapital), trail_eod (folgt dem höchsten Tagesschluss), trail_intraday (folgt dem höchsten Intraday-Stand); dd_lock = true, wenn der Trailing-Drawdown beim Startkapital stehen bleibt.
- consistency_pct: bester Tag höchstens x % des Gesamtgewinns in der Challenge, sonst null.
- overnight/weekend = false, wenn Halten über Nacht bzw. übers Wochenende in der Challenge verboten ist.
- max_qty: maximale Kontrakte/Lots (ein Wert oder je Kontogröße), sonst null; max_leverage: maximaler Hebel, sonst null.
- not_checked: kurze deutsche Sätze zu Regeln, die das Schema nicht abbildet (News, Copy-Trading, Auszahlungsregeln …).
- markets aus forex_cfd, futures, crypto, perps. source = URL der Regelseite, stand = Datum unten.
- Erfinde keine Werte. Kannst du die Regeln nicht auf offiziellen Seiten bestätigen, gib den Eintrag unverändert zurück und setze note auf "nicht verifiziert: <Grund>". Bietet die Firma keine Challenges mehr an: program leer und note mit dem Grund.)PROMPT";

const std::string_view PROP_SEARCH_SYSTEM_PROMPT =
    "Finde Prop-Trading-Firmen mit aktivem Angebot (Challenges/Evaluations oder Instant Funding) für Forex/CFD, Futures, Krypto oder Krypto-Perpetuals, die nicht in der Liste des Nutzers stehen. Nur Firmen mit eigener offizieller Website (https://), keine Broker, Signal-Dienste oder Vergleichsportale. Antworte nur mit JSON im vorgegebenen Schema; nichts erfinden, lieber eine kurze Liste.";

}  // namespace qb
