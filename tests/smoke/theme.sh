#!/bin/bash
# The page follows the desktop's colour scheme, read from a pixel of the real window's page
# background: the settings portal's value at start and its changes while Velto runs, then, with
# no portal on the bus, GNOME's interface setting and its changes.
source "$(dirname "$0")/common.bash"
LIGHT=fffefa DARK=201f1d

# The window's pixel just inside its bottom-right corner, as rrggbb.
background() {
  /usr/bin/import -window "$WID" "$WORK/shot.png" 2>/dev/null || return 1
  /usr/bin/convert "$WORK/shot.png" -gravity SouthEast -crop 1x1+6+6 -depth 8 txt:- 2>/dev/null |
    grep -oE '#[0-9A-Fa-f]{6}' | head -1 | tr -d '#' | tr 'A-F' 'a-f'
}
# Waits up to 10 s for the background to become $1.
paints() {
  for _ in $(seq 1 40); do [ "$(background)" = "$1" ] && return 0; sleep 0.25; done
  echo "smoke theme.sh: the background is $(background), not $1" >&2
  return 1
}
quit() { press ctrl+q; wait_exit 20 && [ "$STATUS" = 0 ] || die "Ctrl+Q did not end Velto"; }

coproc PORTAL { exec /usr/bin/python3 "$SMOKE/fake_portal.py" 1; }
read -r -t 10 ready <&"${PORTAL[0]}" && [ "$ready" = ready ] || die "the fake portal did not start"
start
wait_window || die "no window titled Velto"
shows "连接写作模型" || die "the page did not render"
paints $DARK || die "the portal's dark preference was not followed at start"
echo 2 >&"${PORTAL[1]}"
paints $LIGHT || die "the portal's change to light was not followed"
echo 1 >&"${PORTAL[1]}"
paints $DARK || die "the portal's change to dark was not followed"
quit
portal=$PORTAL_PID
exec {PORTAL[1]}>&-
wait "$portal" 2>/dev/null

# GNOME's setting, in a key file below this test's XDG_CONFIG_HOME (dconf would write the
# machine's own user settings).
export GSETTINGS_BACKEND=keyfile
gsettings set org.gnome.desktop.interface color-scheme prefer-dark || die "cannot set GNOME's colour scheme"
start
wait_window || die "no window on the second run"
shows "连接写作模型" || die "the page did not render on the second run"
paints $DARK || die "GNOME's dark preference was not followed"
gsettings set org.gnome.desktop.interface color-scheme default
paints $LIGHT || die "GNOME's change back to the default was not followed"
quit
