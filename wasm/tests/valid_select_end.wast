;; At a frame's end its declared results are pushed, not what was on the stack: an unknown value
;; from a select in dead code does not match a different type later.
(assert_invalid
  (module (func (result i32) (block (result f32) (select (unreachable) (unreachable) (unreachable)))))
  "type mismatch")
(assert_invalid
  (module (func (result i32) (loop (result f32) (select (unreachable) (unreachable) (unreachable)))))
  "type mismatch")
(assert_invalid
  (module (func (result i32)
    (if (result f32) (i32.const 1)
      (then (select (unreachable) (unreachable) (unreachable)))
      (else (f32.const 0)))))
  "type mismatch")
(assert_invalid
  (module (func (result i32)
    (if (result f32) (i32.const 1)
      (then (f32.const 0))
      (else (select (unreachable) (unreachable) (unreachable))))))
  "type mismatch")
(assert_invalid
  (module (func (result i32) (block (result f32) (unreachable)) (drop) (f64.const 0)))
  "type mismatch")
;; the same with matching types is valid
(module (func (result f32) (block (result f32) (select (unreachable) (unreachable) (unreachable)))))
(module (func (result f32) (loop (result f32) (select (unreachable) (unreachable) (unreachable)))))
(module
  (func (export "f") (param i32) (result f32)
    (if (result f32) (local.get 0)
      (then (f32.const 1.5))
      (else (select (unreachable) (unreachable) (unreachable))))))
(assert_return (invoke "f" (i32.const 1)) (f32.const 1.5))
(assert_trap (invoke "f" (i32.const 0)) "unreachable")
;; a select of unknown values is still no reference select
(assert_invalid
  (module (func (result funcref) (select (unreachable) (ref.null func) (i32.const 0))))
  "type mismatch")
