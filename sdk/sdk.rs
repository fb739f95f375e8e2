// Strategie-SDK von Quambrixel (Gastseite). Wird unverändert als `sdk.rs` neben `user.rs`
// und `main.rs` für wasm32-unknown-unknown gebaut.
//
// Vertrag mit dem Host (Version 4), alle Zahlen little-endian, Adressen u32 im Gastspeicher:
//   Modul: importiert nur kzx.next () -> i32; exportiert memory, kzx_abi () -> i32,
//          kzx_init (), kzx_run ().
//   Abi-Block, 14672 Bytes, 8-ausgerichtet, Adresse = kzx_abi():
//       0 version u32 (=4)     4 n_inputs u32      8 n_reqs u32       12 n_intents u32
//      16 frame_len u32       20 ring_len u32     24 ring u32        28 msg_len u32
//      32 n_set u32           36 frei            40 set_vals f64[64] 552 set_names 64x32 B
//    2600 inputs InputDecl[64]  6696 reqs Req[128]  12840 intents Order[16]  13608 msg u8[256]
//   13864 log u32  13868 log_len u32  13872 log_drop u32  13876 frei  13880 n_plots u32
//   13884 frei  13888 plots PlotDecl[16]  14528 plot_vals f64[16]  14656 draw u32
//   14660 draw_len u32  14664 draw_drop u32  14668 frei
//   Beim Laden: version 4, plot_vals NaN, alles andere 0.
//   InputDecl 64 B: name[32] kind u32 frei u32 default f64 min f64 max f64
//   PlotDecl 40 B: name[32] pane u32 frei u32
//   Req 48 B: kind u32 src u32 p f64[4] tf i64
//   Order 48 B: action u32 otype u32 tif u32 frei u32 price f64 sl f64 tp f64 until i64
//   Frame-Ring: ring_len (2er-Potenz <= 4096) Frames zu frame_len (12 + Slots) f64; Bar t liegt
//     bei Frame t & (ring_len - 1): ts(i64-Bits) o h l c v pos avg eq day flags entry_bar ind...
//   Log-Satz: bar u32, len u16 (<= 512), Text. Zeichnungs-Satz: kind u8, side i8, len u16
//     (<= 64), bar u32, from u32, to u32, a f64, b f64, Text.
//   Fehler: Panic-Hook schreibt "{msg} (Zeile {line})", auf 256 Bytes gekürzt, nach msg/msg_len;
//   die deklarierenden Funktionen tragen #[track_caller], damit {line} die Zeile in user.rs ist.

use core::ptr::{addr_of_mut, read_unaligned, write_unaligned};

pub const ABI_VERSION: u32 = 4;
pub const ABI_BYTES: usize = 14672;
pub const NAME_BYTES: usize = 32;
pub const INPUT_BYTES: usize = 64;
pub const REQ_BYTES: usize = 48;
pub const INTENT_BYTES: usize = 48;
pub const PLOT_BYTES: usize = 40;
pub const MSG_BYTES: usize = 256;
pub const LOG_BYTES: usize = 65536;
pub const LOG_MSG: usize = 512;
pub const DRAW_BYTES: usize = 65536;
pub const DRAW_HEAD: usize = 32;
pub const DRAW_TEXT: usize = 64;

pub const MAX_INPUTS: usize = 64;
pub const MAX_REQS: usize = 128;
pub const MAX_SLOTS: usize = 256;
pub const MAX_INTENTS: usize = 16;
pub const MAX_PLOTS: usize = 16;
pub const MAX_PARTS: usize = 5;
pub const MAX_RING: usize = 4096;

pub const OFF_VERSION: usize = 0;
pub const OFF_N_INPUTS: usize = 4;
pub const OFF_N_REQS: usize = 8;
pub const OFF_N_INTENTS: usize = 12;
pub const OFF_FRAME_LEN: usize = 16;
pub const OFF_RING_LEN: usize = 20;
pub const OFF_RING: usize = 24;
pub const OFF_MSG_LEN: usize = 28;
pub const OFF_N_SET: usize = 32;
pub const OFF_SET_VALS: usize = 40;
pub const OFF_SET_NAMES: usize = 552;
pub const OFF_INPUTS: usize = 2600;
pub const OFF_REQS: usize = 6696;
pub const OFF_INTENTS: usize = 12840;
pub const OFF_MSG: usize = 13608;
pub const OFF_LOG: usize = 13864;
pub const OFF_LOG_LEN: usize = 13868;
pub const OFF_LOG_DROP: usize = 13872;
pub const OFF_N_PLOTS: usize = 13880;
pub const OFF_PLOTS: usize = 13888;
pub const OFF_PLOT_VALS: usize = 14528;
pub const OFF_DRAW: usize = 14656;
pub const OFF_DRAW_LEN: usize = 14660;
pub const OFF_DRAW_DROP: usize = 14664;

pub const F_TS: usize = 0;
pub const F_O: usize = 1;
pub const F_H: usize = 2;
pub const F_L: usize = 3;
pub const F_C: usize = 4;
pub const F_V: usize = 5;
pub const F_POS: usize = 6;
pub const F_AVG: usize = 7;
pub const F_EQ: usize = 8;
pub const F_DAY: usize = 9;
pub const F_FLAGS: usize = 10;
pub const F_ENTRY_BAR: usize = 11;
pub const F_IND: usize = 12;
pub const FLAG_NEW_DAY: u32 = 1;

pub const IN_INT: u32 = 0;
pub const IN_FLOAT: u32 = 1;
pub const IN_BOOL: u32 = 2;

pub const A_LONG: u32 = 1;
pub const A_SHORT: u32 = 2;
pub const A_CLOSE_LONG: u32 = 3;
pub const A_CLOSE_SHORT: u32 = 4;
pub const A_FLAT: u32 = 5;
pub const A_CANCEL: u32 = 6;
pub const A_SET_STOP: u32 = 7;
pub const A_SET_TARGET: u32 = 8;
pub const A_TRAIL: u32 = 9;
pub const A_TP_PART: u32 = 10;

pub const O_MARKET: u32 = 0;
pub const O_LIMIT: u32 = 1;
pub const O_STOP: u32 = 2;

pub const TIF_GTC: u32 = 0;
pub const TIF_DAY: u32 = 1;
pub const TIF_FOK: u32 = 2;
pub const TIF_GTD: u32 = 3;

pub const SRC_OPEN: u32 = 0;
pub const SRC_HIGH: u32 = 1;
pub const SRC_LOW: u32 = 2;
pub const SRC_CLOSE: u32 = 3;
pub const SRC_VOLUME: u32 = 4;
pub const SRC_HL2: u32 = 5;
pub const SRC_HLC3: u32 = 6;
pub const SRC_OHLC4: u32 = 7;
pub const SRC_HLCC4: u32 = 8;
pub const SRC_IND: u32 = 1000;

pub const D_BOX: u8 = 0;
pub const D_LINE: u8 = 1;
pub const D_ABOVE: u8 = 2;
pub const D_BELOW: u8 = 3;

// Bitmuster von NaN; f64::to_bits ist in älteren Compilern keine const fn.
const NAN_BITS: u64 = 0x7ff8_0000_0000_0000;

const fn abi_init() -> [u8; ABI_BYTES] {
    let mut b = [0u8; ABI_BYTES];
    b[OFF_VERSION] = ABI_VERSION as u8;
    let nan = NAN_BITS.to_le_bytes();
    let mut i = 0;
    while i < MAX_PLOTS * 8 {
        b[OFF_PLOT_VALS + i] = nan[i % 8];
        i += 1;
    }
    b
}

