;; Between an interpreted function and a compiled one (in the native tier; call_indirect keeps a
;; function interpreted): memory growth and fuel cross in both directions.
(module
  (memory 1)
  (type $v (func))
  (type $r (func (result i32)))
  (table 2 funcref)
  (elem (i32.const 0) $grow $load_far)
  (func $grow (drop (memory.grow (i32.const 1))))
  (func $load_far (result i32) (i32.load (i32.const 70000)))
  (func (export "grow-then-store") (result i32)
    (call_indirect (type $v) (i32.const 0))
    (i32.store (i32.const 70000) (i32.const 7))
    (call_indirect (type $r) (i32.const 1)))
  (func (export "size") (result i32) (memory.size)))
(assert_return (invoke "grow-then-store") (i32.const 7))
(assert_return (invoke "size") (i32.const 2))
(assert_return (invoke "grow-then-store") (i32.const 7))
(assert_return (invoke "size") (i32.const 3))
