;; The conformance scripts name the element after "uninitialized element".
(module
  (type $t (func (result i32)))
  (table 4 funcref)
  (func $f (result i32) (i32.const 1))
  (elem (i32.const 0) $f)
  (func (export "call") (param i32) (result i32) (call_indirect (type $t) (local.get 0))))
(assert_return (invoke "call" (i32.const 0)) (i32.const 1))
(assert_trap (invoke "call" (i32.const 2)) "uninitialized element 2")
(assert_trap (invoke "call" (i32.const 3)) "uninitialized element")
(assert_trap (invoke "call" (i32.const 4)) "undefined element")