#[repr(C, align(8))]
struct AbiBlock {
    b: [u8; ABI_BYTES],
}

#[repr(C, align(8))]
struct Buf {
    b: [u8; LOG_BYTES],
}

static mut ABI: AbiBlock = AbiBlock { b: abi_init() };
static mut LOG_BUF: Buf = Buf { b: [0; LOG_BYTES] };
static mut DRAW_BUF: Buf = Buf { b: [0; DRAW_BYTES] };
static mut RING: *mut f64 = core::ptr::null_mut();
static mut FRAME_LEN: usize = 0;
static mut RING_LEN: usize = 0;
static mut STRAT: *mut u8 = core::ptr::null_mut();
static mut SCRATCH: Order = Order::fresh(0);

#[link(wasm_import_module = "kzx")]
extern "C" {
    #[link_name = "next"]
    fn kzx_next() -> u32;
}

fn abi() -> *mut u8 {
    unsafe { addr_of_mut!(ABI.b) as *mut u8 }
}

fn rd32(off: usize) -> u32 {
    unsafe { read_unaligned(abi().add(off) as *const u32) }
}

fn wr32(off: usize, v: u32) {
    unsafe { write_unaligned(abi().add(off) as *mut u32, v) }
}

fn rdf(off: usize) -> f64 {
    unsafe { read_unaligned(abi().add(off) as *const f64) }
}

fn wrf(off: usize, v: f64) {
    unsafe { write_unaligned(abi().add(off) as *mut f64, v) }
}

fn wr64(off: usize, v: i64) {
    unsafe { write_unaligned(abi().add(off) as *mut i64, v) }
}

fn wr_bytes(off: usize, s: &[u8]) {
    unsafe { core::ptr::copy_nonoverlapping(s.as_ptr(), abi().add(off), s.len()) }
}

fn abi_slice(off: usize, len: usize) -> &'static [u8] {
    unsafe { core::slice::from_raw_parts(abi().add(off) as *const u8, len) }
}

// Kürzt auf höchstens max Bytes, an einer Zeichengrenze.
fn cut(s: &str, max: usize) -> &str {
    if s.len() <= max {
        return s;
    }
    let mut n = max;
    while !s.is_char_boundary(n) {
        n -= 1;
    }
    &s[..n]
}

fn clamp_bar(v: i64) -> u32 {
    if v < 0 {
        0
    } else if v > u32::MAX as i64 {
        u32::MAX
    } else {
        v as u32
    }
}

fn sign(v: i32) -> i8 {
    if v > 0 {
        1
    } else if v < 0 {
        -1
    } else {
        0
    }
}

fn install_hook() {
    std::panic::set_hook(Box::new(|info| {
        let p = info.payload();
        let msg: &str = if let Some(s) = p.downcast_ref::<&str>() {
            s
        } else if let Some(s) = p.downcast_ref::<String>() {
            s.as_str()
        } else {
            "Panic"
        };
        let msg = if msg.is_empty() { "Panic" } else { msg };
        let line = info.location().map(|l| l.line()).unwrap_or(0);
        let text = format!("{} (Zeile {})", msg, line);
        let b = text.as_bytes();
        let n = if b.len() > MSG_BYTES { MSG_BYTES } else { b.len() };
        wr_bytes(OFF_MSG, &b[..n]);
        wr32(OFF_MSG_LEN, n as u32);
    }));
}

fn ring_get(t: i64, now: i64, slot: usize) -> f64 {
    unsafe {
        let len = RING_LEN as i64;
        if t < 0 || now - t >= len || RING.is_null() || slot >= FRAME_LEN {
            return f64::NAN;
        }
        let frame = (t & (len - 1)) as usize;
        *RING.add(frame * FRAME_LEN + slot)
    }
}

// Schreibt eine neue Absicht ans Ende des Postausgangs, bei vollem Postausgang in den Notizzettel.
fn push_intent(action: u32) -> &'static mut Order {
    let n = rd32(OFF_N_INTENTS) as usize;
    unsafe {
        let p: *mut Order = if n < MAX_INTENTS {
            wr32(OFF_N_INTENTS, (n + 1) as u32);
            abi().add(OFF_INTENTS + n * INTENT_BYTES) as *mut Order
        } else {
            addr_of_mut!(SCRATCH)
        };
        core::ptr::write(p, Order::fresh(action));
        &mut *p
    }
}

fn append_log(bar: u32, msg: &str) {
    let t = cut(msg, LOG_MSG).as_bytes();
    let used = rd32(OFF_LOG_LEN) as usize;
    if used + 6 + t.len() > LOG_BYTES {
        wr32(OFF_LOG_DROP, rd32(OFF_LOG_DROP).wrapping_add(1));
        return;
    }
    unsafe {
        let base = addr_of_mut!(LOG_BUF.b) as *mut u8;
        let p = base.add(used);
        write_unaligned(p as *mut u32, bar);
        write_unaligned(p.add(4) as *mut u16, t.len() as u16);
        core::ptr::copy_nonoverlapping(t.as_ptr(), p.add(6), t.len());
    }
    wr32(OFF_LOG_LEN, (used + 6 + t.len()) as u32);
}

fn append_draw(kind: u8, side: i8, bar: u32, from: u32, to: u32, a: f64, b: f64, text: &str) {
    let t = cut(text, DRAW_TEXT).as_bytes();
    let used = rd32(OFF_DRAW_LEN) as usize;
    if used + DRAW_HEAD + t.len() > DRAW_BYTES {
        wr32(OFF_DRAW_DROP, rd32(OFF_DRAW_DROP).wrapping_add(1));
        return;
    }
    unsafe {
        let base = addr_of_mut!(DRAW_BUF.b) as *mut u8;
        let p = base.add(used);
        *p = kind;
        *p.add(1) = side as u8;
        write_unaligned(p.add(2) as *mut u16, t.len() as u16);
        write_unaligned(p.add(4) as *mut u32, bar);
        write_unaligned(p.add(8) as *mut u32, from);
        write_unaligned(p.add(12) as *mut u32, to);
        write_unaligned(p.add(16) as *mut f64, a);
        write_unaligned(p.add(24) as *mut f64, b);
        core::ptr::copy_nonoverlapping(t.as_ptr(), p.add(DRAW_HEAD), t.len());
    }
    wr32(OFF_DRAW_LEN, (used + DRAW_HEAD + t.len()) as u32);
}

#[track_caller]
fn check_name(name: &str, what: &str) {
    if name.is_empty() || name.len() >= NAME_BYTES {
        panic!("{}-Name: 1 bis 31 Bytes", what);
    }
}

// Wert eines Inputs: der vom Host gesetzte Wert (in [min, max] geklemmt), sonst der Default.
fn input_value(name: &str, def: f64, min: f64, max: f64) -> f64 {
    let n_set = rd32(OFF_N_SET) as usize;
    let n_set = if n_set > MAX_INPUTS { MAX_INPUTS } else { n_set };
    let nb = name.as_bytes();
    for k in 0..n_set {
        let e = abi_slice(OFF_SET_NAMES + k * NAME_BYTES, NAME_BYTES);
        if &e[..nb.len()] == nb && e[nb.len()] == 0 {
            let v = rdf(OFF_SET_VALS + k * 8);
            return if v < min {
                min
            } else if v > max {
                max
            } else {
                v
            };
        }
    }
    def
}

