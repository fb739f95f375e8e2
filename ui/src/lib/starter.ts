// The strategy a new empty file starts with.
export const STARTER = `/// Neue Strategie: long beim Kreuzen nach oben, flat beim Kreuzen nach unten.
pub struct Strat {
    fast: Ind,
    slow: Ind,
}

impl Strategy for Strat {
    fn init(c: &mut Ctx) -> Self {
        let fast = c.int("fast", 12, 2, 200);
        let slow = c.int("slow", 26, 5, 400);
        Strat { fast: c.ema(Close, fast), slow: c.ema(Close, slow) }
    }

    fn on_bar(&mut self, b: &Bar, o: &mut Orders) {
        if b.cross_over(self.fast, self.slow) && !b.is_long() {
            o.long();
        } else if b.cross_under(self.fast, self.slow) && b.is_long() {
            o.flat();
        }
    }
}

export!(Strat);
`;
