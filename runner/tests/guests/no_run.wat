;; kzx_run is a global, not a function.
(module
  (import "kzx" "next" (func $next (result i32)))
  (memory (export "memory") 1)
  (global (export "kzx_run") i32 (i32.const 0))
  (func (export "kzx_abi") (result i32) (i32.const 1024))
  (func (export "kzx_init")))
