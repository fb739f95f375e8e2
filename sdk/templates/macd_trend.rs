/// MACD mit Trendfilter: long, wenn der MACD seine Signallinie nach oben kreuzt und der Schluss
/// über dem Trend-EMA liegt; flat bei der Kreuzung nach unten.
pub struct MacdTrend {
    macd: Ind,
    signal: Ind,
    trend: Ind,
}

impl Strategy for MacdTrend {
    fn init(c: &mut Ctx) -> Self {
        let fast = c.int("fast", 12, 2, 50);
        let slow = c.int("slow", 26, 5, 200);
        let signal = c.int("signal", 9, 2, 50);
        let trend = c.int("trend", 200, 20, 500);
        let (macd, sig, _hist) = c.macd(Close, fast, slow, signal);
        MacdTrend { macd, signal: sig, trend: c.ema(Close, trend) }
    }

    fn on_bar(&mut self, b: &Bar, o: &mut Orders) {
        if !b.is_long() && b.cross_over(self.macd, self.signal) && b.close() > b.get(self.trend) {
            o.long();
        } else if b.is_long() && b.cross_under(self.macd, self.signal) {
            o.flat();
        }
    }
}

export!(MacdTrend);
