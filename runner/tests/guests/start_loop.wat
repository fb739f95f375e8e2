;; The start function never ends.
(module
  (import "kzx" "next" (func $next (result i32)))
  (memory (export "memory") 1)
  (func $start (loop $l (br $l)))
  (start $start)
  (func (export "kzx_abi") (result i32) (i32.const 1024))
  (func (export "kzx_init"))
  (func (export "kzx_run")))
