#!/bin/sh
# One short iteration of every case of the benchmark $1. Its standard output must be nothing but
# the benchmark's own JSON report, and no case may stop with an error (a changed run hash stops
# the simulation benchmark that way).
set -eu
out=$("$1" --benchmark_min_time=0 --benchmark_format=json)
if command -v node >/dev/null 2>&1; then
  printf '%s' "$out" | node -e '
    const r = JSON.parse(require("fs").readFileSync(0, "utf8"));
    const bad = r.benchmarks.filter((b) => b.error_occurred);
    for (const b of bad) console.error(b.name + ": " + b.error_message);
    process.exit(bad.length ? 1 : 0);'
elif printf '%s' "$out" | grep -q '"error_occurred": true'; then
  printf '%s\n' "$out" >&2
  exit 1
fi
