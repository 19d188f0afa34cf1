#!/bin/bash
# A short, repeatable fuzz run of the audio decoder under ASan and UBSan (the product binary in $1 is not used).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
if ! FUZZ_SEED=1 FUZZ_RUNS=20000 FUZZ_OUT="$OUT" "$ROOT/scripts/fuzz-decode" 300 >"$OUT/log" 2>&1; then
  tail -60 "$OUT/log"
  exit 1
fi
grep -E '^Done [0-9]+ runs' "$OUT/log"
