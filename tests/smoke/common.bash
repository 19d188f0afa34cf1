# Shared by the smoke tests (sourced; not a test itself). $1 of the test is the product binary.
# Runs under scripts/headless: a fresh XDG_DATA_HOME, an X server, a session bus.
set -uo pipefail
BIN=$1
SMOKE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
DATA=$XDG_DATA_HOME/app.velto.Velto
DB=$DATA/velto.sqlite3
WORK=$(mktemp -d)
PID= WID= STATUS=
trap '[ -n "$PID" ] && kill "$PID" 2>/dev/null; rm -rf "$WORK"' EXIT

die() { echo "smoke $(basename "$0"): $*" >&2; [ -s "$WORK/stderr" ] && sed 's/^/  velto: /' "$WORK/stderr" | grep -v dbus-daemon >&2; exit 1; }

start() { "$BIN" 2>"$WORK/stderr" & PID=$!; }

# The visible top-level window titled exactly "Velto".
wait_window() {
  for _ in $(seq 1 120); do
    WID=$(xdotool search --onlyvisible --name '^Velto$' 2>/dev/null | head -1)
    [ -n "$WID" ] && return 0
    kill -0 "$PID" 2>/dev/null || return 1
    sleep 0.25
  done
  return 1
}

# Waits (at most $1 seconds) for the process to end and keeps its status.
wait_exit() {
  local limit=${1:-20}
  for _ in $(seq 1 $((limit * 4))); do
    if ! kill -0 "$PID" 2>/dev/null; then wait "$PID"; STATUS=$?; PID=; return 0; fi
    sleep 0.25
  done
  return 1
}

# What the window shows, read through the accessibility bus.
shows() { /usr/bin/python3 "$SMOKE/page.py" wait "$1" "${2:-30}"; }

press() { xdotool windowfocus --sync "$WID" key --clearmodifiers "$1"; }

sql() { /usr/bin/python3 - "$DB" "$1" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
rows = db.execute(sys.argv[2]).fetchall()
db.commit()
for row in rows:
    print("|".join(str(v) for v in row))
PY
}

# Runs the binary to its end (no window expected) and keeps status and stderr.
run_to_end() { timeout 60 "$BIN" 2>"$WORK/stderr"; STATUS=$?; }
