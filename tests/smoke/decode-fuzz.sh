#!/bin/bash
# A short, repeatable fuzz run of the audio decoder under ASan and UBSan (the product binary in $1 is not used). The
# run must also reach the Ogg reader's continued-packet code: the page-wise mutator and the seeds exist for that.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
if ! FUZZ_COVERAGE=1 FUZZ_SEED=1 FUZZ_RUNS=20000 FUZZ_OUT="$OUT" "$ROOT/scripts/fuzz-decode" 300 >"$OUT/log" 2>&1; then
  tail -60 "$OUT/log"
  exit 1
fi
grep -E '^Done [0-9]+ runs|^pages past|^continued packets' "$OUT/log"
joined=$(sed -nE 's/^continued packets joined: ([0-9]+)$/\1/p' "$OUT/log")
[ "${joined:-0}" -gt 0 ] || { echo "decode-fuzz: no continued packet was ever joined"; exit 1; }
