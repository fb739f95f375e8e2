// A guest built by rustc for wasm32-unknown-unknown: allocation, sorting, floats, formatting,
// panics and a host import.
#![allow(clippy::missing_safety_doc)]
use std::fmt::Write;

extern "C" {
    fn host_add(a: i32, b: i32) -> i32;
}

#[no_mangle]
pub extern "C" fn fib(n: u32) -> u64 {
    let (mut a, mut b) = (0u64, 1u64);
    for _ in 0..n {
        let t = a.wrapping_add(b);
        a = b;
        b = t;
    }
    a
}

#[no_mangle]
pub extern "C" fn sum_sqrt(n: u32) -> f64 {
    let mut s = 0.0f64;
    for i in 0..n {
        s += (i as f64).sqrt() * 1.5 - (i as f64) / 7.0;
    }
    s
}

#[no_mangle]
pub extern "C" fn primes(n: u32) -> u32 {
    let mut sieve = vec![true; n as usize];
    let mut count = 0;
    for i in 2..n as usize {
        if sieve[i] {
            count += 1;
            let mut j = (i as u64) * (i as u64);
            while j < n as u64 {
                sieve[j as usize] = false;
                j += i as u64;
            }
        }
    }
    count
}

#[no_mangle]
pub extern "C" fn sort_checksum(n: u32) -> u64 {
    let mut v: Vec<u64> = (0..n as u64).map(|i| (i.wrapping_mul(2654435761)) % 1000003).collect();
    v.sort();
    v.iter().enumerate().fold(0u64, |acc, (i, x)| acc.wrapping_mul(31).wrapping_add(*x ^ i as u64))
}

#[no_mangle]
pub extern "C" fn fmt_len(x: f64) -> u32 {
    let mut s = String::new();
    write!(s, "{:.3}|{}|{:e}", x, x as i64, x).unwrap();
    s.len() as u32
}

#[no_mangle]
pub extern "C" fn div(a: i32, b: i32) -> i32 {
    a / b
}

#[no_mangle]
pub extern "C" fn call_host(n: i32) -> i32 {
    let mut s = 0;
    for i in 0..n {
        s = unsafe { host_add(s, i) };
    }
    s
}

fn ack(m: u64, n: u64) -> u64 {
    if m == 0 {
        n + 1
    } else if n == 0 {
        ack(m - 1, 1)
    } else {
        ack(m - 1, ack(m, n - 1))
    }
}

#[no_mangle]
pub extern "C" fn ackermann(m: u32, n: u32) -> u64 {
    ack(m as u64, n as u64)
}

#[no_mangle]
pub extern "C" fn float_bits(x: f64) -> u64 {
    (x.mul_add(1.0, 0.0).min(f64::NAN)).to_bits() ^ (x.max(-0.0)).to_bits()
}

#[inline(never)]
fn depth_of(n: u32) -> u32 {
    let v = unsafe { std::ptr::read_volatile(&n) };
    if v == 0 {
        0
    } else {
        depth_of(v - 1).wrapping_mul(3).wrapping_add(1)
    }
}

#[no_mangle]
pub extern "C" fn depth(n: u32) -> u32 {
    depth_of(n)
}
