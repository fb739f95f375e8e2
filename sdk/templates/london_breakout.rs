/// London-Ausbruch: die Asia-Range (Killzone Asia, Hoch und Tief) wird von einem Schluss in der
/// London-Killzone gebrochen; Stop am anderen Ende, Ziel ein Vielfaches der Range; ein Trade je
/// Tag; flat nach `max_bars` Bars im Trade.
pub struct LondonBreakout {
    asia: (Ind, Ind, Ind, Ind),
    london: (Ind, Ind, Ind, Ind),
    target_range: f64,
    max_bars: i64,
    hi: f64,
    lo: f64,
    traded: bool,
}

impl Strategy for LondonBreakout {
    fn init(c: &mut Ctx) -> Self {
        let target_range = c.float("target_range", 1.0, 0.25, 5.0);
        let max_bars = c.int("max_bars", 300, 10, 2000);
        LondonBreakout {
            asia: c.killzone(Kz::Asia),
            london: c.killzone(Kz::London),
            target_range,
            max_bars,
            hi: f64::NAN,
            lo: f64::NAN,
            traded: false,
        }
    }

    fn on_bar(&mut self, b: &Bar, o: &mut Orders) {
        let (asia_on, _, asia_hi, asia_lo) = self.asia;
        let (london_on, _, _, _) = self.london;
        if b.get(asia_on) == 1.0 {
            // Eine neue Asia-Sitzung beginnt einen neuen Handelstag für diese Strategie.
            if b.prev().get(asia_on) != 1.0 {
                self.traded = false;
            }
            self.hi = b.get(asia_hi);
            self.lo = b.get(asia_lo);
        }
        if !b.is_flat() && b.bars_in_trade() >= self.max_bars {
            o.flat();
            return;
        }
        let range = self.hi - self.lo;
        if b.is_flat() && !self.traded && b.get(london_on) == 1.0 && range > 0.0 {
            let close = b.close();
            if close > self.hi {
                o.long().sl(self.lo).tp(close + self.target_range * range);
                self.traded = true;
            } else if close < self.lo {
                o.short().sl(self.hi).tp(close - self.target_range * range);
                self.traded = true;
            }
        }
    }
}

export!(LondonBreakout);
