/// EMA-Kreuzung nur in Richtung des 4-Stunden-Trends: eine Kreuzung nach oben geht long, wenn
/// der Schluss über dem 4h-EMA liegt, sonst schließt sie nur einen Short; eine Kreuzung nach
/// unten geht short, wenn der Schluss nicht darüber liegt, sonst schließt sie nur einen Long.
pub struct HtfTrend {
    fast: Ind,
    slow: Ind,
    trend: Ind,
}

impl Strategy for HtfTrend {
    fn init(c: &mut Ctx) -> Self {
        let fast = c.int("fast", 9, 2, 100);
        let slow = c.int("slow", 21, 5, 300);
        let trend = c.int("trend", 50, 5, 400);
        let htf = c.htf("4h", |c| c.ema(Close, trend));
        HtfTrend { fast: c.ema(Close, fast), slow: c.ema(Close, slow), trend: htf }
    }

    fn on_bar(&mut self, b: &Bar, o: &mut Orders) {
        let above = b.close() > b.get(self.trend);
        if b.cross_over(self.fast, self.slow) {
            if above {
                if !b.is_long() {
                    o.long();
                }
            } else if b.is_short() {
                o.close_short();
            }
        } else if b.cross_under(self.fast, self.slow) {
            if !above {
                if !b.is_short() {
                    o.short();
                }
            } else if b.is_long() {
                o.close_long();
            }
        }
    }
}

export!(HtfTrend);
