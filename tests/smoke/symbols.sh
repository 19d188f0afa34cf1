#!/bin/bash
# Our SQLite is linked with hidden symbols: WebKit and libsoup in the same process must keep
# calling the system's copy.
source "$(dirname "$0")/common.bash"
# Without a readable symbol table there is nothing to count: that must fail, not pass as zero.
symbols=$(nm -D --defined-only "$BIN") || die "nm could not read the binary's dynamic symbols"
[ -n "$symbols" ] || die "nm listed no dynamic symbols"
exported=$(grep -c ' sqlite3_' <<<"$symbols")
[ "$exported" = 0 ] || die "the binary exports $exported sqlite3_ symbols"
