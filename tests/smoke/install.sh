#!/bin/bash
# make install into a staging root (DESTDIR) puts the program, its private libraries with a run path
# relative to the program, the desktop entry and the icon where a desktop finds them; the installed program,
# started the way the desktop entry starts it, opens its window.
source "$(dirname "$0")/common.bash"
BUILD=$(dirname "$BIN")
STAGE=$WORK/stage PREFIX=/opt/velto-smoke
DESTDIR=$STAGE cmake --install "$BUILD" --prefix "$PREFIX" >"$WORK/install.log" 2>&1 || { cat "$WORK/install.log" >&2; die "cmake --install failed"; }
R=$STAGE$PREFIX
for f in bin/velto lib/velto/libsherpa-onnx-c-api.so lib/velto/libonnxruntime.so \
         share/applications/app.velto.Velto.desktop share/icons/hicolor/scalable/apps/app.velto.Velto.svg; do
  [ -f "$R/$f" ] || die "$f is not installed"
done
runpath=$(readelf -d "$R/bin/velto" | sed -n 's/.*R\(UN\)\?PATH.*\[\(.*\)\]/\2/p')
[ "$runpath" = '$ORIGIN/../lib/velto' ] || die "the run path is '$runpath'"
entry=$R/share/applications/app.velto.Velto.desktop
grep -qx 'Exec=velto' "$entry" && grep -qx 'Icon=app.velto.Velto' "$entry" || die "the desktop entry does not start velto with its icon"
grep -q 'viewBox="0 0 100 100"' "$R/share/icons/hicolor/scalable/apps/app.velto.Velto.svg" || die "the icon is not the mark"

# The speech toolkit resolves from the installed folder, not from the build's.
ldd_out=$(LD_LIBRARY_PATH= ldd "$R/lib/velto/libsherpa-onnx-c-api.so")
grep -q "$R/lib/velto/libonnxruntime.so" <<<"$ldd_out" || die "the speech toolkit does not find ONNX Runtime beside itself"

BIN=velto PATH=$R/bin:$PATH
start
wait_window || die "the installed program opened no window titled Velto"
shows "连接写作模型" || die "the installed program's page did not render"
kill "$PID"; PID=
