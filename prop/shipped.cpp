// The prop-firm catalogue shipped with the program. It is read and validated like the user's
// file on every load.
#include "prop/catalog.h"

namespace qb {

namespace {
constexpr std::string_view SHIPPED_CATALOG = R"QBCAT(# Angaben ohne Gewähr. Quambrixel steht mit keiner der genannten Firmen in Verbindung, wird von keiner
# gesponsert und empfiehlt keine. Firmennamen und Marken gehören ihren Inhabern. Die Regeln sind Fakten
# aus den öffentlichen Seiten der Firmen (`source`, `stand`); maßgeblich sind allein deren aktuelle Bedingungen.
#
# Prop-Firm-Katalog (mitgeliefert). Der Updater in der App („Katalog aktualisieren“) schreibt
# data/prop_catalog.toml, die dann Vorrang hat.
#
# Die Firmenliste folgt den Firmen, die eine Prop-Firm-Vergleichsseite für Forex/CFD, Futures, Krypto und Perps
# führt; die Regeln stammen von den offiziellen Seiten der Firmen (`source`), mit einem Stand je Programm.
#
# Schema je Programm (Prozent = Anteil der Kontogröße; fehlende Grenze = aus):
#   accounts, fees        je Kontogröße
#   split                 Gewinnbeteiligung in %
#   phases                [{ target_pct | target, min_days, max_days }], leer = Instant Funding
#   daily_loss_pct | daily_loss, max_dd_pct | max_dd   (Betrag: einer oder einer je Kontogröße)
#   dd                    static | trail_eod | trail_intraday, dd_lock = Trailing endet beim Startkapital
#   consistency_pct       bester Tag höchstens x % des Gewinns
#   overnight, weekend    Halten erlaubt (Default true)
#   max_qty, max_leverage Kontrakte/Lots bzw. Hebel
#   not_checked           Regeln, die das Schema nicht abbildet

stand = "2026-12-13"

# ── Forex/CFD ─────────────────────────────────────────────────────────────────────────

[[firm]]
name = "FTMO"
website = "https://ftmo.com"
markets = ["forex_cfd"]
note = "Gebühren in EUR. Instant Account (5k–100k) nicht erfasst."

[[firm.program]]
name = "2-Step"
accounts = [10000, 25000, 50000, 100000, 200000]
fees = [89, 250, 345, 540, 1080]
split = 80
phases = [{ target_pct = 10, min_days = 4 }, { target_pct = 5, min_days = 4 }]
daily_loss_pct = 5
max_dd_pct = 10
dd = "static"
not_checked = ["Gebühr wird nach bestandener Challenge erstattet", "Gebühr in EUR, Konto in USD", "Split bis 90 % mit Scaling"]
stand = "2026-12"
source = "https://ftmo.com"

[[firm.program]]
name = "1-Step"
accounts = [10000, 25000, 50000, 100000, 200000]
fees = [79, 199, 319, 499, 999]
split = 80
phases = [{ target_pct = 10 }]
daily_loss_pct = 3
max_dd_pct = 10
dd = "trail_eod"
consistency_pct = 50
not_checked = ["Max Loss folgt dem Schlusssaldo um 00:00 CET (Saldo, nicht Equity)", "Gebühr in EUR, Konto in USD"]
stand = "2026-12"
source = "https://ftmo.com"

[[firm]]
name = "FundedNext"
website = "https://fundednext.com"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "Funding Pips"
website = "https://fundingpips.com"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "FXIFY"
website = "https://fxify.com"
markets = ["forex_cfd"]
note = "nicht verifiziert: Kontogrößen und Preise je Programm auf den offiziellen Seiten nicht gefunden (Two Phase Standard 10 %/5 %, 4 % Tag, 10 % Trailing mit Lock; Pro 4 %/8 %, 4 %/8 % statisch)."

[[firm]]
name = "The5ers"
website = "https://the5ers.com"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "RZR Funded"
website = "https://"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst. Website nicht bestätigt."

[[firm]]
name = "E8 Markets"
website = "https://e8markets.com"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "Top One Trader"
website = "https://toponetrader.com"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "Aquafunded"
website = "https://aquafunded.com"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "Alpha Capital Group"
website = "https://alphacapitalgroup.uk"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "Blue Guardian"
website = "https://blueguardian.com"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "Blueberry Funded"
website = "https://blueberryfunded.com"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "Blueberry Markets"
website = "https://blueberrymarkets.com"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "BrightFunded"
website = "https://brightfunded.com"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "BEM Funding"
website = "https://"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst. Website nicht bestätigt."

[[firm]]
name = "Hola Prime"
website = "https://holaprime.com"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "Finotive Funding"
website = "https://finotivefunding.com"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "Goat Funded Trader"
website = "https://goatfundedtrader.com"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "Fintokei"
website = "https://fintokei.com"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "Lark Funding"
website = "https://larkfunding.com"
markets = ["forex_cfd"]
note = "Nur das Instant-Programm erfasst; die Evaluationsprogramme sind nicht bestätigt."

[[firm.program]]
name = "Instant"
accounts = [10000]
fees = [400]
split = 80
daily_loss_pct = 5
max_dd_pct = 8
dd = "trail_eod"
dd_lock = true
not_checked = ["Trailing folgt dem höchsten geschlossenen Saldo", "Split nicht verifiziert"]
stand = "2026-12"
source = "https://larkfunding.com"

[[firm]]
name = "Maven Trading"
website = "https://maventrading.com"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "Orion Funded"
website = "https://"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst. Website nicht bestätigt."

[[firm]]
name = "Instant Funding"
website = "https://instantfunding.com"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "Funded Trading Plus"
website = "https://fundedtradingplus.com"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "FundedElite"
website = "https://"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst. Website nicht bestätigt."

[[firm]]
name = "Moneta Funded"
website = "https://"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst. Website nicht bestätigt."

[[firm]]
name = "Nordic Funder"
website = "https://"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst. Website nicht bestätigt."

[[firm]]
name = "City Traders Imperium"
website = "https://citytradersimperium.com"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "QT Funded"
website = "https://qtfunded.com"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "For Traders"
website = "https://fortraders.com"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "Crypto Fund Trader"
website = "https://cryptofundtrader.com"
markets = ["forex_cfd", "crypto"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "Darwinex Zero"
website = "https://darwinexzero.com"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "Atmos Funded"
website = "https://"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst. Website nicht bestätigt."

[[firm]]
name = "Audacity Capital"
website = "https://audacity.capital"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "ThinkCapital"
website = "https://"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst. Website nicht bestätigt."

[[firm]]
name = "Trade The Pool"
website = "https://tradethepool.com"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "Ment Funding"
website = "https://"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst. Website nicht bestätigt."

[[firm]]
name = "FN Markets"
website = "https://"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst. Website nicht bestätigt."

[[firm]]
name = "The Trading Pit"
website = "https://thetradingpit.com"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "OANDA"
website = "https://oanda.com"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "Purple Trading"
website = "https://purple-trading.com"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "Plus500"
website = "https://plus500.com"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "FP Markets"
website = "https://fpmarkets.com"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "AvaTrade"
website = "https://avatrade.com"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "Axi Select"
website = "https://axi.com"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "FxPro"
website = "https://fxpro.com"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "ThinkMarkets"
website = "https://thinkmarkets.com"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "Moneta Markets"
website = "https://monetamarkets.com"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "Vantage Markets"
website = "https://vantagemarkets.com"
markets = ["forex_cfd"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

# ── Futures ──

[[firm]]
name = "Apex Trader Funding"
website = "https://apextraderfunding.com"
markets = ["futures"]
note = "Nur EOD- und Intraday-Evaluation erfasst; Preise nicht bestätigt."

[[firm.program]]
name = "EOD Evaluation"
accounts = [25000, 50000, 100000, 150000]
fees = []
split = 90
phases = [{ target = [1500, 3000, 6000, 9000], max_days = 30 }]
max_dd = [1000, 2000, 3000, 4000]
dd = "trail_eod"
overnight = false
weekend = false
max_qty = [4, 6, 8, 12]
not_checked = ["Tagesverlustlimit der EOD-Variante nicht angegeben", "Positionen vor Sessionschluss schließen (nicht verifiziert)", "Split nicht verifiziert"]
stand = "2026-12"
source = "https://apextraderfunding.com"

[[firm.program]]
name = "Intraday Evaluation"
accounts = [25000, 50000, 100000, 150000]
fees = []
split = 90
phases = [{ target = [1500, 3000, 6000, 9000], max_days = 30 }]
max_dd = [1000, 2000, 3000, 4000]
dd = "trail_intraday"
overnight = false
weekend = false
max_qty = [4, 6, 8, 12]
not_checked = ["Positionen vor Sessionschluss schließen (nicht verifiziert)", "Split nicht verifiziert"]
stand = "2026-12"
source = "https://apextraderfunding.com"

[[firm]]
name = "Topstep"
website = "https://topstep.com"
markets = ["futures"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "Tradeify (Futures)"
website = "https://tradeify.co"
markets = ["futures"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "TradeDay"
website = "https://tradeday.com"
markets = ["futures"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "Take Profit Trader"
website = "https://takeprofittrader.com"
markets = ["futures"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "My Funded Futures"
website = "https://myfundedfutures.com"
markets = ["futures"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "Earn2Trade"
website = "https://earn2trade.com"
markets = ["futures"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "Top One Futures"
website = "https://"
markets = ["futures"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst. Website nicht bestätigt."

[[firm]]
name = "FundedNext Futures"
website = "https://fundednext.com"
markets = ["futures"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "Funded Futures Family"
website = "https://"
markets = ["futures"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst. Website nicht bestätigt."

[[firm]]
name = "E8 Futures"
website = "https://e8markets.com"
markets = ["futures"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "Alpha Futures"
website = "https://"
markets = ["futures"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst. Website nicht bestätigt."

[[firm]]
name = "Goat Funded Futures"
website = "https://"
markets = ["futures"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst. Website nicht bestätigt."

[[firm]]
name = "Lucid Trading"
website = "https://"
markets = ["futures"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst. Website nicht bestätigt."

[[firm]]
name = "Traders Launch"
website = "https://"
markets = ["futures"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst. Website nicht bestätigt."

[[firm]]
name = "The Trading Pit (Futures)"
website = "https://thetradingpit.com"
markets = ["futures"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "The5ers (Futures)"
website = "https://the5ers.com"
markets = ["futures"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "Blue Guardian Futures"
website = "https://blueguardian.com"
markets = ["futures"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "Blueberry Futures"
website = "https://blueberryfunded.com"
markets = ["futures"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "Hola Prime Futures"
website = "https://holaprime.com"
markets = ["futures"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "AquaFutures"
website = "https://"
markets = ["futures"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst. Website nicht bestätigt."

[[firm]]
name = "FuturesElite"
website = "https://"
markets = ["futures"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst. Website nicht bestätigt."

# ── Krypto ──

[[firm]]
name = "E8 Crypto"
website = "https://e8markets.com"
markets = ["crypto", "perps"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "Breakout Prop (Crypto)"
website = "https://breakoutprop.com"
markets = ["crypto", "perps"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "Tradeify Crypto"
website = "https://tradeify.co"
markets = ["crypto", "perps"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "For Traders Crypto"
website = "https://fortraders.com"
markets = ["crypto", "perps"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."

[[firm]]
name = "WenCrypto"
website = "https://"
markets = ["crypto", "perps"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst. Website nicht bestätigt."

[[firm]]
name = "Instant Funding Crypto"
website = "https://instantfunding.com"
markets = ["crypto", "perps"]
note = "nicht verifiziert: Regeln, Kontogrößen und Preise auf den offiziellen Seiten nicht bestätigt; kein Programm erfasst."
)QBCAT";
}  // namespace

std::string_view shipped_prop_catalog_text() { return SHIPPED_CATALOG; }

}  // namespace qb
