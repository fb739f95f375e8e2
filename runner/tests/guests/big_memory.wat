;; Asks for 33 MiB of memory up front.
(module
  (import "kzx" "next" (func $next (result i32)))
  (memory (export "memory") 528)
  (func (export "kzx_abi") (result i32) (i32.const 1024))
  (func (export "kzx_init"))
  (func (export "kzx_run")))
