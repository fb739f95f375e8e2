/// Vortages-Ausbruch: zu Beginn jedes Tages flat, dann Stop-Einstiege über dem Hoch und unter
/// dem Tief des Vortags, gültig für den Tag; Stop am gegenüberliegenden Extrem, Ziel ein
/// Vielfaches der Vortagesrange; nach der ersten Ausführung wird der andere Einstieg gelöscht.
pub struct PrevDayBreakout {
    pd_hi: Ind,
    pd_lo: Ind,
    target_range: f64,
    armed: bool,
}

impl Strategy for PrevDayBreakout {
    fn init(c: &mut Ctx) -> Self {
        let target_range = c.float("target_range", 1.0, 0.25, 5.0);
        let (pd_hi, pd_lo, _, _) = c.prev_day();
        PrevDayBreakout { pd_hi, pd_lo, target_range, armed: false }
    }

    fn on_bar(&mut self, b: &Bar, o: &mut Orders) {
        if b.new_day() {
            if !b.is_flat() {
                o.flat();
            }
            self.armed = false;
            let hi = b.get(self.pd_hi);
            let lo = b.get(self.pd_lo);
            let range = hi - lo;
            if range > 0.0 {
                o.long().stop(hi).day().sl(lo).tp(hi + self.target_range * range);
                o.short().stop(lo).day().sl(hi).tp(lo - self.target_range * range);
                self.armed = true;
            }
        } else if self.armed && !b.is_flat() {
            o.cancel();
            self.armed = false;
        }
    }
}

export!(PrevDayBreakout);
