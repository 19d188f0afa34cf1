#!/bin/bash
# The article list with 1,000 articles on the accessibility bus: every entry a button named by
# its title and date, first to last, and reachable by the keyboard.
source "$(dirname "$0")/common.bash"
/usr/bin/python3 "$SMOKE/list_names.py" "$BIN" 1000 || die "the article list is not read as named buttons"
