/// EMA-Kreuzung mit Teilausstiegen: Einstieg bei der Kreuzung, Stop stop_atr × ATR, Teilziele
/// 50 % bei 1 R und 25 % bei 2 R, der Rest mit einem ATR-Trailing-Stop; zeichnet eine rote
/// Risikozone über 20 Bars und plottet die eigene Trail-Stop-Linie.
pub struct TrailScaleOut {
    fast: Ind,
    slow: Ind,
    atr: Ind,
    stop_atr: f64,
    trail_atr: f64,
    line: Plot,
    best: f64,
}

impl Strategy for TrailScaleOut {
    fn init(c: &mut Ctx) -> Self {
        let fast = c.int("fast", 12, 2, 100);
        let slow = c.int("slow", 34, 5, 300);
        let stop_atr = c.float("stop_atr", 2.0, 0.5, 6.0);
        let trail_atr = c.float("trail_atr", 2.5, 0.5, 8.0);
        TrailScaleOut {
            fast: c.ema(Close, fast),
            slow: c.ema(Close, slow),
            atr: c.atr(14),
            stop_atr,
            trail_atr,
            line: c.plot("Trail-Stop"),
            best: f64::NAN,
        }
    }

    fn on_bar(&mut self, b: &Bar, o: &mut Orders) {
        let atr = b.get(self.atr);
        let close = b.close();
        let dist = self.trail_atr * atr;
        if b.is_long() {
            self.best = if self.best.is_nan() { b.high() } else { self.best.max(b.high()) };
            o.plot(self.line, self.best - dist);
        } else if b.is_short() {
            self.best = if self.best.is_nan() { b.low() } else { self.best.min(b.low()) };
            o.plot(self.line, self.best + dist);
        } else {
            self.best = f64::NAN;
        }
        if atr.is_nan() {
            return;
        }
        let risk = self.stop_atr * atr;
        let t = b.index();
        if b.cross_over(self.fast, self.slow) && !b.is_long() {
            o.long().sl(close - risk).tp_part(close + risk, 50.0).tp_part(close + 2.0 * risk, 25.0).trail(dist, risk);
            o.zone(t, t + 20, close, close - risk, -1);
            self.best = f64::NAN;
        } else if b.cross_under(self.fast, self.slow) && !b.is_short() {
            o.short().sl(close + risk).tp_part(close - risk, 50.0).tp_part(close - 2.0 * risk, 25.0).trail(dist, risk);
            o.zone(t, t + 20, close + risk, close, -1);
            self.best = f64::NAN;
        }
    }
}

export!(TrailScaleOut);
