#!/usr/bin/env bash
# The window starts on a virtual display and renders the page; a screenshot is kept.
# usage: window_smoke.sh QUAMBRIXEL_BIN SCREENSHOT_DIR
set -euo pipefail
BIN="$1"
OUT="$2"
mkdir -p "$OUT"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
export QUAMBRI_DATA="$WORK/data"

# A display number of our own: two `xvfb-run -a` started at once can pick the same one.
xvfb-run -n $((3300 + $$ % 3000)) -s "-screen 0 1600x1000x24" bash -s "$BIN" "$OUT" <<'INNER'
set -u
BIN="$1"; OUT="$2"
"$BIN" >"$QUAMBRI_DATA.out" 2>"$QUAMBRI_DATA.err" &
pid=$!
# The page's background (#14171C) in the middle of the centred window means it rendered.
for i in $(seq 1 60); do
  sleep 0.5
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "FAIL: the program ended early"; cat "$QUAMBRI_DATA.err"; exit 1
  fi
  import -window root "$OUT/window.png" 2>/dev/null || continue
  px="$(convert "$OUT/window.png" -format '%[hex:p{800,500}]' info: 2>/dev/null || true)"
  if [ "${px:0:6}" = "14171C" ]; then
    kill "$pid"
    echo "ok: the window shows the page (screenshot $OUT/window.png)"
    echo "1 passed, 0 failed"
    exit 0
  fi
done
kill "$pid" 2>/dev/null || true
echo "FAIL: the page did not render (last pixel ${px:-none})"; cat "$QUAMBRI_DATA.err"
exit 1
INNER
