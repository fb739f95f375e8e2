;; A block, loop or if that starts in dead code has a stack of its own: it is not polymorphic.
(assert_invalid (module (func (unreachable) (block (drop (i32.eqz (nop)))))) "type mismatch")
(assert_invalid (module (func (unreachable) (loop (drop (i32.eqz (nop)))))) "type mismatch")
(assert_invalid (module (func (br 0) (block (drop (i32.eqz (nop)))))) "type mismatch")
(assert_invalid (module (func (return) (if (i32.const 1) (then (drop (i32.eqz (nop))))))) "type mismatch")
(assert_invalid
  (module (func (unreachable) (if (i32.const 1) (then) (else (drop (i32.eqz (nop)))))))
  "type mismatch")
(assert_invalid
  (module (func (unreachable) (block (block (result i32) (i32.const 1)) (i64.eqz) (drop))))
  "type mismatch")
;; a frame's own unreachable code is polymorphic again, and the block still yields its results
(module (func (unreachable) (block (unreachable) (drop (i32.eqz (nop))))))
(module (func (result i64) (unreachable) (block (result i64) (i64.const 1))))
(module (func (unreachable) (i64.const 1) (block (param i64) (drop))))
;; after a block that nothing leaves, the enclosing frame is still checked as reachable
(assert_invalid (module (func (result i32) (block (unreachable)) (i32.add))) "type mismatch")
(assert_invalid (module (func (result i32) (block (br 1 (i32.const 1))) (drop))) "type mismatch")
(module
  (func (export "after-dead-block") (param i32) (result i32)
    (block (result i32)
      (block (br_if 1 (i32.const 5) (local.get 0)) (unreachable))
      (i32.const 6)))
  (func (export "inner-dead") (result i32)
    (block (result i32)
      (block (result i32) (br 1 (i32.const 7)))
      (i32.const 1)
      (i32.add))))
(assert_return (invoke "after-dead-block" (i32.const 1)) (i32.const 5))
(assert_trap (invoke "after-dead-block" (i32.const 0)) "unreachable")
(assert_return (invoke "inner-dead") (i32.const 7))