#[track_caller]
fn parse_tf(tf: &str) -> i64 {
    let b = tf.as_bytes();
    let mut i = 0;
    while i < b.len() && b[i].is_ascii_digit() {
        i += 1;
    }
    let unit: i64 = match &tf[i..] {
        "s" => 1_000_000,
        "m" => 60_000_000,
        "h" => 3_600_000_000,
        "d" => 86_400_000_000,
        _ => panic!("Timeframe: Zahl und Einheit s, m, h oder d, z. B. \"4h\""),
    };
    let mut n: i64 = 0;
    for &d in &b[..i] {
        n = match n.checked_mul(10).and_then(|v| v.checked_add((d - b'0') as i64)) {
            Some(v) => v,
            None => panic!("Timeframe: Zahl > 0 vor der Einheit, z. B. \"4h\""),
        };
    }
    match n.checked_mul(unit) {
        Some(v) if n > 0 => v,
        _ => panic!("Timeframe: Zahl > 0 vor der Einheit, z. B. \"4h\""),
    }
}

#[doc(hidden)]
pub fn __abi() -> u32 {
    abi() as usize as u32
}

#[doc(hidden)]
pub fn __init<S: Strategy>() {
    install_hook();
    wr32(OFF_N_INPUTS, 0);
    wr32(OFF_N_REQS, 0);
    wr32(OFF_N_INTENTS, 0);
    unsafe {
        wr32(OFF_LOG, addr_of_mut!(LOG_BUF.b) as *mut u8 as usize as u32);
    }
    wr32(OFF_LOG_LEN, 0);
    wr32(OFF_LOG_DROP, 0);
    wr32(OFF_N_PLOTS, 0);
    unsafe {
        wr32(OFF_DRAW, addr_of_mut!(DRAW_BUF.b) as *mut u8 as usize as u32);
    }
    wr32(OFF_DRAW_LEN, 0);
    wr32(OFF_DRAW_DROP, 0);
    let mut c = Ctx { slots: 0, hist: 64, tf: 0 };
    let s = S::init(&mut c);
    // Capped before rounding up: a huge history must not overflow to a ring of 0 frames.
    let ring_len = c.hist.min(MAX_RING).next_power_of_two();
    let frame_len = F_IND + c.slots as usize;
    let mut ring = vec![f64::NAN; ring_len * frame_len];
    let p = ring.as_mut_ptr();
    core::mem::forget(ring);
    unsafe {
        STRAT = Box::into_raw(Box::new(s)) as *mut u8;
        RING = p;
        FRAME_LEN = frame_len;
        RING_LEN = ring_len;
    }
    wr32(OFF_FRAME_LEN, frame_len as u32);
    wr32(OFF_RING_LEN, ring_len as u32);
    wr32(OFF_RING, p as usize as u32);
}

// Inline so that the bar loop is compiled where the strategy is: its `on_bar` can then be
// inlined into the loop, without a call and its frame per bar.
#[doc(hidden)]
#[inline]
pub fn __run<S: Strategy>() {
    let s = unsafe {
        if STRAT.is_null() {
            panic!("kzx_init wurde nicht aufgerufen");
        }
        &mut *(STRAT as *mut S)
    };
    let mut t: i64 = 0;
    while unsafe { kzx_next() } != 0 {
        wr32(OFF_N_INTENTS, 0);
        let mut o = Orders { bar: t as u32 };
        s.on_bar(&Bar { t, now: t }, &mut o);
        t += 1;
    }
}

/// Eine Strategie: `init` fordert Inputs und Indikatoren an, `on_bar` entscheidet je
/// abgeschlossener Bar über Orders, Plots, Zeichnungen und Log.
pub trait Strategy: Sized + 'static {
    /// Einmal beim Start: Inputs, Plots und Indikatoren anfordern, Zustand zurückgeben.
    fn init(c: &mut Ctx) -> Self;
    /// Für jede abgeschlossene Bar: `b` ist die Bar, `o` der Postausgang dieser Bar.
    fn on_bar(&mut self, b: &Bar, o: &mut Orders);
}

/// Zahlen, die als Parameter eines Indikators gehen (ganze Zahlen und Kommazahlen).
pub trait Num: Copy {
    /// Der Wert als f64.
    fn to_f64(self) -> f64;
}

macro_rules! num_impl {
    ($($t:ty),*) => { $(impl Num for $t { fn to_f64(self) -> f64 { self as f64 } })* };
}
num_impl!(i8, i16, i32, i64, isize, u8, u16, u32, u64, usize, f32, f64);

/// Handle einer Indikator-Ausgabe (Slot-Nummer); Wert je Bar mit `b.get(ind)`, auch als Quelle
/// eines weiteren Indikators verwendbar: `c.sma(rsi, 5)`.
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
pub struct Ind(u16);

/// Quelle eines Indikators: ein Preis der Bar oder die Ausgabe eines früheren Indikators.
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
pub enum Src {
    Open,
    High,
    Low,
    Close,
    Volume,
    /// (H+L)/2
    Hl2,
    /// (H+L+C)/3
    Hlc3,
    /// (O+H+L+C)/4
    Ohlc4,
    /// (H+L+2C)/4
    Hlcc4,
    /// Ausgabe eines früheren Indikators
    Of(Ind),
}

/// Die Preisquellen ohne Pfad: `Close` statt `Src::Close`.
pub use self::Src::{Close, High, Hl2, Hlc3, Hlcc4, Low, Ohlc4, Open, Volume};

impl From<Ind> for Src {
    fn from(i: Ind) -> Src {
        Src::Of(i)
    }
}

impl Src {
    fn code(self) -> u32 {
        match self {
            Src::Open => SRC_OPEN,
            Src::High => SRC_HIGH,
            Src::Low => SRC_LOW,
            Src::Close => SRC_CLOSE,
            Src::Volume => SRC_VOLUME,
            Src::Hl2 => SRC_HL2,
            Src::Hlc3 => SRC_HLC3,
            Src::Ohlc4 => SRC_OHLC4,
            Src::Hlcc4 => SRC_HLCC4,
            Src::Of(i) => SRC_IND + i.0 as u32,
        }
    }
}

/// Typ eines gleitenden Durchschnitts.
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
pub enum MaType {
    Sma = 0,
    Ema = 1,
    Wma = 2,
    Dema = 3,
    Tema = 4,
    Trima = 5,
    Kama = 6,
    T3 = 8,
}

/// Zigzag-Schwelle: in Prozent oder als Vielfaches von ATR(14).
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
pub enum Zz { Pct = 0, Atr = 1 }

/// Wann eine Fair Value Gap als gefüllt gilt: Docht, Schlusskurs oder Mitte (CE).
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
pub enum Fill { Wick = 0, Close = 1, Ce = 2 }

/// Strukturbruch per Schlusskurs oder per Docht jenseits des Levels.
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
pub enum Break { Close = 0, Wick = 1 }

/// Killzones in New Yorker Zeit.
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
pub enum Kz {
    /// 20:00–00:00
    Asia,
    /// 02:00–05:00
    London,
    /// 07:00–10:00
    NyAm,
    /// 13:30–16:00
    NyPm,
}

/// Handle eines Plots (Linie im Chart), gesetzt je Bar mit `o.plot(p, wert)`.
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
pub struct Plot(u8);

/// Deklarationskontext von `init`: Inputs, Plots, Historie und Indikatoren.
pub struct Ctx {
    slots: u16,
    hist: usize,
    tf: i64,
}

