;; Loop-carried values: values that rotate (a cycle of moves on every way back), back-edges by
;; br, br_if and br_table, nested loops, ints and floats mixed, a call inside a loop.
(module
  (func $id (param f64) (result f64) (local.get 0))
  ;; (a, b, c) <- (b, c, a + n) while n counts down
  (func (export "rot") (param $n i32) (result i64) (local $a i64) (local $b i64) (local $c i64) (local $t i64)
    (local.set $a (i64.const 1)) (local.set $b (i64.const 2)) (local.set $c (i64.const 3))
    (loop $l
      (local.set $t (local.get $a))
      (local.set $a (local.get $b))
      (local.set $b (local.get $c))
      (local.set $c (i64.add (local.get $t) (i64.extend_i32_u (local.get $n))))
      (local.set $n (i32.sub (local.get $n) (i32.const 1)))
      (br_if $l (local.get $n)))
    (i64.add (i64.mul (local.get $a) (i64.const 1000000))
             (i64.add (i64.mul (local.get $b) (i64.const 1000)) (local.get $c))))
  ;; x and y swap or mix by k mod 3, the way back chosen by br_table
  (func (export "mix") (param $n i32) (result f64) (local $x f64) (local $y f64) (local $k i32) (local $t f64)
    (local.set $x (f64.const 1.5)) (local.set $y (f64.const -2.25))
    (block $done
      (loop $l
        (local.set $k (i32.add (local.get $k) (i32.const 1)))
        (if (i32.eqz (i32.rem_u (local.get $k) (i32.const 3)))
          (then (local.set $t (local.get $x)) (local.set $x (local.get $y)) (local.set $y (local.get $t)))
          (else (local.set $x (f64.add (local.get $x) (f64.mul (local.get $y) (f64.const 0.5))))))
        (br_table $l $l $done
          (select (i32.const 2) (i32.rem_u (local.get $k) (i32.const 2)) (i32.ge_u (local.get $k) (local.get $n))))))
    (f64.sub (local.get $x) (local.get $y)))
  ;; nested loops; the inner one calls a function (the registers are spent)
  (func (export "nest") (param $n i32) (result f64) (local $i i32) (local $j i32) (local $s f64) (local $p f64)
    (local.set $p (f64.const 1))
    (loop $outer
      (local.set $j (i32.const 0))
      (loop $inner
        (local.set $s (f64.add (local.get $s) (call $id (f64.mul (local.get $p) (f64.convert_i32_u (local.get $j))))))
        (local.set $j (i32.add (local.get $j) (i32.const 1)))
        (br_if $inner (i32.lt_u (local.get $j) (local.get $i))))
      (local.set $p (f64.mul (local.get $p) (f64.const 1.25)))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $outer (i32.lt_u (local.get $i) (local.get $n))))
    (local.get $s))
)
(assert_return (invoke "rot" (i32.const 1)) (i64.const 2003002))
(assert_return (invoke "rot" (i32.const 2)) (i64.const 3003003))
(assert_return (invoke "rot" (i32.const 3)) (i64.const 4004004))
(assert_return (invoke "rot" (i32.const 7)) (i64.const 11010013))
(assert_return (invoke "rot" (i32.const 100)) (i64.const 1686654718))
(assert_return (invoke "mix" (i32.const 1)) (f64.const 0x1.5000000000000p+1))
(assert_return (invoke "mix" (i32.const 2)) (f64.const 0x1.8000000000000p+0))
(assert_return (invoke "mix" (i32.const 5)) (f64.const -0x1.2000000000000p+1))
(assert_return (invoke "mix" (i32.const 50)) (f64.const -0x1.4670000000000p+10))
(assert_return (invoke "mix" (i32.const 1000)) (f64.const -0x1.06a04c24a9d98p+228))
(assert_return (invoke "nest" (i32.const 1)) (f64.const 0x0.0p+0))
(assert_return (invoke "nest" (i32.const 2)) (f64.const 0x0.0p+0))
(assert_return (invoke "nest" (i32.const 9)) (f64.const 0x1.78d6500000000p+8))
(assert_return (invoke "nest" (i32.const 40)) (f64.const 0x1.15cd04816ac7bp+24))
