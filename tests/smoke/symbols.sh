#!/bin/bash
# Our SQLite is linked with hidden symbols: WebKit and libsoup in the same process must keep
# calling the system's copy.
source "$(dirname "$0")/common.bash"
exported=$(nm -D --defined-only "$BIN" | grep -c ' sqlite3_')
[ "$exported" = 0 ] || die "the binary exports $exported sqlite3_ symbols"
