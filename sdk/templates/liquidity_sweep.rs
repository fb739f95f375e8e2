/// Liquiditäts-Sweep: ohne Position short, wenn auf dieser Bar ein Swing-Hoch gesweept wird und
/// der Schluss unter dem gesweepten Level liegt (Stop am Hoch der Bar); long gespiegelt an
/// Swing-Tiefs; Ziel rr × Risiko.
pub struct LiquiditySweep {
    highs: (Ind, Ind, Ind, Ind),
    lows: (Ind, Ind, Ind, Ind),
    rr: f64,
}

impl Strategy for LiquiditySweep {
    fn init(c: &mut Ctx) -> Self {
        let swing = c.int("swing", 5, 1, 50);
        let equal_atr = c.float("equal_atr", 0.0, 0.0, 1.0);
        let rr = c.float("rr", 2.0, 0.5, 6.0);
        LiquiditySweep {
            highs: c.liquidity_high(swing, swing, equal_atr),
            lows: c.liquidity_low(swing, swing, equal_atr),
            rr,
        }
    }

    fn on_bar(&mut self, b: &Bar, o: &mut Orders) {
        if !b.is_flat() {
            return;
        }
        let close = b.close();
        let (_, _, hi_since, hi_swept) = self.highs;
        let (_, _, lo_since, lo_swept) = self.lows;
        if b.get(hi_since) == 0.0 && close < b.get(hi_swept) {
            let risk = b.high() - close;
            if risk > 0.0 {
                o.short().sl(b.high()).tp(close - self.rr * risk);
            }
        } else if b.get(lo_since) == 0.0 && close > b.get(lo_swept) {
            let risk = close - b.low();
            if risk > 0.0 {
                o.long().sl(b.low()).tp(close + self.rr * risk);
            }
        }
    }
}

export!(LiquiditySweep);
