/// RSI-Mean-Reversion: long, wenn der RSI aus dem überverkauften Bereich nach oben kreuzt,
/// Stop bei Schluss − stop_atr × ATR(14); flat, sobald der RSI über dem Ausstiegslevel liegt.
pub struct RsiMeanReversion {
    rsi: Ind,
    atr: Ind,
    oversold: f64,
    exit: f64,
    stop_atr: f64,
}

impl Strategy for RsiMeanReversion {
    fn init(c: &mut Ctx) -> Self {
        let n = c.int("rsi", 14, 2, 100);
        let oversold = c.float("oversold", 30.0, 5.0, 50.0);
        let exit = c.float("exit", 55.0, 40.0, 95.0);
        let stop_atr = c.float("stop_atr", 2.0, 0.5, 10.0);
        RsiMeanReversion { rsi: c.rsi(Close, n), atr: c.atr(14), oversold, exit, stop_atr }
    }

    fn on_bar(&mut self, b: &Bar, o: &mut Orders) {
        if b.is_flat() && b.cross_above(self.rsi, self.oversold) {
            let stop = b.close() - self.stop_atr * b.get(self.atr);
            if stop.is_nan() {
                o.long();
            } else {
                o.long().sl(stop);
            }
        } else if b.is_long() && b.get(self.rsi) > self.exit {
            o.flat();
        }
    }
}

export!(RsiMeanReversion);
