;; A hand-written strategy module for the host tests. The test fills the holes in double braces:
;;   PAGES, ABI, VERSION (two hex digits), RING, RING_LEN, FRAME_LEN: block and ring placement;
;;   INIT: declarations (inputs, plots, requests) and failures of the declaration phase;
;;   RUN: code before the bar loop; BAR: the decision on bar $t, whose frame starts at $f;
;;   AFTER: code after the loop ended; DATA: further data segments.
;; Layout: scratch texts below 1024, log buffer at 16384, drawing buffer at 81920.
(module
  (import "kzx" "next" (func $next (result i32)))
  (memory (export "memory") {{PAGES}})
  (global $abi i32 (i32.const {{ABI}}))
  (global $log i32 (i32.const 16384))
  (global $draw i32 (i32.const 81920))
  (global $ring i32 (i32.const {{RING}}))
  (global $ring_len i32 (i32.const {{RING_LEN}}))
  (global $frame_len i32 (i32.const {{FRAME_LEN}}))

  (func $w32 (param $off i32) (param $v i32)
    (i32.store (i32.add (global.get $abi) (local.get $off)) (local.get $v)))
  (func $r32 (param $off i32) (result i32)
    (i32.load (i32.add (global.get $abi) (local.get $off))))

  ;; Order outbox: a new intent when fewer than 16 are waiting.
  (func $intent (param $action i32) (param $otype i32) (param $price f64) (param $sl f64)
    (local $n i32) (local $p i32)
    (local.set $n (call $r32 (i32.const 12)))
    (if (i32.ge_u (local.get $n) (i32.const 16)) (then (return)))
    (local.set $p (i32.add (global.get $abi)
      (i32.add (i32.const 12840) (i32.mul (local.get $n) (i32.const 48)))))
    (i32.store (local.get $p) (local.get $action))
    (i32.store offset=4 (local.get $p) (local.get $otype))
    (i32.store offset=8 (local.get $p) (i32.const 0))
    (i32.store offset=12 (local.get $p) (i32.const 0))
    (f64.store offset=16 (local.get $p) (local.get $price))
    (f64.store offset=24 (local.get $p) (local.get $sl))
    (f64.store offset=32 (local.get $p) (f64.const nan))
    (i64.store offset=40 (local.get $p) (i64.const 0))
    (call $w32 (i32.const 12) (i32.add (local.get $n) (i32.const 1))))

  (func $input (param $name i32) (param $len i32) (param $kind i32)
               (param $def f64) (param $min f64) (param $max f64)
    (local $n i32) (local $p i32)
    (local.set $n (call $r32 (i32.const 4)))
    (local.set $p (i32.add (global.get $abi)
      (i32.add (i32.const 2600) (i32.mul (local.get $n) (i32.const 64)))))
    (memory.fill (local.get $p) (i32.const 0) (i32.const 64))
    (memory.copy (local.get $p) (local.get $name) (local.get $len))
    (i32.store offset=32 (local.get $p) (local.get $kind))
    (f64.store offset=40 (local.get $p) (local.get $def))
    (f64.store offset=48 (local.get $p) (local.get $min))
    (f64.store offset=56 (local.get $p) (local.get $max))
    (call $w32 (i32.const 4) (i32.add (local.get $n) (i32.const 1))))

  (func $plot (param $name i32) (param $len i32) (param $pane i32)
    (local $n i32) (local $p i32)
    (local.set $n (call $r32 (i32.const 13880)))
    (local.set $p (i32.add (global.get $abi)
      (i32.add (i32.const 13888) (i32.mul (local.get $n) (i32.const 40)))))
    (memory.fill (local.get $p) (i32.const 0) (i32.const 40))
    (memory.copy (local.get $p) (local.get $name) (local.get $len))
    (i32.store offset=32 (local.get $p) (local.get $pane))
    (call $w32 (i32.const 13880) (i32.add (local.get $n) (i32.const 1))))

  (func $req (param $kind i32) (param $src i32) (param $p0 f64)
    (local $n i32) (local $p i32)
    (local.set $n (call $r32 (i32.const 8)))
    (local.set $p (i32.add (global.get $abi)
      (i32.add (i32.const 6696) (i32.mul (local.get $n) (i32.const 48)))))
    (memory.fill (local.get $p) (i32.const 0) (i32.const 48))
    (i32.store (local.get $p) (local.get $kind))
    (i32.store offset=4 (local.get $p) (local.get $src))
    (f64.store offset=8 (local.get $p) (local.get $p0))
    (call $w32 (i32.const 8) (i32.add (local.get $n) (i32.const 1))))

  ;; Log append: dropped (and counted) when the buffer has no room.
  (func $log_msg (param $bar i32) (param $src i32) (param $len i32)
    (local $used i32) (local $p i32)
    (local.set $used (call $r32 (i32.const 13868)))
    (if (i32.gt_u (i32.add (local.get $used) (i32.add (i32.const 6) (local.get $len))) (i32.const 65536))
      (then
        (call $w32 (i32.const 13872) (i32.add (call $r32 (i32.const 13872)) (i32.const 1)))
        (return)))
    (local.set $p (i32.add (global.get $log) (local.get $used)))
    (i32.store (local.get $p) (local.get $bar))
    (i32.store16 offset=4 (local.get $p) (local.get $len))
    (memory.copy (i32.add (local.get $p) (i32.const 6)) (local.get $src) (local.get $len))
    (call $w32 (i32.const 13868) (i32.add (local.get $used) (i32.add (i32.const 6) (local.get $len)))))

  (func $drawing (param $kind i32) (param $side i32) (param $bar i32) (param $from i32) (param $to i32)
                 (param $a f64) (param $b f64) (param $src i32) (param $len i32)
    (local $used i32) (local $p i32)
    (local.set $used (call $r32 (i32.const 14660)))
    (if (i32.gt_u (i32.add (local.get $used) (i32.add (i32.const 32) (local.get $len))) (i32.const 65536))
      (then
        (call $w32 (i32.const 14664) (i32.add (call $r32 (i32.const 14664)) (i32.const 1)))
        (return)))
    (local.set $p (i32.add (global.get $draw) (local.get $used)))
    (i32.store8 (local.get $p) (local.get $kind))
    (i32.store8 offset=1 (local.get $p) (local.get $side))
    (i32.store16 offset=2 (local.get $p) (local.get $len))
    (i32.store offset=4 (local.get $p) (local.get $bar))
    (i32.store offset=8 (local.get $p) (local.get $from))
    (i32.store offset=12 (local.get $p) (local.get $to))
    (f64.store offset=16 (local.get $p) (local.get $a))
    (f64.store offset=24 (local.get $p) (local.get $b))
    (memory.copy (i32.add (local.get $p) (i32.const 32)) (local.get $src) (local.get $len))
    (call $w32 (i32.const 14660) (i32.add (local.get $used) (i32.add (i32.const 32) (local.get $len)))))

  ;; Failure hook: message cut to 256 bytes, then trap.
  (func $panic (param $src i32) (param $len i32)
    (if (i32.gt_u (local.get $len) (i32.const 256)) (then (local.set $len (i32.const 256))))
    (memory.copy (i32.add (global.get $abi) (i32.const 13608)) (local.get $src) (local.get $len))
    (call $w32 (i32.const 28) (local.get $len))
    (unreachable))

  (func (export "kzx_abi") (result i32) (global.get $abi))

  (func (export "kzx_init") (local $i i32)
    (call $w32 (i32.const 4) (i32.const 0))
    (call $w32 (i32.const 8) (i32.const 0))
    (call $w32 (i32.const 12) (i32.const 0))
    (call $w32 (i32.const 13864) (global.get $log))
    (call $w32 (i32.const 13868) (i32.const 0))
    (call $w32 (i32.const 13872) (i32.const 0))
    (call $w32 (i32.const 13880) (i32.const 0))
    (call $w32 (i32.const 14656) (global.get $draw))
    (call $w32 (i32.const 14660) (i32.const 0))
    (call $w32 (i32.const 14664) (i32.const 0))
    (local.set $i (i32.const 0))
    (loop $nan
      (f64.store (i32.add (global.get $abi) (i32.add (i32.const 14528) (i32.mul (local.get $i) (i32.const 8))))
                 (f64.const nan))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $nan (i32.lt_u (local.get $i) (i32.const 16))))
    {{INIT}}
    (call $w32 (i32.const 16) (global.get $frame_len))
    (call $w32 (i32.const 20) (global.get $ring_len))
    (call $w32 (i32.const 24) (global.get $ring)))

  (func (export "kzx_run")
    (local $t i32) (local $f i32) (local $i i32) (local $c f64) (local $s f64) (local $pos f64)
    {{RUN}}
    (block $done
      (loop $bar
        (br_if $done (i32.eqz (call $next)))
        (call $w32 (i32.const 12) (i32.const 0))
        (local.set $f (i32.add (global.get $ring)
          (i32.mul (i32.and (local.get $t) (i32.sub (global.get $ring_len) (i32.const 1)))
                   (i32.mul (global.get $frame_len) (i32.const 8)))))
        {{BAR}}
        (local.set $t (i32.add (local.get $t) (i32.const 1)))
        (br $bar)))
    {{AFTER}})

  (data (i32.const {{ABI}}) "\{{VERSION}}\00\00\00")
  {{DATA}}
)
