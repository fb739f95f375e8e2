/// EMA-Cross: long, wenn der schnelle EMA den langsamen von unten kreuzt; flat beim Kreuzen nach unten.
pub struct EmaCross { fast: Ind, slow: Ind }

impl Strategy for EmaCross {
    fn init(c: &mut Ctx) -> Self {
        let (fast, slow) = (c.int("fast", 12, 2, 200), c.int("slow", 26, 5, 400));
        EmaCross { fast: c.ema(Close, fast), slow: c.ema(Close, slow) }
    }
    fn on_bar(&mut self, b: &Bar, o: &mut Orders) {
        if b.cross_over(self.fast, self.slow) {
            o.long();
        }
        if b.cross_under(self.fast, self.slow) {
            o.flat();
        }
    }
}

export!(EmaCross);
