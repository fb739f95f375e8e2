;; kzx_init takes a parameter.
(module
  (import "kzx" "next" (func $next (result i32)))
  (memory (export "memory") 1)
  (func (export "kzx_abi") (result i32) (i32.const 1024))
  (func (export "kzx_init") (param i32))
  (func (export "kzx_run")))
