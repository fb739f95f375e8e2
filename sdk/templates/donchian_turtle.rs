/// Donchian-Turtle: Kanal der Vorbar; long bei einem Schluss über dem höchsten Hoch der letzten
/// `entry` Bars, short unter dem tiefsten Tief; Ausstieg am gegenüberliegenden Extrem der
/// letzten `exit` Bars.
pub struct DonchianTurtle {
    entry_hi: Ind,
    entry_lo: Ind,
    exit_hi: Ind,
    exit_lo: Ind,
}

impl Strategy for DonchianTurtle {
    fn init(c: &mut Ctx) -> Self {
        let entry = c.int("entry", 20, 5, 200);
        let exit = c.int("exit", 10, 2, 100);
        DonchianTurtle {
            entry_hi: c.max(High, entry),
            entry_lo: c.min(Low, entry),
            exit_hi: c.max(High, exit),
            exit_lo: c.min(Low, exit),
        }
    }

    fn on_bar(&mut self, b: &Bar, o: &mut Orders) {
        let p = b.prev();
        let close = b.close();
        if !b.is_long() && close > p.get(self.entry_hi) {
            o.long();
        } else if !b.is_short() && close < p.get(self.entry_lo) {
            o.short();
        } else if b.is_long() && close < p.get(self.exit_lo) {
            o.close_long();
        } else if b.is_short() && close > p.get(self.exit_hi) {
            o.close_short();
        }
    }
}

export!(DonchianTurtle);
