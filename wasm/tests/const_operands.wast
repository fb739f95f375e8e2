;; Constants read only as an address or a compare's second operand need no register; one read
;; any other way, or later, must still be there.
(module
  (memory 1)
  (data (i32.const 0) "\01\00\00\00\02\00\00\00\03\00\00\00\ff\ff\ff\ff")
  (func (export "addr") (result i32)
    (i32.add (i32.load offset=4 (i32.const 0)) (i32.load offset=8 (i32.const 0))))
  (func (export "store_then_load") (param $v i32) (result i32)
    (i32.store offset=16 (i32.const 0) (local.get $v))
    (i32.store offset=20 (i32.const 4) (i32.add (local.get $v) (i32.const 1)))
    (i32.add (i32.load offset=16 (i32.const 0)) (i32.load (i32.const 24))))
  ;; the same constant as the address and the stored value
  (func (export "self") (result i32) (local $a i32)
    (local.set $a (i32.const 32))
    (i32.store (local.get $a) (local.get $a))
    (i32.load (i32.const 32)))
  ;; read as an address first, as a value a little later
  (func (export "later") (result i32) (local $a i32)
    (local.set $a (i32.const 8))
    (drop (i32.load (local.get $a)))
    (i32.add (i32.load (local.get $a)) (local.get $a)))
  (func (export "lt0") (param $x i64) (result i32)
    (if (result i32) (i64.lt_s (local.get $x) (i64.const 0)) (then (i32.const 1)) (else (i32.const 2))))
  ;; a 64-bit constant no 32-bit immediate holds
  (func (export "big") (param $x i64) (result i32)
    (i64.lt_u (local.get $x) (i64.const 0x100000000)))
  ;; an address with an offset beyond a displacement: computed, and out of bounds
  (func (export "far") (result i32) (i32.load offset=0x7ffffff0 (i32.const 0x20)))
  ;; the constant read again after a join
  (func (export "join") (param $k i32) (result i32) (local $a i32)
    (local.set $a (i32.const 12))
    (block $j
      (br_if $j (i32.eqz (local.get $k)))
      (drop (i32.load (local.get $a))))
    (i32.add (i32.load (local.get $a)) (local.get $a)))
  ;; read as an address only up to a branch, as a value after it
  (func (export "past_branch") (param $k i32) (result i32) (local $a i32) (local $r i32)
    (local.set $a (i32.const 8))
    (local.set $r (i32.load (local.get $a)))
    (block $j
      (br_if $j (local.get $k))
      (local.set $r (i32.add (local.get $r) (i32.const 1))))
    (i32.add (local.get $r) (local.get $a)))
)
(assert_return (invoke "addr") (i32.const 5))
(assert_return (invoke "store_then_load" (i32.const 41)) (i32.const 83))
(assert_return (invoke "self") (i32.const 32))
(assert_return (invoke "later") (i32.const 11))
(assert_return (invoke "lt0" (i64.const -1)) (i32.const 1))
(assert_return (invoke "lt0" (i64.const 0)) (i32.const 2))
(assert_return (invoke "big" (i64.const 0xffffffff)) (i32.const 1))
(assert_return (invoke "big" (i64.const 0x100000000)) (i32.const 0))
(assert_trap (invoke "far") "out of bounds memory access")
(assert_return (invoke "join" (i32.const 0)) (i32.const 11))
(assert_return (invoke "join" (i32.const 1)) (i32.const 11))
(assert_return (invoke "past_branch" (i32.const 0)) (i32.const 12))
(assert_return (invoke "past_branch" (i32.const 1)) (i32.const 11))
