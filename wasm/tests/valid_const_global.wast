;; Segment offsets (like global initialisers) may read only imported globals.
(assert_invalid
  (module (global i32 (i32.const 0)) (memory 1) (data (global.get 0) "a"))
  "unknown global")
(assert_invalid
  (module (global i32 (i32.const 0)) (table 1 funcref) (elem (global.get 0) func))
  "unknown global")
(assert_invalid
  (module (global funcref (ref.null func)) (table 1 funcref) (elem (i32.const 0) funcref (global.get 0)))
  "unknown global")
(assert_invalid
  (module (import "spectest" "global_i32" (global i32)) (global i32 (i32.const 0)) (memory 1)
    (data (global.get 1) "a"))
  "unknown global")
(module
  (import "spectest" "global_i32" (global i32))
  (memory 1)
  (data (global.get 0) "xy")
  (func (export "load") (result i32) (i32.load8_u (i32.const 667))))
(assert_return (invoke "load") (i32.const 0x79))
