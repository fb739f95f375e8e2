;; Exports neither its memory nor kzx_abi.
(module
  (import "kzx" "next" (func $next (result i32)))
  (memory 1)
  (func (export "kzx_init"))
  (func (export "kzx_run")))
