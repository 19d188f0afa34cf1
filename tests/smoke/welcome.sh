#!/bin/bash
# The first-run screen in the real window: the palette's paper and primary button in light and
# dark, the cover beside the form when wide, and as a band without the slogan when the window is
# not wider than high.
source "$(dirname "$0")/common.bash"
/usr/bin/python3 "$SMOKE/welcome_layout.py" "$BIN" || die "the first-run screen did not look as designed"
