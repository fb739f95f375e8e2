/// Order Block nach Strukturbruch: im bullischen Strukturtrend long bei der ersten Berührung
/// des bullischen Order Blocks (Zustand wechselt von 0 auf 1) mit dem Schluss im Block;
/// Stop unter dem Block, Ziel rr × Risiko.
pub struct OrderBlockBos {
    trend: Ind,
    block: (Ind, Ind, Ind, Ind),
    rr: f64,
}

impl Strategy for OrderBlockBos {
    fn init(c: &mut Ctx) -> Self {
        let swing = c.int("swing", 5, 1, 50);
        let rr = c.float("rr", 2.0, 0.5, 6.0);
        let (trend, _, _, _) = c.structure(swing, swing, Break::Close);
        OrderBlockBos { trend, block: c.order_block_bull(swing, swing, Break::Close), rr }
    }

    fn on_bar(&mut self, b: &Bar, o: &mut Orders) {
        let (top, bottom, _, state) = self.block;
        let (top, bottom) = (b.get(top), b.get(bottom));
        let close = b.close();
        let touched = b.get(state) == 1.0 && b.prev().get(state) == 0.0;
        if b.is_flat() && b.get(self.trend) == 1.0 && touched && close >= bottom && close <= top {
            let risk = close - bottom;
            if risk > 0.0 {
                o.long().sl(bottom).tp(close + self.rr * risk);
            }
        }
    }
}

export!(OrderBlockBos);