impl Ctx {
    #[track_caller]
    fn input(&mut self, name: &str, kind: u32, def: f64, min: f64, max: f64) -> f64 {
        let n = rd32(OFF_N_INPUTS) as usize;
        if n >= MAX_INPUTS {
            panic!("zu viele Inputs");
        }
        if name.is_empty() || name.len() >= NAME_BYTES {
            panic!("Input-Name: 1 bis 31 Bytes");
        }
        let nb = name.as_bytes();
        for k in 0..n {
            let e = abi_slice(OFF_INPUTS + k * INPUT_BYTES, NAME_BYTES);
            if &e[..nb.len()] == nb && e[nb.len()] == 0 {
                panic!("Input-Name doppelt");
            }
        }
        if !(min <= def && def <= max) {
            panic!("Input: Default muss zwischen Min und Max liegen");
        }
        let off = OFF_INPUTS + n * INPUT_BYTES;
        wr_bytes(off, &[0u8; INPUT_BYTES]);
        wr_bytes(off, nb);
        wr32(off + 32, kind);
        wrf(off + 40, def);
        wrf(off + 48, min);
        wrf(off + 56, max);
        wr32(OFF_N_INPUTS, (n + 1) as u32);
        input_value(name, def, min, max)
    }

    #[track_caller]
    fn plot_decl(&mut self, name: &str, pane: u32) -> Plot {
        let n = rd32(OFF_N_PLOTS) as usize;
        if n >= MAX_PLOTS {
            panic!("zu viele Plots (max. 16)");
        }
        check_name(name, "Plot");
        let off = OFF_PLOTS + n * PLOT_BYTES;
        wr_bytes(off, &[0u8; PLOT_BYTES]);
        wr_bytes(off, name.as_bytes());
        wr32(off + 32, pane);
        wr32(OFF_N_PLOTS, (n + 1) as u32);
        Plot(n as u8)
    }

    #[track_caller]
    fn rq(&mut self, kind: u32, outputs: u16, src: Src, p: [f64; 4]) -> u16 {
        let n = rd32(OFF_N_REQS) as usize;
        if n >= MAX_REQS || self.slots as usize + outputs as usize > MAX_SLOTS {
            panic!("zu viele Indikatoren");
        }
        let off = OFF_REQS + n * REQ_BYTES;
        wr32(off, kind);
        wr32(off + 4, src.code());
        for (k, v) in p.iter().enumerate() {
            wrf(off + 8 + 8 * k, *v);
        }
        wr64(off + 40, self.tf);
        wr32(OFF_N_REQS, (n + 1) as u32);
        let first = self.slots;
        self.slots += outputs;
        first
    }

    #[track_caller]
    fn r1(&mut self, kind: u32, src: Src, p: [f64; 4]) -> Ind {
        Ind(self.rq(kind, 1, src, p))
    }

    #[track_caller]
    fn r2(&mut self, kind: u32, src: Src, p: [f64; 4]) -> (Ind, Ind) {
        let s = self.rq(kind, 2, src, p);
        (Ind(s), Ind(s + 1))
    }

    #[track_caller]
    fn r3(&mut self, kind: u32, src: Src, p: [f64; 4]) -> (Ind, Ind, Ind) {
        let s = self.rq(kind, 3, src, p);
        (Ind(s), Ind(s + 1), Ind(s + 2))
    }

    #[track_caller]
    fn r4(&mut self, kind: u32, src: Src, p: [f64; 4]) -> (Ind, Ind, Ind, Ind) {
        let s = self.rq(kind, 4, src, p);
        (Ind(s), Ind(s + 1), Ind(s + 2), Ind(s + 3))
    }

    /// Ganzzahliger Input (Name, Default, Min, Max); liefert den gesetzten Wert oder den Default.
    #[track_caller]
    pub fn int(&mut self, name: &str, default: i64, min: i64, max: i64) -> i64 { self.input(name, IN_INT, default as f64, min as f64, max as f64) as i64 }
    /// Kommazahl-Input (Name, Default, Min, Max).
    #[track_caller]
    pub fn float(&mut self, name: &str, default: f64, min: f64, max: f64) -> f64 { self.input(name, IN_FLOAT, default, min, max) }
    /// Ja/Nein-Input (Name, Default).
    #[track_caller]
    pub fn bool(&mut self, name: &str, default: bool) -> bool { self.input(name, IN_BOOL, if default { 1.0 } else { 0.0 }, 0.0, 1.0) != 0.0 }
    /// Linie im Preis-Chart.
    #[track_caller]
    pub fn plot(&mut self, name: &str) -> Plot { self.plot_decl(name, 0) }
    /// Linie in einem eigenen Bereich unter dem Preis.
    #[track_caller]
    pub fn plot_pane(&mut self, name: &str) -> Plot { self.plot_decl(name, 1) }
    /// Mindestens `bars` Bars zurückblicken können (Standard 64).
    #[track_caller]
    pub fn history(&mut self, bars: usize) { self.hist = self.hist.max(bars.saturating_add(1)); }
    /// Alle Anfragen in `f` laufen auf Kerzen des Timeframes `tf` ("15m", "4h", "1d"), ohne Vorgriff.
    #[track_caller]
    pub fn htf<R>(&mut self, tf: &str, f: impl FnOnce(&mut Ctx) -> R) -> R { let old = self.tf; self.tf = parse_tf(tf); let r = f(self); self.tf = old; r }
    /// Rohe Anfrage: Art (1–55, 100–119), Zahl der Ausgaben, Quelle, vier Parameter.
    #[track_caller]
    pub fn request(&mut self, kind: u32, outputs: u16, src: impl Into<Src>, p: [f64; 4]) -> Ind { Ind(self.rq(kind, outputs, src.into(), p)) }

