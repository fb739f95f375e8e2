;; A float local that lives in one register for a whole loop around a host call and is loaded
;; from memory there behind a branch (so its next reader is past a join): the load goes straight
;; into its register, bit patterns (a signalling NaN's payload, -0) stay as they were, and a load
;; past the end of the memory still traps from there.
(module
  (import "spectest" "print_i32" (func $print (param i32)))
  (memory 1)
  (data (i32.const 0) "\01\00\00\00\00\00\f4\7f" "\00\00\00\00\00\00\00\80" "\00\00\00\00\00\00\f8\3f"
                      "\9a\99\99\99\99\99\b9\bf" "\00\00\00\00\00\00\f0\7f" "\ff\ff\ff\ff\ff\ff\ef\7f")
  (func (export "walk") (param $n i32) (param $stride i32) (result i64)
    (local $i i32) (local $p i32) (local $x f64) (local $y f64) (local $s i64) (local $c i32) (local $a f64)
    (local.set $x (f64.const 2.5))
    (loop $l
      (local.set $y (f64.const nan))
      (block $b
        (br_if $b (i32.eq (i32.and (local.get $i) (i32.const 3)) (i32.const 3)))
        (local.set $x (f64.load (i32.add (local.get $p) (i32.shl (i32.rem_u (local.get $i) (i32.const 6)) (i32.const 3)))))
        (local.set $y (f64.load (i32.shl (i32.rem_u (i32.add (local.get $i) (i32.const 1)) (i32.const 6)) (i32.const 3)))))
      (if (f64.gt (local.get $x) (local.get $y)) (then (local.set $c (i32.add (local.get $c) (i32.const 1)))))
      (local.set $a (f64.add (local.get $a) (f64.mul (local.get $x) (f64.min (local.get $x) (local.get $y)))))
      (call $print (local.get $i))
      (local.set $s (i64.add (i64.rotl (local.get $s) (i64.const 7))
                             (i64.xor (i64.reinterpret_f64 (local.get $x)) (i64.reinterpret_f64 (local.get $y)))))
      (local.set $p (i32.add (local.get $p) (local.get $stride)))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $l (i32.lt_u (local.get $i) (local.get $n))))
    (i64.add (i64.add (local.get $s) (i64.extend_i32_u (local.get $c))) (i64.reinterpret_f64 (local.get $a))))
)
(assert_return (invoke "walk" (i32.const 1) (i32.const 0)) (i64.const 9217742537320562689))
(assert_return (invoke "walk" (i32.const 5) (i32.const 0)) (i64.const -1837919007393603791))
(assert_return (invoke "walk" (i32.const 40) (i32.const 0)) (i64.const 8353018439159246664))
(assert_trap (invoke "walk" (i32.const 40) (i32.const 8000)) "out of bounds memory access")
