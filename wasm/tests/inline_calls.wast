;; Short straight-line callees, which the native tier emits in their callers: results, a trap
;; inside one at its own instruction (what it stored before stays, nothing after happens), and
;; the call stack running out at the same depth, with the callee in line the call that does not
;; fit (its frame larger than its caller's) or the one that fits.
(module
  (memory 1)
  (global $abi i32 (i32.const 1024))
  (global $d (mut i32) (i32.const 0))
  (func $w32 (param $off i32) (param $v i32)
    (i32.store (i32.add (global.get $abi) (local.get $off)) (local.get $v)))
  (func $r32 (param $off i32) (result i32)
    (i32.load (i32.add (global.get $abi) (local.get $off))))
  (func $two (param $p i32) (param $v i64) (result i64)
    (i64.store offset=8 (i32.const 0) (local.get $v))
    (i64.store (local.get $p) (i64.xor (local.get $v) (i64.const -1)))
    (i64.add (local.get $v) (i64.extend_i32_u (local.get $p))))
  ;; a frame larger than the recursion's: locals never read, so none is zeroed
  (func $wide (param $a i32) (param $b i32)
    (local i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64)
    (i32.store (i32.and (local.get $a) (i32.const 0xfffc)) (local.get $b)))
  (func (export "put_get") (param $v i32) (result i32)
    (call $w32 (i32.const 4) (local.get $v))
    (call $w32 (i32.const 8) (i32.const 77))
    (i32.add (call $r32 (i32.const 4)) (call $r32 (i32.const 8))))
  (func (export "two") (param $p i32) (param $v i64) (result i64)
    (i32.store (i32.const 16) (i32.const 5))
    (local.set $v (call $two (local.get $p) (local.get $v)))
    (i32.store (i32.const 16) (i32.const 6))
    (local.get $v))
  (func (export "w8") (result i64) (i64.load offset=8 (i32.const 0)))
  (func (export "w16") (result i32) (i32.load (i32.const 16)))
  (func (export "loop") (param $n i32) (result i32)
    (local $i i32) (local $s i32)
    (block $done
      (loop $l
        (br_if $done (i32.ge_u (local.get $i) (local.get $n)))
        (call $w32 (i32.const 12) (i32.const 0))
        (call $w32 (i32.const 16) (local.get $i))
        (local.set $s (i32.add (local.get $s) (call $r32 (i32.const 16))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $l)))
    (local.get $s))
  ;; each depth counts itself, then calls $wide (storing the count) before going deeper
  (func $down (export "down")
    (global.set $d (i32.add (global.get $d) (i32.const 1)))
    (call $wide (i32.const 32) (global.get $d))
    (call $down))
  ;; the same with a callee whose frame is smaller than the recursion's
  (func $down2 (export "down2") (local i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64)
    (global.set $d (i32.add (global.get $d) (i32.const 1)))
    (call $w32 (i32.const 20) (global.get $d))
    (call $down2))
  (func (export "depth") (result i32) (global.get $d))
  (func (export "reset") (global.set $d (i32.const 0)))
  (func (export "m") (param $a i32) (result i32) (i32.load (local.get $a)))
)
(assert_return (invoke "put_get" (i32.const 5)) (i32.const 82))
(assert_return (invoke "two" (i32.const 64) (i64.const 10)) (i64.const 74))
(assert_return (invoke "w8") (i64.const 10))
(assert_return (invoke "w16") (i32.const 6))
(assert_trap (invoke "two" (i32.const 65529) (i64.const 3)) "out of bounds memory access")
(assert_return (invoke "w8") (i64.const 3))
(assert_return (invoke "w16") (i32.const 5))
(assert_return (invoke "loop" (i32.const 0)) (i32.const 0))
(assert_return (invoke "loop" (i32.const 10)) (i32.const 45))
(assert_return (invoke "m" (i32.const 1036)) (i32.const 0))
(assert_return (invoke "m" (i32.const 1040)) (i32.const 9))
;; the deepest $down counted itself, and its call of $wide did not fit
(assert_exhaustion (invoke "down") "call stack exhausted")
(assert_return (invoke "depth") (i32.const 32755))
(assert_return (invoke "m" (i32.const 32)) (i32.const 32754))
(invoke "reset")
;; the deepest $down2 stored its count, and its call of itself did not fit
(assert_exhaustion (invoke "down2") "call stack exhausted")
(assert_return (invoke "depth") (i32.const 2520))
(assert_return (invoke "m" (i32.const 1044)) (i32.const 2520))

;; Found by the tier fuzzer: a loop whose call of a callee in line takes an argument the flush
;; before the call left only in its register (nothing reads it after the call); the move of an
;; earlier argument took that register, so the value must be stored first.
(module
  (type (func (param f64 f32)))
  (type (func (param f64 f64) (result i64)))
  (type (func (param f32) (result f64)))
  (type (func (param i32) (result i32)))
  (type (func (param i32 i32 i32 i32 i32) (result i32)))
    (func (type 1) (param f64 f64) (result i64)
    (local i32 i32 i32 i32 f64 f64)
    i32.const 2
    local.set 2
    i32.const 5
    local.set 3
    i32.const 1
    local.set 4
    i32.const 6
    local.set 5
    block
      loop
        local.get 7
        local.get 4
        f64.convert_i32_s
        f64.add
        local.set 7
        local.get 7
        local.get 2
        f64.convert_i32_s
        f64.add
        local.set 7
        local.get 4
        local.get 3
        i32.rotl
        i32.const 4
        i32.add
        local.set 2
        local.get 4
        local.get 3
        i32.ge_u
        br_if 1
        local.get 3
        i32.const 6
        i32.or
        local.set 2
        local.get 3
        i64.extend_i32_s
        i64.const 9
        i64.mul
        i32.wrap_i64
        local.set 2
        block
          i32.const 12
          local.set 4
          local.get 2
          local.get 3
          i32.ge_u
          br_if 0
          local.get 2
          local.get 3
          i32.mul
          local.set 4
        end
        local.get 5
        local.get 4
        i32.and
        i32.const 30
        i32.add
        local.set 2
        local.get 5
        local.get 4
        i32.eq
        br_if 1
        local.get 4
        i32.const 8
        i32.rotl
        local.set 2
        local.get 4
        local.get 5
        local.get 2
        local.get 5
        local.get 5
        call 1
        local.set 2
        local.get 6
        local.get 6
        f64.eq
        local.get 2
        i32.add
        local.set 2
        local.get 5
        i32.const 1
        i32.add
        local.tee 5
        i32.const 14
        i32.lt_u
        br_if 0
      end
    end
    i32.const 512
    local.get 2
    i32.store
    i32.const 516
    local.get 3
    i32.store
    i32.const 520
    local.get 4
    i32.store
    i32.const 524
    local.get 5
    i32.store
    i32.const 544
    local.get 6
    f64.store
    i32.const 552
    local.get 7
    f64.store
    i64.const 0)
  (func (type 4) (param i32 i32 i32 i32 i32) (result i32)
    (local i32 f64)
    local.get 0
    local.get 1
    i32.add
    local.get 2
    i32.mul
    local.set 5
    local.get 1
    i32.const 4092
    i32.and
    local.get 0
    i32.store offset=4
    local.get 4
    i32.const 12
    i32.shl
    i32.load
    local.get 5
    i32.xor
    local.get 3
    i32.rotl)
  (table 4 funcref)
  (memory 1 2)
  (global (mut i32) (i32.const 0))
  (export "a" (func 0))
  (func (export "m") (param i32) (result i32) (i32.load (local.get 0)))
  (elem (i32.const 0) func 0)
  (data "abc"))
(assert_return (invoke "a" (f64.const 0) (f64.const 0)) (i64.const 0))
(assert_return (invoke "m" (i32.const 512)) (i32.const 388))
(assert_return (invoke "m" (i32.const 516)) (i32.const 5))
(assert_return (invoke "m" (i32.const 520)) (i32.const 12))
(assert_return (invoke "m" (i32.const 524)) (i32.const 7))
(assert_return (invoke "m" (i32.const 552)) (i32.const 0))
(assert_return (invoke "m" (i32.const 556)) (i32.const 1095434248))
