#!/usr/bin/env bash
# The window starts on a virtual display and shows the start view, under the C locale as under a
# German one: the page's own words are read off a screenshot (OCR), not just its background.
# usage: window_smoke.sh QUAMBRIXEL_BIN SCREENSHOT_DIR
set -euo pipefail
BIN="$1"
OUT="$2"
mkdir -p "$OUT"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
for tool in tesseract convert import localedef; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/test installs it)"; exit 1; }
done

# A German locale of our own when the system has none generated (LOCPATH points the C library at it).
if ! locale -a 2>/dev/null | grep -qix 'de_DE.utf8'; then
  mkdir -p "$WORK/locale"
  localedef -i de_DE -f UTF-8 "$WORK/locale/de_DE.UTF-8" 2>/dev/null || true
  [ -d "$WORK/locale/de_DE.UTF-8" ] || { echo "FAIL: cannot build the de_DE.UTF-8 locale"; exit 1; }
  export LOCPATH="$WORK/locale"
fi

# A display number of our own: two `xvfb-run -a` started at once can pick the same one.
xvfb-run -n $((3300 + $$ % 3000)) -s "-screen 0 1600x1000x24" bash -s "$BIN" "$OUT" "$WORK" <<'INNER'
set -u
BIN="$1"; OUT="$2"; WORK="$3"
passed=0; failed=0

# The words of the upper part of the screenshot (the page is light text on a dark ground, so it
# is inverted for the OCR).
words() {
  convert "$1" -crop 1600x450+0+0 +repage -colorspace Gray -negate "$WORK/ocr.png" 2>/dev/null || return 0
  # One thread: on a busy machine its threads spin far longer than they help.
  OMP_THREAD_LIMIT=1 tesseract "$WORK/ocr.png" - 2>/dev/null | tr '\n' ' '
}

# One start of the window under LANG=$1: it shows the start view's heading and its first button.
shows_start_view() {
  local lang="$1" tag="$2" pid seen=""
  mkdir -p "$WORK/$tag"
  env -u LC_ALL -u LANGUAGE LANG="$lang" QUAMBRI_DATA="$WORK/$tag/data" \
    "$BIN" >"$WORK/$tag/out" 2>"$WORK/$tag/err" &
  pid=$!
  local until=$((SECONDS + 90))
  while [ "$SECONDS" -lt "$until" ]; do
    sleep 1
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "FAIL: LANG=$lang: the program ended early"; cat "$WORK/$tag/err"
      failed=$((failed + 1)); return
    fi
    import -window root "$OUT/window-$tag.png" 2>/dev/null || continue
    # Only the background so far (or for good): nothing to read.
    [ "$(convert "$OUT/window-$tag.png" -format '%k' info: 2>/dev/null || echo 0)" -gt 8 ] || continue
    seen="$(words "$OUT/window-$tag.png")"
    if [[ "$seen" == *"Was willst du testen"* && "$seen" == *"Marktdaten laden"* ]]; then
      kill "$pid"; wait "$pid" 2>/dev/null
      echo "ok: LANG=$lang: the window shows the start view (screenshot $OUT/window-$tag.png)"
      passed=$((passed + 1)); return
    fi
  done
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
  echo "FAIL: LANG=$lang: no start view in the window (read: ${seen:-nothing})"; cat "$WORK/$tag/err"
  failed=$((failed + 1))
}

shows_start_view C.UTF-8 c
shows_start_view de_DE.UTF-8 de
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
INNER