    /// Gleitender Durchschnitt vom Typ `t`.
    #[track_caller]
    pub fn ma(&mut self, src: impl Into<Src>, n: impl Num, t: MaType) -> Ind { if t == MaType::T3 { self.t3(src, n, 0.7) } else { self.r1(t as u32 + 1, src.into(), [n.to_f64(), 0.0, 0.0, 0.0]) } }
    /// Einfacher gleitender Durchschnitt.
    #[track_caller]
    pub fn sma(&mut self, src: impl Into<Src>, n: impl Num) -> Ind { self.r1(1, src.into(), [n.to_f64(), 0.0, 0.0, 0.0]) }
    /// Exponentieller gleitender Durchschnitt.
    #[track_caller]
    pub fn ema(&mut self, src: impl Into<Src>, n: impl Num) -> Ind { self.r1(2, src.into(), [n.to_f64(), 0.0, 0.0, 0.0]) }
    /// Gewichteter gleitender Durchschnitt.
    #[track_caller]
    pub fn wma(&mut self, src: impl Into<Src>, n: impl Num) -> Ind { self.r1(3, src.into(), [n.to_f64(), 0.0, 0.0, 0.0]) }
    /// Doppelter EMA.
    #[track_caller]
    pub fn dema(&mut self, src: impl Into<Src>, n: impl Num) -> Ind { self.r1(4, src.into(), [n.to_f64(), 0.0, 0.0, 0.0]) }
    /// Dreifacher EMA.
    #[track_caller]
    pub fn tema(&mut self, src: impl Into<Src>, n: impl Num) -> Ind { self.r1(5, src.into(), [n.to_f64(), 0.0, 0.0, 0.0]) }
    /// Dreieckiger gleitender Durchschnitt.
    #[track_caller]
    pub fn trima(&mut self, src: impl Into<Src>, n: impl Num) -> Ind { self.r1(6, src.into(), [n.to_f64(), 0.0, 0.0, 0.0]) }
    /// Kaufmans adaptiver gleitender Durchschnitt.
    #[track_caller]
    pub fn kama(&mut self, src: impl Into<Src>, n: impl Num) -> Ind { self.r1(7, src.into(), [n.to_f64(), 0.0, 0.0, 0.0]) }
    /// Tillsons T3 mit Volumenfaktor.
    #[track_caller]
    pub fn t3(&mut self, src: impl Into<Src>, n: impl Num, vfactor: impl Num) -> Ind { self.r1(8, src.into(), [n.to_f64(), vfactor.to_f64(), 0.0, 0.0]) }
    /// Bollinger-Bänder: (oben, Mitte, unten).
    #[track_caller]
    pub fn bbands(&mut self, src: impl Into<Src>, n: impl Num, dev_up: impl Num, dev_dn: impl Num, t: MaType) -> (Ind, Ind, Ind) { self.r3(9, src.into(), [n.to_f64(), dev_up.to_f64(), dev_dn.to_f64(), t as u32 as f64]) }
    /// Mittelpunkt der Quelle über n Bars.
    #[track_caller]
    pub fn midpoint(&mut self, src: impl Into<Src>, n: impl Num) -> Ind { self.r1(10, src.into(), [n.to_f64(), 0.0, 0.0, 0.0]) }
    /// Mittelpunkt von Hoch und Tief über n Bars.
    #[track_caller]
    pub fn midprice(&mut self, n: impl Num) -> Ind { self.r1(11, Close, [n.to_f64(), 0.0, 0.0, 0.0]) }
    /// Parabolic SAR.
    #[track_caller]
    pub fn sar(&mut self, accel: impl Num, max: impl Num) -> Ind { self.r1(12, Close, [accel.to_f64(), max.to_f64(), 0.0, 0.0]) }
    /// Relative Strength Index.
    #[track_caller]
    pub fn rsi(&mut self, src: impl Into<Src>, n: impl Num) -> Ind { self.r1(13, src.into(), [n.to_f64(), 0.0, 0.0, 0.0]) }
    /// MACD: (MACD, Signal, Histogramm).
    #[track_caller]
    pub fn macd(&mut self, src: impl Into<Src>, fast: impl Num, slow: impl Num, signal: impl Num) -> (Ind, Ind, Ind) { self.r3(14, src.into(), [fast.to_f64(), slow.to_f64(), signal.to_f64(), 0.0]) }
    /// Stochastik: (slow %K, slow %D).
    #[track_caller]
    pub fn stoch(&mut self, fastk: impl Num, slowk: impl Num, slowd: impl Num, t: MaType) -> (Ind, Ind) { self.r2(15, Close, [fastk.to_f64(), slowk.to_f64(), slowd.to_f64(), t as u32 as f64]) }
    /// Schnelle Stochastik: (fast %K, fast %D).
    #[track_caller]
    pub fn stochf(&mut self, fastk: impl Num, fastd: impl Num, t: MaType) -> (Ind, Ind) { self.r2(16, Close, [fastk.to_f64(), fastd.to_f64(), t as u32 as f64, 0.0]) }
    /// Stochastik des RSI: (fast %K, fast %D).
    #[track_caller]
    pub fn stochrsi(&mut self, src: impl Into<Src>, n: impl Num, fastk: impl Num, fastd: impl Num, t: MaType) -> (Ind, Ind) { self.r2(17, src.into(), [n.to_f64(), fastk.to_f64(), fastd.to_f64(), t as u32 as f64]) }
    /// Average Directional Index.
    #[track_caller]
    pub fn adx(&mut self, n: impl Num) -> Ind { self.r1(18, Close, [n.to_f64(), 0.0, 0.0, 0.0]) }
    /// ADX-Rating.
    #[track_caller]
    pub fn adxr(&mut self, n: impl Num) -> Ind { self.r1(19, Close, [n.to_f64(), 0.0, 0.0, 0.0]) }
    /// Directional Movement Index.
    #[track_caller]
    pub fn dx(&mut self, n: impl Num) -> Ind { self.r1(20, Close, [n.to_f64(), 0.0, 0.0, 0.0]) }
    /// +DI.
    #[track_caller]
    pub fn plus_di(&mut self, n: impl Num) -> Ind { self.r1(21, Close, [n.to_f64(), 0.0, 0.0, 0.0]) }
    /// −DI.
    #[track_caller]
    pub fn minus_di(&mut self, n: impl Num) -> Ind { self.r1(22, Close, [n.to_f64(), 0.0, 0.0, 0.0]) }
    /// +DM.
    #[track_caller]
    pub fn plus_dm(&mut self, n: impl Num) -> Ind { self.r1(23, Close, [n.to_f64(), 0.0, 0.0, 0.0]) }
    /// −DM.
    #[track_caller]
    pub fn minus_dm(&mut self, n: impl Num) -> Ind { self.r1(24, Close, [n.to_f64(), 0.0, 0.0, 0.0]) }
    /// Commodity Channel Index.
    #[track_caller]
    pub fn cci(&mut self, n: impl Num) -> Ind { self.r1(25, Close, [n.to_f64(), 0.0, 0.0, 0.0]) }
    /// Money Flow Index.
    #[track_caller]
    pub fn mfi(&mut self, n: impl Num) -> Ind { self.r1(26, Close, [n.to_f64(), 0.0, 0.0, 0.0]) }
    /// Momentum.
    #[track_caller]
    pub fn mom(&mut self, src: impl Into<Src>, n: impl Num) -> Ind { self.r1(27, src.into(), [n.to_f64(), 0.0, 0.0, 0.0]) }
    /// Rate of Change in Prozent.
    #[track_caller]
    pub fn roc(&mut self, src: impl Into<Src>, n: impl Num) -> Ind { self.r1(28, src.into(), [n.to_f64(), 0.0, 0.0, 0.0]) }
    /// Rate of Change als Anteil.
    #[track_caller]
    pub fn rocp(&mut self, src: impl Into<Src>, n: impl Num) -> Ind { self.r1(29, src.into(), [n.to_f64(), 0.0, 0.0, 0.0]) }
    /// Rate of Change als Verhältnis.
    #[track_caller]
    pub fn rocr(&mut self, src: impl Into<Src>, n: impl Num) -> Ind { self.r1(30, src.into(), [n.to_f64(), 0.0, 0.0, 0.0]) }
    /// Williams %R.
    #[track_caller]
    pub fn willr(&mut self, n: impl Num) -> Ind { self.r1(31, Close, [n.to_f64(), 0.0, 0.0, 0.0]) }
    /// Absolute Price Oscillator.
    #[track_caller]
    pub fn apo(&mut self, src: impl Into<Src>, fast: impl Num, slow: impl Num, t: MaType) -> Ind { self.r1(32, src.into(), [fast.to_f64(), slow.to_f64(), t as u32 as f64, 0.0]) }
    /// Percentage Price Oscillator.
    #[track_caller]
    pub fn ppo(&mut self, src: impl Into<Src>, fast: impl Num, slow: impl Num, t: MaType) -> Ind { self.r1(33, src.into(), [fast.to_f64(), slow.to_f64(), t as u32 as f64, 0.0]) }
    /// Chande Momentum Oscillator.
    #[track_caller]
    pub fn cmo(&mut self, src: impl Into<Src>, n: impl Num) -> Ind { self.r1(34, src.into(), [n.to_f64(), 0.0, 0.0, 0.0]) }
    /// Aroon: (down, up).
    #[track_caller]
    pub fn aroon(&mut self, n: impl Num) -> (Ind, Ind) { self.r2(35, Close, [n.to_f64(), 0.0, 0.0, 0.0]) }
    /// Aroon-Oszillator.
    #[track_caller]
    pub fn aroonosc(&mut self, n: impl Num) -> Ind { self.r1(36, Close, [n.to_f64(), 0.0, 0.0, 0.0]) }
    /// Balance of Power.
    #[track_caller]
    pub fn bop(&mut self) -> Ind { self.r1(37, Close, [0.0, 0.0, 0.0, 0.0]) }
    /// TRIX.
    #[track_caller]
    pub fn trix(&mut self, src: impl Into<Src>, n: impl Num) -> Ind { self.r1(38, src.into(), [n.to_f64(), 0.0, 0.0, 0.0]) }
    /// Ultimate Oscillator.
    #[track_caller]
    pub fn ultosc(&mut self, p1: impl Num, p2: impl Num, p3: impl Num) -> Ind { self.r1(39, Close, [p1.to_f64(), p2.to_f64(), p3.to_f64(), 0.0]) }
    /// On Balance Volume.
    #[track_caller]
    pub fn obv(&mut self, src: impl Into<Src>) -> Ind { self.r1(40, src.into(), [0.0, 0.0, 0.0, 0.0]) }
    /// Accumulation/Distribution.
    #[track_caller]
    pub fn ad(&mut self) -> Ind { self.r1(41, Close, [0.0, 0.0, 0.0, 0.0]) }
    /// Chaikin A/D-Oszillator.
    #[track_caller]
    pub fn adosc(&mut self, fast: impl Num, slow: impl Num) -> Ind { self.r1(42, Close, [fast.to_f64(), slow.to_f64(), 0.0, 0.0]) }
    /// Average True Range.
    #[track_caller]
    pub fn atr(&mut self, n: impl Num) -> Ind { self.r1(43, Close, [n.to_f64(), 0.0, 0.0, 0.0]) }
    /// Normalisierte ATR in Prozent.
    #[track_caller]
    pub fn natr(&mut self, n: impl Num) -> Ind { self.r1(44, Close, [n.to_f64(), 0.0, 0.0, 0.0]) }
    /// True Range.
    #[track_caller]
    pub fn trange(&mut self) -> Ind { self.r1(45, Close, [0.0, 0.0, 0.0, 0.0]) }
    /// Standardabweichung mal `dev`.
    #[track_caller]
    pub fn stddev(&mut self, src: impl Into<Src>, n: impl Num, dev: impl Num) -> Ind { self.r1(46, src.into(), [n.to_f64(), dev.to_f64(), 0.0, 0.0]) }
    /// Varianz.
    #[track_caller]
    pub fn var(&mut self, src: impl Into<Src>, n: impl Num) -> Ind { self.r1(47, src.into(), [n.to_f64(), 0.0, 0.0, 0.0]) }
    /// Lineare Regression (Endwert).
    #[track_caller]
    pub fn linreg(&mut self, src: impl Into<Src>, n: impl Num) -> Ind { self.r1(48, src.into(), [n.to_f64(), 0.0, 0.0, 0.0]) }
    /// Steigung der linearen Regression.
    #[track_caller]
    pub fn linreg_slope(&mut self, src: impl Into<Src>, n: impl Num) -> Ind { self.r1(49, src.into(), [n.to_f64(), 0.0, 0.0, 0.0]) }
    /// Winkel der linearen Regression in Grad.
    #[track_caller]
    pub fn linreg_angle(&mut self, src: impl Into<Src>, n: impl Num) -> Ind { self.r1(50, src.into(), [n.to_f64(), 0.0, 0.0, 0.0]) }
    /// Achsenabschnitt der linearen Regression.
    #[track_caller]
    pub fn linreg_intercept(&mut self, src: impl Into<Src>, n: impl Num) -> Ind { self.r1(51, src.into(), [n.to_f64(), 0.0, 0.0, 0.0]) }
    /// Time Series Forecast.
    #[track_caller]
    pub fn tsf(&mut self, src: impl Into<Src>, n: impl Num) -> Ind { self.r1(52, src.into(), [n.to_f64(), 0.0, 0.0, 0.0]) }
    /// Höchster Wert über n Bars.
    #[track_caller]
    pub fn max(&mut self, src: impl Into<Src>, n: impl Num) -> Ind { self.r1(53, src.into(), [n.to_f64(), 0.0, 0.0, 0.0]) }
    /// Tiefster Wert über n Bars.
    #[track_caller]
    pub fn min(&mut self, src: impl Into<Src>, n: impl Num) -> Ind { self.r1(54, src.into(), [n.to_f64(), 0.0, 0.0, 0.0]) }
    /// Summe über n Bars.
    #[track_caller]
    pub fn sum(&mut self, src: impl Into<Src>, n: impl Num) -> Ind { self.r1(55, src.into(), [n.to_f64(), 0.0, 0.0, 0.0]) }

