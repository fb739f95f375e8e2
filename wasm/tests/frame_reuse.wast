;; Calls at the same place reuse the same frame: a local read before it is written still starts
;; at zero, whatever the last callee left there.
(module
  (func $dirty (param i32) (result i32) (local i32 i32 i32 i32)
    (local.set 1 (i32.const -1)) (local.set 2 (i32.const 0x1234)) (local.set 3 (i32.const 99))
    (local.set 4 (i32.const 77))
    (i32.add (local.get 0) (local.get 1)))
  ;; y is written first; x only on one way, z never
  (func $fresh (param $p i32) (result i32) (local $y i32) (local $x i32) (local $z i32) (local $w i32)
    (local.set $y (i32.const 5))
    (local.set $w (i32.add (local.get $y) (i32.const 1)))
    (if (local.get $p) (then (local.set $x (i32.const 7))))
    (i32.add (i32.add (local.get $x) (local.get $y)) (i32.add (local.get $z) (local.get $w))))
  ;; read in the first run, before the write
  (func $early (result i32) (local $a i32) (local $b i64)
    (local.set $a (i32.add (local.get $a) (i32.const 3)))
    (i32.add (local.get $a) (i32.wrap_i64 (local.get $b))))
  (func (export "run") (param $p i32) (result i32)
    (drop (call $dirty (i32.const 1)))
    (call $fresh (local.get $p)))
  (func (export "run2") (result i32)
    (drop (call $dirty (i32.const 1)))
    (call $early))
)
(assert_return (invoke "run" (i32.const 0)) (i32.const 11))
(assert_return (invoke "run" (i32.const 1)) (i32.const 18))
(assert_return (invoke "run2") (i32.const 3))
