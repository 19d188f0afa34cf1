#!/bin/bash
# Runs the end-to-end scenarios against the product binary, each in its own headless session
# (fresh bus, X server, key store and XDG folders):  run.sh BINARY [SCENARIO ...]
# Prints "e2e: N roads listed", then one line per scenario on stdout; a failure's details (the
# window's accessibility tree, the program's stderr) go to stderr, and a screenshot is kept under
# build/e2e-failures/. Fails when any road failed, and when the list cannot be read or is empty.
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BIN=$1; shift
if [ $# -eq 0 ]; then
  # Every road; a scenario module that fails to import must fail the run, not empty the list.
  if ! list=$(PYTHONPATH=$HERE /usr/bin/python3 -c 'from velto_e2e.scenarios import ALL; print(" ".join(ALL))'); then
    echo "e2e: FAILED (the list of roads could not be read: velto_e2e.scenarios does not import)"
    exit 1
  fi
  set -- $list
fi
[ $# -gt 0 ] || { echo "e2e: FAILED (the list of roads is empty)"; exit 1; }
echo "e2e: $# roads listed"
FAILS=$ROOT/build/e2e-failures
SHOTS=${VELTO_E2E_SHOTS:-$(mktemp -d)}; mkdir -p "$SHOTS"
status=0
for name in "$@"; do
  # Passed only with a zero status and the road's own "passed" line.
  out=$(PYTHONPATH=$HERE "$ROOT/scripts/headless" /usr/bin/python3 -m velto_e2e.run "$BIN" "$name" "$SHOTS" 2>"$SHOTS/$name.log")
  rc=$?
  line=$(grep -E "^e2e $name: passed" <<<"$out" | head -1)
  if [ "$rc" = 0 ] && [ -n "$line" ]; then
    printf '%s\n' "$out"
  else
    status=1
    [ -z "$out" ] || printf '%s\n' "$out" >&2
    grep -v "dbus-daemon\|SpiRegistry" "$SHOTS/$name.log" >&2
    mkdir -p "$FAILS"; cp "$SHOTS"/FAILED-"$name"-*.png "$FAILS"/ 2>/dev/null || true
    echo "e2e $name: FAILED"
  fi
done
exit $status