    /// Letztes bestätigtes Swing-Hoch: (Preis, Alter).
    #[track_caller]
    pub fn swing_high(&mut self, left: impl Num, right: impl Num) -> (Ind, Ind) { self.r2(100, Close, [left.to_f64(), right.to_f64(), 0.0, 0.0]) }
    /// Letztes bestätigtes Swing-Tief: (Preis, Alter).
    #[track_caller]
    pub fn swing_low(&mut self, left: impl Num, right: impl Num) -> (Ind, Ind) { self.r2(101, Close, [left.to_f64(), right.to_f64(), 0.0, 0.0]) }
    /// Zigzag: (letzter Pivot, Richtung +1/−1, Alter des Pivots, vorheriger Pivot).
    #[track_caller]
    pub fn zigzag(&mut self, thr: impl Num, mode: Zz) -> (Ind, Ind, Ind, Ind) { self.r4(102, Close, [thr.to_f64(), mode as u32 as f64, 0.0, 0.0]) }
    /// Bullische Fair Value Gap: (oben, unten, Alter, Zustand 0 offen, 1 Mitte, 2 gefüllt, 3 invertiert).
    #[track_caller]
    pub fn fvg_bull(&mut self, min_atr: impl Num, fill: Fill) -> (Ind, Ind, Ind, Ind) { self.r4(103, Close, [min_atr.to_f64(), fill as u32 as f64, 0.0, 0.0]) }
    /// Bärische Fair Value Gap, gespiegelt wie `fvg_bull`.
    #[track_caller]
    pub fn fvg_bear(&mut self, min_atr: impl Num, fill: Fill) -> (Ind, Ind, Ind, Ind) { self.r4(104, Close, [min_atr.to_f64(), fill as u32 as f64, 0.0, 0.0]) }
    /// Marktstruktur: (Trend +1/−1/0, gebrochenes Level, Alter des Bruchs, Ereignis 1 BOS, 2 CHoCH).
    #[track_caller]
    pub fn structure(&mut self, left: impl Num, right: impl Num, brk: Break) -> (Ind, Ind, Ind, Ind) { self.r4(105, Close, [left.to_f64(), right.to_f64(), brk as u32 as f64, 0.0]) }
    /// Bullischer Order Block: (oben, unten, Alter, Zustand 0 aktiv, 1 mitigiert, 2 Breaker).
    #[track_caller]
    pub fn order_block_bull(&mut self, left: impl Num, right: impl Num, brk: Break) -> (Ind, Ind, Ind, Ind) { self.r4(106, Close, [left.to_f64(), right.to_f64(), brk as u32 as f64, 0.0]) }
    /// Bärischer Order Block, gespiegelt.
    #[track_caller]
    pub fn order_block_bear(&mut self, left: impl Num, right: impl Num, brk: Break) -> (Ind, Ind, Ind, Ind) { self.r4(107, Close, [left.to_f64(), right.to_f64(), brk as u32 as f64, 0.0]) }
    /// Liquidität über Hochs: (Level, Alter, Bars seit dem letzten Sweep, gesweptes Level).
    #[track_caller]
    pub fn liquidity_high(&mut self, left: impl Num, right: impl Num, tol_atr: impl Num) -> (Ind, Ind, Ind, Ind) { self.r4(108, Close, [left.to_f64(), right.to_f64(), tol_atr.to_f64(), 0.0]) }
    /// Liquidität unter Tiefs, gespiegelt.
    #[track_caller]
    pub fn liquidity_low(&mut self, left: impl Num, right: impl Num, tol_atr: impl Num) -> (Ind, Ind, Ind, Ind) { self.r4(109, Close, [left.to_f64(), right.to_f64(), tol_atr.to_f64(), 0.0]) }
    /// Dealing Range: (Hoch, Tief, Lage des Schlusskurses 0 bis 1).
    #[track_caller]
    pub fn dealing_range(&mut self, left: impl Num, right: impl Num) -> (Ind, Ind, Ind) { self.r3(110, Close, [left.to_f64(), right.to_f64(), 0.0, 0.0]) }
    /// Vortag: (Hoch, Tief, Eröffnung, Schluss).
    #[track_caller]
    pub fn prev_day(&mut self) -> (Ind, Ind, Ind, Ind) { self.r4(111, Close, [0.0, 0.0, 0.0, 0.0]) }
    /// Vorwoche: (Hoch, Tief).
    #[track_caller]
    pub fn prev_week(&mut self) -> (Ind, Ind) { self.r2(112, Close, [0.0, 0.0, 0.0, 0.0]) }
    /// Sitzung von `from` bis `to` (HHMM New York, Ende exklusiv): (aktiv, Eröffnung, Hoch, Tief).
    #[track_caller]
    pub fn session(&mut self, from: impl Num, to: impl Num) -> (Ind, Ind, Ind, Ind) { self.r4(113, Close, [from.to_f64(), to.to_f64(), 0.0, 0.0]) }
    /// Killzone als Sitzung: (aktiv, Eröffnung, Hoch, Tief).
    #[track_caller]
    pub fn killzone(&mut self, kz: Kz) -> (Ind, Ind, Ind, Ind) { let (a, b) = match kz { Kz::Asia => (2000, 0), Kz::London => (200, 500), Kz::NyAm => (700, 1000), Kz::NyPm => (1330, 1600) }; self.session(a, b) }
    /// Unterstützungs- und Widerstandszonen: (Support, Widerstand, Berührungen Support, Berührungen Widerstand).
    #[track_caller]
    pub fn sr_zone(&mut self, left: impl Num, right: impl Num, tol_atr: impl Num, min_touches: impl Num) -> (Ind, Ind, Ind, Ind) { self.r4(114, Close, [left.to_f64(), right.to_f64(), tol_atr.to_f64(), min_touches.to_f64()]) }
    /// Aufwärts-Trendlinie: (Wert, Steigung je Bar, Alter, Zustand 0 intakt, 1 gebrochen).
    #[track_caller]
    pub fn trendline_up(&mut self, left: impl Num, right: impl Num, tol_atr: impl Num) -> (Ind, Ind, Ind, Ind) { self.r4(115, Close, [left.to_f64(), right.to_f64(), tol_atr.to_f64(), 0.0]) }
    /// Abwärts-Trendlinie, gespiegelt.
    #[track_caller]
    pub fn trendline_down(&mut self, left: impl Num, right: impl Num, tol_atr: impl Num) -> (Ind, Ind, Ind, Ind) { self.r4(116, Close, [left.to_f64(), right.to_f64(), tol_atr.to_f64(), 0.0]) }
    /// Chart-Muster: (obere Linie, untere Linie, Typ 1–7, Ausbruch 0/+1/−1).
    #[track_caller]
    pub fn pattern(&mut self, left: impl Num, right: impl Num, tol_atr: impl Num) -> (Ind, Ind, Ind, Ind) { self.r4(117, Close, [left.to_f64(), right.to_f64(), tol_atr.to_f64(), 0.0]) }
    /// Elliott-Zählung: (Richtung, laufende Welle 3–6, Ursprung, Alter seit dem Ursprung).
    #[track_caller]
    pub fn elliott(&mut self, thr: impl Num, mode: Zz) -> (Ind, Ind, Ind, Ind) { self.r4(118, Close, [thr.to_f64(), mode as u32 as f64, 0.0, 0.0]) }
    /// Wyckoff: (Phase 0–3, Range-Hoch, Range-Tief, Ereignis).
    #[track_caller]
    pub fn wyckoff(&mut self, n: impl Num, max_width_atr: impl Num) -> (Ind, Ind, Ind, Ind) { self.r4(119, Close, [n.to_f64(), max_width_atr.to_f64(), 0.0, 0.0]) }
}

