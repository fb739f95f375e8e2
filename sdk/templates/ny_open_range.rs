/// Eröffnungsrange New York: Range ab 09:30 New Yorker Zeit über `range_min` Minuten; Einstieg
/// bei einem Schluss jenseits der Range bis 12:00, Stop am anderen Ende; flat ab 15:00; ein
/// Trade je Tag. Für Timeframes bis 30 Minuten.
pub struct NyOpenRange {
    range: (Ind, Ind, Ind, Ind),
    window: Ind,
    late: Ind,
    hi: f64,
    lo: f64,
    traded: bool,
}

impl Strategy for NyOpenRange {
    fn init(c: &mut Ctx) -> Self {
        let range_min = c.int("range_min", 30, 5, 120);
        let end = 9 * 60 + 30 + range_min;
        let end = (end / 60) * 100 + end % 60;
        let (window, _, _, _) = c.session(end, 1200);
        let (late, _, _, _) = c.session(1500, 2400);
        NyOpenRange { range: c.session(930, end), window, late, hi: f64::NAN, lo: f64::NAN, traded: false }
    }

    fn on_bar(&mut self, b: &Bar, o: &mut Orders) {
        let (on, _, hi, lo) = self.range;
        if b.get(on) == 1.0 {
            if b.prev().get(on) != 1.0 {
                self.traded = false;
            }
            self.hi = b.get(hi);
            self.lo = b.get(lo);
            return;
        }
        if b.get(self.late) == 1.0 {
            if !b.is_flat() {
                o.flat();
            }
            return;
        }
        if b.is_flat() && !self.traded && b.get(self.window) == 1.0 && self.hi > self.lo {
            let close = b.close();
            if close > self.hi {
                o.long().sl(self.lo);
                self.traded = true;
            } else if close < self.lo {
                o.short().sl(self.hi);
                self.traded = true;
            }
        }
    }
}

export!(NyOpenRange);
