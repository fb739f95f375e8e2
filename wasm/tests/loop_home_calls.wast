;; Locals that live in one register for a whole loop which calls a small compiled function
;; directly: its four first parameters go over in the registers some of the homes live in, the
;; callee spends every register but the two a call keeps, and traps from inside it (a division
;; by zero when its last parameter is 0) leave the loop.
(module
  (import "spectest" "print_i32" (func $print (param i32)))
  (memory 1)
  (func $k (param $a i32) (param $b i32) (param $c i32) (param $d i32) (param $e i32) (result i32)
    (local $t i32) (local $u i32) (local $x f64)
    (local.set $t (i32.mul (local.get $a) (i32.const 0x9e3779b1)))
    (local.set $u (i32.xor (local.get $b) (i32.rotl (local.get $c) (i32.const 7))))
    (local.set $x (f64.mul (f64.convert_i32_u (local.get $d)) (f64.const 1.5)))
    (i32.store offset=64 (i32.and (local.get $t) (i32.const 0xffc)) (local.get $u))
    (i32.div_u (i32.add (i32.add (local.get $t) (local.get $u)) (i32.trunc_sat_f64_u (local.get $x)))
               (local.get $e)))
  ;; six carried locals, all read after the call: two keep their register across it, the others
  ;; (some in the callee's parameter registers) come back from their frame words
  (func (export "homecall") (param $n i32) (param $z i32) (result i64)
    (local $a i32) (local $b i32) (local $c i32) (local $d i32) (local $i i32) (local $s i32)
    (local.set $a (i32.const 1)) (local.set $b (i32.const 2))
    (local.set $c (i32.const 3)) (local.set $d (i32.const 4))
    (loop $l
      (local.set $s (i32.add (local.get $s)
        (call $k (local.get $d) (local.get $c) (local.get $b) (local.get $a) (i32.sub (local.get $z) (local.get $i)))))
      (local.set $a (i32.add (local.get $a) (local.get $s)))
      (local.set $b (i32.xor (local.get $b) (i32.add (local.get $a) (local.get $i))))
      (local.set $c (i32.add (local.get $c) (i32.mul (local.get $i) (local.get $d))))
      (local.set $d (i32.rotl (local.get $d) (i32.add (local.get $b) (local.get $s))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $l (i32.lt_u (local.get $i) (local.get $n))))
    (i64.xor
      (i64.xor (i64.shl (i64.extend_i32_u (local.get $a)) (i64.const 40))
               (i64.shl (i64.extend_i32_u (i32.xor (local.get $b) (local.get $i))) (i64.const 20)))
      (i64.extend_i32_u (i32.xor (local.get $c) (i32.add (local.get $d) (local.get $s))))))
  ;; a local written on one arm before the call and read after it, the callee's result compared
  ;; against a homed local, and the host called on the other arm
  (func (export "armcall") (param $n i32) (result i32)
    (local $i i32) (local $s i32) (local $t i32)
    (loop $l
      (if (i32.and (local.get $i) (i32.const 1))
        (then (local.set $t (i32.add (local.get $t) (local.get $i))))
        (else (call $print (local.get $s))))
      (local.set $s (i32.add (local.get $s)
        (i32.gt_u (i32.and (i32.const 0x3ff) (call $k (local.get $t) (local.get $s) (local.get $i) (local.get $n) (i32.const 3))) (local.get $t))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $l (i32.lt_u (local.get $i) (local.get $n))))
    (i32.add (i32.mul (local.get $s) (i32.const 1000)) (local.get $t)))
  ;; what the callee stored
  (func (export "memsum") (result i32) (local $p i32) (local $h i32)
    (loop $l
      (local.set $h (i32.add (i32.rotl (local.get $h) (i32.const 5)) (i32.load offset=64 (local.get $p))))
      (local.set $p (i32.add (local.get $p) (i32.const 4)))
      (br_if $l (i32.lt_u (local.get $p) (i32.const 4096))))
    (local.get $h))
)
(assert_return (invoke "homecall" (i32.const 1) (i32.const 100)) (i64.const 3849270734489480004))
(assert_return (invoke "homecall" (i32.const 9) (i32.const 100)) (i64.const 5580885792105567512))
(assert_return (invoke "homecall" (i32.const 60) (i32.const 100)) (i64.const 4048844920506210201))
(assert_trap (invoke "homecall" (i32.const 60) (i32.const 17)) "integer divide by zero")
(assert_return (invoke "memsum") (i32.const 3902859210))
(assert_return (invoke "armcall" (i32.const 1)) (i32.const 0))
(assert_return (invoke "armcall" (i32.const 40)) (i32.const 38400))
