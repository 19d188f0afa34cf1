"""Loopback services around the real program: a test CA, a chat-completions service that
answers from a script and records every request, and a download host for the speech model.
Everything listens on 127.0.0.1 only."""
import json
import os
import socket
import ssl
import subprocess
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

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


def make_ca(directory):
    """A test CA and one server certificate for 127.0.0.1 and the download host names."""
    os.makedirs(directory, exist_ok=True)
    ca_key, ca_crt = f"{directory}/ca.key", f"{directory}/ca.crt"
    key, csr, crt = f"{directory}/server.key", f"{directory}/server.csr", f"{directory}/server.crt"
    ext = f"{directory}/ext.cnf"
    run = lambda *a: subprocess.run(a, check=True, capture_output=True)  # noqa: E731
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_crt,
        "-days", "2", "-subj", "/CN=Velto e2e test CA")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1," + ",".join(f"DNS:{h}" for h in HOSTS) + "\n")
        f.write("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial", "-out", crt,
        "-days", "2", "-extfile", ext)
    return ca_crt, crt, key


def _context(crt, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(crt, key)
    return ctx


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class ModelService:
    """Answers POST /v1/chat/completions from a script of replies; records each request body."""

    def __init__(self, crt, key):
        self.requests = []
        self.replies = []  # (status, body dict or text)
        self.lock = threading.Lock()
        # Cleared by hold(): requests are recorded at once and answered after release().
        self.gate = threading.Event()
        self.gate.set()
        service = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                with service.lock:
                    service.requests.append({"path": self.path, "headers": dict(self.headers), "body": body})
                service.gate.wait()
                with service.lock:
                    status, reply = service.replies.pop(0) if service.replies else (500, {"error": "no reply scripted"})
                data = reply.encode() if isinstance(reply, str) else json.dumps(reply, ensure_ascii=False).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = _Server(("127.0.0.1", 0), Handler)
        self.server.socket = _context(crt, key).wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.url = f"https://127.0.0.1:{self.port}/v1"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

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
        host = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                host.requests.append(self.path)
                size = host.files.get(self.path)
                if size is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(size))
                self.end_headers()
                chunk = b"\0" * 65536
                sent, start = 0, time.monotonic()
                try:
                    while sent < size:
                        while host.stall.is_set():
                            time.sleep(0.05)
                        n = min(len(chunk), size - sent)
                        self.wfile.write(chunk[:n])
                        sent += n
                        ahead = sent / host.rate - (time.monotonic() - start)
                        if ahead > 0:
                            time.sleep(ahead)
                except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                    pass

        self.server = _Server((address, 443), Handler, bind_and_activate=False)
        self.server.socket.close()
        self.server.socket = listening_socket(address, 443)
        self.server.server_address = self.server.socket.getsockname()
        self.server.server_name, self.server.server_port = address, 443
        self.server.socket = _context(crt, key).wrap_socket(self.server.socket, server_side=True)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
