;; kzx_abi returns a 64-bit integer.
(module
  (import "kzx" "next" (func $next (result i32)))
  (memory (export "memory") 1)
  (func (export "kzx_abi") (result i64) (i64.const 1024))
  (func (export "kzx_init"))
  (func (export "kzx_run")))
