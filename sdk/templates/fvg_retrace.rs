/// Rücklauf in eine Fair Value Gap: ohne Position und über dem Trend-EMA long, wenn die Bar in
/// eine ungefüllte bullische FVG zurückläuft (Alter ≥ 2, Zustand < 2, Tief ≤ Oberkante,
/// Schluss > Unterkante); Stop an der Unterkante, Ziel rr × Risiko.
pub struct FvgRetrace {
    gap: (Ind, Ind, Ind, Ind),
    trend: Ind,
    rr: f64,
}

impl Strategy for FvgRetrace {
    fn init(c: &mut Ctx) -> Self {
        let min_atr = c.float("min_atr", 0.25, 0.0, 3.0);
        let trend = c.int("trend", 100, 10, 500);
        let rr = c.float("rr", 2.0, 0.5, 6.0);
        FvgRetrace { gap: c.fvg_bull(min_atr, Fill::Wick), trend: c.ema(Close, trend), rr }
    }

    fn on_bar(&mut self, b: &Bar, o: &mut Orders) {
        let (top, bottom, age, state) = self.gap;
        let (top, bottom) = (b.get(top), b.get(bottom));
        let close = b.close();
        if b.is_flat()
            && close > b.get(self.trend)
            && b.get(age) >= 2.0
            && b.get(state) < 2.0
            && b.low() <= top
            && close > bottom
        {
            let risk = close - bottom;
            o.long().sl(bottom).tp(close + self.rr * risk);
        }
    }
}

export!(FvgRetrace);
