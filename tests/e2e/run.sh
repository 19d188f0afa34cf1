#!/bin/bash
# Runs the end-to-end scenarios against the product binary, each in its own headless session
# (fresh bus, X server, key store and XDG folders):  run.sh BINARY [SCENARIO ...]
# Prints one line per scenario; a failure prints the window's accessibility tree and keeps a
# screenshot under build/e2e-failures/.
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BIN=$1; shift
[ $# -gt 0 ] || set -- $(PYTHONPATH=$HERE /usr/bin/python3 -c 'from velto_e2e.scenarios import ALL; print(" ".join(ALL))')
FAILS=$ROOT/build/e2e-failures
SHOTS=${VELTO_E2E_SHOTS:-$(mktemp -d)}; mkdir -p "$SHOTS"
status=0
for name in "$@"; do
  if PYTHONPATH=$HERE "$ROOT/scripts/headless" /usr/bin/python3 -m velto_e2e.run "$BIN" "$name" "$SHOTS" 2>"$SHOTS/$name.log"; then
    :
  else
    status=1
    grep -v "dbus-daemon\|SpiRegistry" "$SHOTS/$name.log" >&2
    mkdir -p "$FAILS"; cp "$SHOTS"/FAILED-"$name"-*.png "$FAILS"/ 2>/dev/null || true
    echo "e2e $name: FAILED"
  fi
done
exit $status
