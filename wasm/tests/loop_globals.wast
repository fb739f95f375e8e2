;; Globals read by a loop's exit test: kept aside for the loop only when nothing in it can change
;; them.
(module
  (global $n (mut i32) (i32.const 0))
  (global $m (mut i32) (i32.const 0))
  (global $k (mut i64) (i64.const 0))
  (func $bump (global.set $n (i32.add (global.get $n) (i32.const 1))))
  ;; nothing changes $n: the back edges read it aside
  (func (export "plain") (param $x i32) (result i32) (local $i i32) (local $s i32)
    (global.set $n (local.get $x))
    (block $done (loop $l
      (br_if $done (i32.ge_s (local.get $i) (global.get $n)))
      (local.set $s (i32.add (i32.mul (local.get $s) (i32.const 7)) (local.get $i)))
      (global.set $m (local.get $s))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br $l)))
    (i32.add (local.get $s) (global.get $m)))
  ;; the loop sets the global it tests
  (func (export "set_inside") (result i32) (local $i i32)
    (global.set $n (i32.const 10))
    (block $done (loop $l
      (br_if $done (i32.ge_s (local.get $i) (global.get $n)))
      (if (i32.eq (local.get $i) (i32.const 3)) (then (global.set $n (i32.const 6))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br $l)))
    (local.get $i))
  ;; a call inside changes it
  (func (export "call_inside") (result i32) (local $i i32)
    (global.set $n (i32.const 3))
    (block $done (loop $l
      (br_if $done (i32.ge_s (local.get $i) (global.get $n)))
      (if (i32.lt_s (local.get $i) (i32.const 5)) (then (call $bump)))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br $l)))
    (local.get $i))
  ;; nested loops, each testing its own global, the inner one a 64-bit one
  (func (export "nested") (param $a i32) (param $b i64) (result i64) (local $i i32) (local $j i64) (local $s i64)
    (global.set $m (local.get $a))
    (global.set $k (local.get $b))
    (block $done (loop $outer
      (br_if $done (i32.ge_u (local.get $i) (global.get $m)))
      (local.set $j (i64.const 0))
      (block $d2 (loop $inner
        (br_if $d2 (i64.ge_u (local.get $j) (global.get $k)))
        (local.set $s (i64.add (local.get $s) (i64.mul (local.get $j) (i64.extend_i32_u (local.get $i)))))
        (local.set $j (i64.add (local.get $j) (i64.const 1)))
        (br $inner)))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br $outer)))
    (local.get $s))
)
(assert_return (invoke "plain" (i32.const 0)) (i32.const 0))
(assert_return (invoke "plain" (i32.const 5)) (i32.const 932))
(assert_return (invoke "plain" (i32.const -3)) (i32.const 466))
(assert_return (invoke "set_inside") (i32.const 6))
(assert_return (invoke "call_inside") (i32.const 8))
(assert_return (invoke "nested" (i32.const 4) (i64.const 5)) (i64.const 60))
(assert_return (invoke "nested" (i32.const 3) (i64.const 0)) (i64.const 0))
(assert_return (invoke "nested" (i32.const 0) (i64.const 9)) (i64.const 0))
