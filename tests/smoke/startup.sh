#!/bin/bash
# A fresh start: the data directory with its folders and database, the window with the embedded
# page, and the quit shortcut ending the process through the page.
source "$(dirname "$0")/common.bash"

start
wait_window || die "no window titled Velto"
shows "连接写作模型" || die "the page did not render"

# The libraries only jobs use are opened at their first use: none is in the process after start.
loaded=$(grep -oE '/lib(archive|crypto|md4c|nettle|ogg|opus|uuid|acl|avformat|avcodec|curl|portaudio|sherpa-onnx-c-api)\.so[^ ]*' "/proc/$PID/maps" | sort -u | tr '\n' ' ')
[ -z "$loaded" ] || die "loaded at start: $loaded"

for d in "$DATA" "$DATA/audio" "$DATA/models"; do
  [ "$(stat -c %a "$d")" = 700 ] || die "$d is not owner-only"
done
[ "$(sql 'PRAGMA user_version')" = 6 ] || die "database is not at schema version 6"

# The web view is 1180 x 800; the menu bar sits on top of it.
eval "$(xdotool getwindowgeometry --shell "$WID")"
[ "$WIDTH" = 1180 ] && [ "$HEIGHT" -gt 800 ] && [ "$HEIGHT" -lt 860 ] || die "window is ${WIDTH}x${HEIGHT}"

press ctrl+q
wait_exit 20 || die "Ctrl+Q did not end the process"
[ "$STATUS" = 0 ] || die "exit status $STATUS after the page destroyed the window"