/// Eine abgeschlossene Bar oder ein Blick zurück in die Historie; außerhalb der Historie ist alles NaN.
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
pub struct Bar {
    t: i64,
    now: i64,
}

impl Bar {
    fn f(&self, slot: usize) -> f64 {
        ring_get(self.t, self.now, slot)
    }

    /// Index der Bar, gezählt ab 0 am Anfang der Daten.
    pub fn index(&self) -> i64 { self.t }
    /// Eröffnungszeit in µs seit 1970 UTC.
    pub fn time(&self) -> i64 { self.f(F_TS).to_bits() as i64 }
    /// Eröffnungskurs.
    pub fn open(&self) -> f64 { self.f(F_O) }
    /// Hoch.
    pub fn high(&self) -> f64 { self.f(F_H) }
    /// Tief.
    pub fn low(&self) -> f64 { self.f(F_L) }
    /// Schlusskurs.
    pub fn close(&self) -> f64 { self.f(F_C) }
    /// Volumen.
    pub fn volume(&self) -> f64 { self.f(F_V) }
    /// Position nach der Bar: + long, − short, 0 flat.
    pub fn position(&self) -> f64 { self.f(F_POS) }
    /// Long positioniert.
    pub fn is_long(&self) -> bool { self.position() > 0.0 }
    /// Short positioniert.
    pub fn is_short(&self) -> bool { self.position() < 0.0 }
    /// Ohne Position.
    pub fn is_flat(&self) -> bool { self.position() == 0.0 }
    /// Durchschnittlicher Einstiegspreis (NaN ohne Position).
    pub fn avg_price(&self) -> f64 { self.f(F_AVG) }
    /// Equity nach der Bar.
    pub fn equity(&self) -> f64 { self.f(F_EQ) }
    /// Handelstag (Tage seit 1970-01-01).
    pub fn day(&self) -> i64 { self.f(F_DAY) as i64 }
    /// Erste Bar eines neuen Handelstags.
    pub fn new_day(&self) -> bool { (self.f(F_FLAGS) as i64 as u32) & FLAG_NEW_DAY != 0 }
    /// Bars seit dem Einstieg, −1 ohne Position.
    pub fn bars_in_trade(&self) -> i64 { let e = self.f(F_ENTRY_BAR); if e.is_nan() { -1 } else { self.t - e as i64 } }
    /// Wert einer Indikator-Ausgabe auf dieser Bar (NaN ohne Wert).
    pub fn get(&self, ind: Ind) -> f64 { self.f(F_IND + ind.0 as usize) }
    /// Die Bar k Bars zurück.
    pub fn ago(&self, k: usize) -> Bar { Bar { t: self.t - k as i64, now: self.now } }
    /// Die vorige Bar.
    pub fn prev(&self) -> Bar { self.ago(1) }
    /// a kreuzt b nach oben.
    pub fn cross_over(&self, a: Ind, b: Ind) -> bool { let p = self.prev(); self.get(a) > self.get(b) && p.get(a) <= p.get(b) }
    /// a kreuzt b nach unten.
    pub fn cross_under(&self, a: Ind, b: Ind) -> bool { let p = self.prev(); self.get(a) < self.get(b) && p.get(a) >= p.get(b) }
    /// a steigt über das Level.
    pub fn cross_above(&self, a: Ind, level: f64) -> bool { self.get(a) > level && self.prev().get(a) <= level }
    /// a fällt unter das Level.
    pub fn cross_below(&self, a: Ind, level: f64) -> bool { self.get(a) < level && self.prev().get(a) >= level }
}

