/// Bollinger-Ausbruch: ohne Position long bei einem Schluss über dem oberen Band, short unter
/// dem unteren (SMA-Bänder); flat, wenn ein Long unter der Mitte oder ein Short über ihr schließt.
pub struct BollingerBreakout {
    upper: Ind,
    middle: Ind,
    lower: Ind,
}

impl Strategy for BollingerBreakout {
    fn init(c: &mut Ctx) -> Self {
        let period = c.int("period", 20, 5, 200);
        let dev = c.float("dev", 2.0, 0.5, 4.0);
        let (upper, middle, lower) = c.bbands(Close, period, dev, dev, MaType::Sma);
        BollingerBreakout { upper, middle, lower }
    }

    fn on_bar(&mut self, b: &Bar, o: &mut Orders) {
        let close = b.close();
        if b.is_flat() {
            if close > b.get(self.upper) {
                o.long();
            } else if close < b.get(self.lower) {
                o.short();
            }
        } else if b.is_long() && close < b.get(self.middle) {
            o.flat();
        } else if b.is_short() && close > b.get(self.middle) {
            o.flat();
        }
    }
}

export!(BollingerBreakout);
