;; br_table in dead code: the operands are unknown, so labels of the same arity but different
;; types are valid.
(module
  (func (export "f") (result i32)
    (block $a (result i32)
      (drop
        (block $b (result i64)
          (unreachable)
          (br_table $a $b (i32.const 0))))
      (i32.const 3)))
  (func
    (block $a (result f32)
      (drop (block $b (result f64) (unreachable) (br_table $a $b $a)))
      (f32.const 0))
    (drop)))
(assert_trap (invoke "f") "unreachable")
;; reachable, or with a typed operand in dead code, the types must agree
(assert_invalid
  (module (func
    (block $a (result i32)
      (drop (block $b (result i64) (br_table $a $b (i32.const 0) (i32.const 0))))
      (i32.const 3))
    (drop)))
  "type mismatch")
(assert_invalid
  (module (func
    (block $a (result i32)
      (drop (block $b (result i64) (unreachable) (i32.const 0) (br_table $a $b (i32.const 0))))
      (i32.const 3))
    (drop)))
  "type mismatch")
;; the arity must agree in dead code too
(assert_invalid
  (module (func
    (block $a (result i32)
      (block $b (unreachable) (br_table $a $b (i32.const 0)))
      (i32.const 3))
    (drop)))
  "type mismatch")