/// Eine Order-Absicht (48 Bytes); die Methoden ändern sie und geben sie zum Verketten zurück.
#[repr(C)]
pub struct Order {
    action: u32,
    otype: u32,
    tif: u32,
    reserved: u32,
    price: f64,
    sl: f64,
    tp: f64,
    until: i64,
}

impl Order {
    const fn fresh(action: u32) -> Order {
        Order { action, otype: O_MARKET, tif: TIF_GTC, reserved: 0, price: f64::NAN, sl: f64::NAN, tp: f64::NAN, until: 0 }
    }

    /// Limit-Order zum Preis.
    pub fn limit(&mut self, price: f64) -> &mut Order { self.otype = O_LIMIT; self.price = price; self }
    /// Stop-Order zum Preis.
    pub fn stop(&mut self, price: f64) -> &mut Order { self.otype = O_STOP; self.price = price; self }
    /// Stop-Loss der Position.
    pub fn sl(&mut self, price: f64) -> &mut Order { self.sl = price; self }
    /// Kursziel der Position.
    pub fn tp(&mut self, price: f64) -> &mut Order { self.tp = price; self }
    /// Gültig bis zum Ende des Handelstags.
    pub fn day(&mut self) -> &mut Order { self.tif = TIF_DAY; self }
    /// Füllen in der nächsten Bar oder verfallen.
    pub fn fok(&mut self) -> &mut Order { self.tif = TIF_FOK; self }
    /// Gültig bis zum Zeitpunkt `ts` (µs UTC).
    pub fn until(&mut self, ts: i64) -> &mut Order { self.tif = TIF_GTD; self.until = ts; self }
    /// Trailing-Stop für diesen Einstieg: Abstand, Aktivierung ab Gewinn in Preiseinheiten (0 = sofort).
    pub fn trail(&mut self, dist: f64, activation: f64) -> &mut Order { let a = push_intent(A_TRAIL); a.price = dist; a.sl = activation; self }
    /// Teilziel für diesen Einstieg: Preis und Prozent der Position.
    pub fn tp_part(&mut self, price: f64, pct: f64) -> &mut Order { let a = push_intent(A_TP_PART); a.price = price; a.sl = pct; self }
}

/// Postausgang der Bar: Orders, Plot-Werte, Zeichnungen und Log (höchstens 16 Orders je Bar).
pub struct Orders {
    bar: u32,
}

impl Orders {
    /// Long einsteigen (dreht eine Short-Position); Market-Order, gültig bis Widerruf.
    pub fn long(&mut self) -> &mut Order { push_intent(A_LONG) }
    /// Short einsteigen (dreht eine Long-Position).
    pub fn short(&mut self) -> &mut Order { push_intent(A_SHORT) }
    /// Long-Position schließen.
    pub fn close_long(&mut self) { push_intent(A_CLOSE_LONG); }
    /// Short-Position schließen.
    pub fn close_short(&mut self) { push_intent(A_CLOSE_SHORT); }
    /// Alles schließen.
    pub fn flat(&mut self) { push_intent(A_FLAT); }
    /// pct Prozent der Position schließen (100 = alles).
    pub fn close_pct(&mut self, pct: f64) { push_intent(A_FLAT).price = pct; }
    /// Alle wartenden Limit- und Stop-Einstiege löschen.
    pub fn cancel(&mut self) { push_intent(A_CANCEL); }
    /// Stop-Loss der offenen Position setzen oder verschieben.
    pub fn stop_loss(&mut self, price: f64) { push_intent(A_SET_STOP).price = price; }
    /// Kursziel der offenen Position setzen oder verschieben.
    pub fn take_profit(&mut self, price: f64) { push_intent(A_SET_TARGET).price = price; }
    /// Trailing-Stop: Abstand, Aktivierung ab Gewinn in Preiseinheiten (0 = sofort).
    pub fn trail(&mut self, dist: f64, activation: f64) { let a = push_intent(A_TRAIL); a.price = dist; a.sl = activation; }
    /// Trailing-Stop aus; der letzte Stop bleibt.
    pub fn trail_off(&mut self) { push_intent(A_TRAIL); }
    /// Teilziel: Preis und Prozent der Position (höchstens 5).
    pub fn take_profit_part(&mut self, price: f64, pct: f64) { let a = push_intent(A_TP_PART); a.price = price; a.sl = pct; }
    /// Wert des Plots p auf dieser Bar.
    pub fn plot(&mut self, p: Plot, v: f64) { if (p.0 as usize) < MAX_PLOTS { wrf(OFF_PLOT_VALS + 8 * p.0 as usize, v); } }
    /// Rechteck von Bar `from` bis `to` zwischen `top` und `bottom`; side +1 grün, −1 rot, 0 grau.
    pub fn zone(&mut self, from: i64, to: i64, top: f64, bottom: f64, side: i32) { append_draw(D_BOX, sign(side), self.bar, clamp_bar(from), clamp_bar(to), top, bottom, ""); }
    /// Linie von (from, p1) nach (to, p2).
    pub fn line(&mut self, from: i64, p1: f64, to: i64, p2: f64, side: i32) { append_draw(D_LINE, sign(side), self.bar, clamp_bar(from), clamp_bar(to), p1, p2, ""); }
    /// Beschriftung über (above) oder unter der aktuellen Bar, bis 64 Bytes.
    pub fn label(&mut self, text: &str, above: bool) { append_draw(if above { D_ABOVE } else { D_BELOW }, 0, self.bar, self.bar, self.bar, f64::NAN, f64::NAN, text); }
    /// Zeile ins Strategie-Log, bis 512 Bytes.
    pub fn log(&mut self, msg: &str) { append_log(self.bar, msg); }
}

/// Am Ende der Strategie-Datei: `export!(Name);` macht die Strategie für das Programm sichtbar.
macro_rules! export {
    ($t:ty) => {
        #[no_mangle]
        pub extern "C" fn kzx_abi() -> u32 {
            $crate::sdk::__abi()
        }
        #[no_mangle]
        pub extern "C" fn kzx_init() {
            $crate::sdk::__init::<$t>()
        }
        #[no_mangle]
        pub extern "C" fn kzx_run() {
            $crate::sdk::__run::<$t>()
        }
    };
}
pub(crate) use export;
