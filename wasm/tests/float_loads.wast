;; 8-byte loads at fused addresses (a + (i << 3), i << 3, a + b) whose value is read next as a
;; float: the bits as they are (a signalling NaN too), and out of bounds at the access itself.
(module
  (memory 1)
  (data (i32.const 0) "\01\00\00\00\00\00\f4\7f")  ;; 0x7ff4000000000001, a signalling NaN
  (data (i32.const 8) "\00\00\00\00\00\00\f0\3f")  ;; 1.0
  (data (i32.const 16) "\00\00\00\00\00\00\00\40")  ;; 2.0
  (func (export "lt_idx") (param $a i32) (param $i i32) (param $j i32) (result i32)
    (f64.lt (f64.load (i32.add (local.get $a) (i32.shl (local.get $i) (i32.const 3))))
            (f64.load (i32.add (local.get $a) (i32.shl (local.get $j) (i32.const 3))))))
  (func (export "copy_shl") (param $i i32) (param $to i32) (result i64)
    (local $x f64) (local $n i32)
    (local.set $x (f64.load (i32.shl (local.get $i) (i32.const 3))))
    (local.set $n (f64.ne (local.get $x) (local.get $x)))
    (f64.store (local.get $to) (local.get $x))
    (i64.add (i64.load (local.get $to)) (i64.extend_i32_u (local.get $n))))
  (func (export "sum_add") (param $a i32) (param $b i32) (result f64)
    (f64.add (f64.load (i32.add (local.get $a) (local.get $b))) (f64.const 0.5)))
)
(assert_return (invoke "lt_idx" (i32.const 8) (i32.const 0) (i32.const 1)) (i32.const 1))
(assert_return (invoke "lt_idx" (i32.const 8) (i32.const 1) (i32.const 0)) (i32.const 0))
(assert_return (invoke "lt_idx" (i32.const 0) (i32.const 0) (i32.const 1)) (i32.const 0))
(assert_trap (invoke "lt_idx" (i32.const 65528) (i32.const 1) (i32.const 0)) "out of bounds memory access")
(assert_trap (invoke "lt_idx" (i32.const 8) (i32.const 0) (i32.const 8191)) "out of bounds memory access")
(assert_return (invoke "copy_shl" (i32.const 0) (i32.const 64)) (i64.const 0x7ff4000000000002))
(assert_return (invoke "copy_shl" (i32.const 2) (i32.const 72)) (i64.const 0x4000000000000000))
(assert_trap (invoke "copy_shl" (i32.const 8192) (i32.const 64)) "out of bounds memory access")
(assert_return (invoke "sum_add" (i32.const 4) (i32.const 4)) (f64.const 1.5))
(assert_return (invoke "sum_add" (i32.const 0) (i32.const 16)) (f64.const 2.5))
(assert_trap (invoke "sum_add" (i32.const 65530) (i32.const 0)) "out of bounds memory access")
