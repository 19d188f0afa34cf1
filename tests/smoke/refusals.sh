#!/bin/bash
# Start-up refusals: status 101 with the message on stderr, and nothing changed on disk.
source "$(dirname "$0")/common.bash"

expect_refusal() { # message
  [ "$STATUS" = 101 ] || die "status $STATUS, expected 101"
  grep -qF "$1" "$WORK/stderr" || die "stderr lacks: $1"
}

# A data directory that is a symbolic link; no database appears behind it.
mkdir -p "$XDG_DATA_HOME" "$WORK/elsewhere"
ln -s "$WORK/elsewhere" "$DATA"
run_to_end
expect_refusal "应用数据目录不能是符号链接。"
[ -z "$(ls -A "$WORK/elsewhere")" ] || die "something was written behind the link"
rm "$DATA"

# A database written by a newer version stays as it was.
mkdir -p "$DATA"
/usr/bin/python3 -c "import sqlite3,sys; d=sqlite3.connect(sys.argv[1]); d.execute('CREATE TABLE later(x)'); d.execute('PRAGMA user_version=7'); d.commit()" "$DB"
before=$(sha256sum "$DB")
run_to_end
expect_refusal "数据来自更高版本的 Velto，请更新后再试。"
[ "$(sha256sum "$DB")" = "$before" ] || die "the newer database was modified"

# A file that is not a database.
head -c 4096 /dev/urandom > "$DB"
before=$(sha256sum "$DB")
run_to_end
expect_refusal "无法读写本地数据库，请检查磁盘空间和权限。(26)"
[ "$(sha256sum "$DB")" = "$before" ] || die "the foreign file was modified"

# No display: the shell itself cannot start.
rm -rf "$DATA"
env -u DISPLAY -u WAYLAND_DISPLAY timeout 60 "$BIN" 2>"$WORK/stderr"; STATUS=$?
expect_refusal "Velto 启动失败: "
