"""Loopback services around the real program, on the tests' one CA and HTTPS server
(tests/support/https_server.py): a chat-completions service that answers from a script and
records every request, and a download host for the speech model. Everything listens on loopback
addresses only."""
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
from http import HTTPStatus

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from https_server import HttpsServer, make_ca  # noqa: E402,F401  (make_ca: the world's CA)

# The download hosts the world maps to its loopback address (the certificate holds them all).
HOSTS = ["github.com", "release-assets.githubusercontent.com"]


def as_root(command, env=None):
    """`command` as root: unchanged when we are root, else through sudo, with exactly `env` (sudo
    would reset the environment)."""
    if os.geteuid() == 0:
        return list(command)
    env = os.environ if env is None else env
    return ["sudo", "-n", "--", "env", "-i", *(f"{k}={v}" for k, v in env.items()), *command]


# Binds a TCP socket as root and hands it over a Unix socket: the one privileged step of a server
# on a low port.
_BIND = r"""
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[2], int(sys.argv[3])))
with socket.socket(socket.AF_UNIX) as u:
    u.connect(sys.argv[1])
    socket.send_fds(u, [b"."], [s.fileno()])
"""


def listening_socket(address, port):
    """A TCP socket bound to (address, port) and listening; a port below 1024 is bound through sudo
    when we are not root."""
    if port >= 1024 or os.geteuid() == 0:
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((address, port))
    else:
        with tempfile.TemporaryDirectory() as d, socket.socket(socket.AF_UNIX) as server:
            path = os.path.join(d, "bind")
            server.bind(path)
            server.listen(1)
            server.settimeout(30)
            helper = subprocess.Popen(as_root(["/usr/bin/python3", "-c", _BIND, path, address, str(port)]),
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            try:
                conn, _ = server.accept()
                with conn:
                    _, fds, _, _ = socket.recv_fds(conn, 1, 1)
            except OSError as error:
                helper.kill()
                raise OSError(f"could not bind {address}:{port} through sudo: {error}: "
                              f"{helper.communicate()[1].strip()}") from error
            helper.wait(10)
            s = socket.socket(fileno=fds[0])
    s.listen(64)
    return s


class ModelService:
    """Answers POST /v1/chat/completions from a script of replies; records each request body."""

    def __init__(self, crt, key):
        self.requests = []
        self.replies = []  # (status, body dict or text)
        self.lock = threading.Lock()
        # Cleared by hold(): requests are recorded at once and answered after release().
        self.gate = threading.Event()
        self.gate.set()
        self.server = HttpsServer(crt, key, self._answer).start()
        self.port = self.server.server_address[1]
        self.url = f"https://127.0.0.1:{self.port}/v1"

    def _answer(self, request):
        with self.lock:
            self.requests.append({"path": request["target"], "headers": dict(request["headers"]),
                                  "body": request["body"]})
        self.gate.wait()
        with self.lock:
            status, reply = self.replies.pop(0) if self.replies else (500, {"error": "no reply scripted"})
        body = reply if isinstance(reply, str) else json.dumps(reply, ensure_ascii=False)
        return {"status": status, "reason": HTTPStatus(status).phrase, "body": body,
                "headers": {"Content-Type": "application/json"}}

    def reply_chat(self, content, status=200):
        """Queues one chat-completions answer whose message content is `content`."""
        self.replies.append((status, {
            "id": "chatcmpl-e2e", "object": "chat.completion", "created": int(time.time()), "model": "e2e",
            "choices": [{"index": 0, "message": {"role": "assistant", "content": content}, "finish_reason": "stop"}],
        }))

    def reply(self, status, body):
        self.replies.append((status, body))

    def hold(self):
        """Later requests wait for release() before they are answered."""
        self.gate.clear()

    def release(self):
        self.gate.set()

    def user_messages(self):
        out = []
        for r in self.requests:
            body = json.loads(r["body"])
            out.extend(m["content"] for m in body.get("messages", []) if m.get("role") == "user")
        return out

    def close(self):
        self.gate.set()
        self.server.shutdown()


class DownloadHost:
    """Serves the speech-model files over HTTPS on port 443 of a loopback address of the world's
    own (the real host names are mapped to it inside the program's private mount namespace, and
    other worlds on the machine use other addresses). Bodies trickle so that progress and cancel
    can be seen."""

    def __init__(self, crt, key, rate=40 * 1024 * 1024, address="127.0.0.1"):
        self.files = {}  # path -> size (bytes are zeros)
        self.rate = rate
        self.requests = []
        self.stall = threading.Event()
        self.server = HttpsServer(crt, key, self._answer, (address, 443), bind_and_activate=False)
        self.server.socket.close()
        self.server.socket = listening_socket(address, 443)
        self.server.server_address = self.server.socket.getsockname()
        self.server.start()

    def _answer(self, request):
        path = request["target"]
        self.requests.append(path)
        size = self.files.get(path)
        if size is None:
            return {"status": 404, "reason": "Not Found", "body": ""}
        return {"status": 200, "reason": "OK", "content_length": size,
                "headers": {"Content-Type": "application/octet-stream"}, "write": lambda out: self._trickle(out, size)}

    def _trickle(self, out, size):
        chunk = b"\0" * 65536
        sent, start = 0, time.monotonic()
        while sent < size:
            while self.stall.is_set():
                time.sleep(0.05)
            n = min(len(chunk), size - sent)
            out.write(chunk[:n])
            sent += n
            ahead = sent / self.rate - (time.monotonic() - start)
            if ahead > 0:
                time.sleep(ahead)

    def close(self):
        self.server.shutdown()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
