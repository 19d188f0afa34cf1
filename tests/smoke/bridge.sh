#!/bin/bash
# The page reaches the core through the real bridge: a command's result shows in the window, and
# a store failure reaches the page as its message string (not the page's generic text).
source "$(dirname "$0")/common.bash"

start
wait_window || die "no window titled Velto"
shows "连接写作模型" || die "the page did not render"
press ctrl+q
wait_exit 20 && [ "$STATUS" = 0 ] || die "first run did not end with status 0"

sql "INSERT INTO settings(id,base_url,model,credential) VALUES(1,'https://api.example.com/v1','m','')" >/dev/null
sql "INSERT INTO articles(id,title,updated_at) VALUES('5b0f6f2e-8c1a-4d5e-9f00-1a2b3c4d5e6f','语音笔记的第一篇',1766300000000)" >/dev/null
start
wait_window || die "no window on the second run"
shows "语音笔记的第一篇" || die "list_articles did not reach the page"

# The page's process dies: the shell loads the page again, which asks for the list again.
web=$(for c in $(pgrep -P "$PID"); do [ "$(cat /proc/"$c"/comm)" = WebKitWebProces ] && echo "$c"; done | head -1)
[ -n "$web" ] || die "no web process found"
kill -9 "$web"
for _ in $(seq 1 40); do kill -0 "$web" 2>/dev/null || break; sleep 0.25; done
sleep 1
shows "语音笔记的第一篇" || die "the page did not come back after its process died"
press ctrl+q
wait_exit 20 && [ "$STATUS" = 0 ] || die "second run did not end with status 0"

# A tampered title that is not UTF-8: the store refuses the read with its generic message.
sql "UPDATE articles SET title=CAST(X'C3FF' AS TEXT)" >/dev/null
start
wait_window || die "no window on the third run"
shows "本地数据库操作失败。" || die "the store's message did not reach the page as a string"
press ctrl+q
wait_exit 20 && [ "$STATUS" = 0 ] || die "third run did not end with status 0"
