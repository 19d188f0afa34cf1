#!/usr/bin/env python3
"""The tests' loopback servers: one test CA and one HTTPS server, for the C++ tests (as a program)
and the end-to-end world (imported, in its own process).

  https_server.py ca --dir D
      The test CA and one server certificate in D (see make_ca).
  https_server.py https --cert C --key K --dir D --log L
      HTTPS on 127.0.0.1. The first path segment of a request names its reply: D/<name>.json
      (see reply() for the keys). Every request is appended to L as one JSON line before the
      reply starts: {"method", "target", "headers": [[name, value]...], "body": hex}.
  https_server.py proxy --log L
      A plain CONNECT proxy on 127.0.0.1; appends {"connect": "host:port"} to L and tunnels.

The servers print the port on the first line of stdout once they listen, and stop on SIGTERM.
Imported: HttpsServer(cert, key, answer) serves in a thread, answer(request) giving each reply.
"""
import argparse
import json
import os
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time

# The names the server certificate holds besides 127.0.0.1: the C++ tests' own, and the download
# hosts the end-to-end world points at its loopback address.
HOSTS = ["localhost", "release.test", "assets.test", "github.com", "release-assets.githubusercontent.com"]

log_lock = threading.Lock()


def make_ca(directory):
    """Makes the test CA and a server certificate it signs, for 127.0.0.1 and HOSTS, in `directory`
    (P-256 keys, valid two days). Returns (CA certificate, server certificate, server key)."""
    os.makedirs(directory, exist_ok=True)
    ca_key, ca_crt = f"{directory}/ca.key", f"{directory}/ca.pem"
    key, csr, crt = f"{directory}/server.key", f"{directory}/server.csr", f"{directory}/server.pem"
    ext = f"{directory}/ext.cnf"
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    run("req", "-x509", *ec, "-keyout", ca_key, "-out", ca_crt, "-days", "2", "-subj", "/CN=Velto test CA")
    run("req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1," + ",".join(f"DNS:{h}" for h in HOSTS) + "\n")
        f.write("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial", "-out", crt, "-days", "2",
        "-extfile", ext)
    return ca_crt, crt, key


def log(path, entry):
    with log_lock, open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


def read_head(stream):
    lines = []
    while True:
        line = stream.readline(65537)
        if not line:
            return None
        if line in (b"\r\n", b"\n"):
            return lines
        lines.append(line.rstrip(b"\r\n").decode("latin-1"))


def reply(spec, out):
    """Keys: status, reason, headers ([[k, v]] or {k: v}), body (text) or body_file, content_length
    ("auto" | integer | null for none), chunked, chunk_size, head_delay, stall (seconds between
    head and body), drip (seconds between chunks), close_after (body bytes sent before closing),
    raw (bytes of text sent instead of everything else); in process also write (a function given
    the stream that sends the body itself, after the head)."""
    time.sleep(spec.get("head_delay", 0))
    if "raw" in spec:
        out.write(spec["raw"].encode("latin-1"))
        out.flush()
        time.sleep(spec.get("stall", 0))
        return
    if "body_file" in spec:
        with open(spec["body_file"], "rb") as f:
            body = f.read()
    else:
        body = spec.get("body", "").encode("utf-8")
    chunked = spec.get("chunked", False)
    head = "HTTP/1.1 %d %s\r\n" % (spec.get("status", 200), spec.get("reason", "X"))
    headers = spec.get("headers", [])
    for k, v in headers.items() if isinstance(headers, dict) else headers:
        head += "%s: %s\r\n" % (k, v)
    length = spec.get("content_length", "auto")
    if chunked:
        head += "Transfer-Encoding: chunked\r\n"
    elif length == "auto":
        head += "Content-Length: %d\r\n" % len(body)
    elif length is not None:
        head += "Content-Length: %d\r\n" % length
    head += "Connection: close\r\n\r\n"
    out.write(head.encode("latin-1"))
    out.flush()
    time.sleep(spec.get("stall", 0))
    if "write" in spec:
        spec["write"](out)
        out.flush()
        return
    limit = spec.get("close_after", len(body))
    body = body[:limit]
    size = spec.get("chunk_size", 65536)
    drip = spec.get("drip", 0)
    for i in range(0, len(body), size):
        block = body[i:i + size]
        if chunked:
            block = b"%x\r\n" % len(block) + block + b"\r\n"
        out.write(block)
        out.flush()
        if drip and i + size < len(body):
            time.sleep(drip)
    if chunked and limit == len(body):
        out.write(b"0\r\n\r\n")
    out.flush()


class Https(socketserver.BaseRequestHandler):
    def handle(self):
        try:
            conn = self.server.tls.wrap_socket(self.request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            stream = conn.makefile("rwb", buffering=0)
            lines = read_head(stream)
            if not lines:
                return
            method, target = lines[0].split(" ")[:2]
            headers = []
            for line in lines[1:]:
                name, _, value = line.partition(":")
                headers.append([name, value.strip()])
            length = next((int(v) for k, v in headers if k.lower() == "content-length"), 0)
            body = b""
            while len(body) < length:
                more = stream.read(length - len(body))
                if not more:
                    break
                body += more
            spec = self.server.answer({"method": method, "target": target, "headers": headers, "body": body})
            reply(spec, stream)
        except (ssl.SSLError, OSError, ValueError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class Proxy(socketserver.BaseRequestHandler):
    def handle(self):
        stream = self.request.makefile("rb", buffering=0)
        lines = read_head(stream)
        if not lines or not lines[0].startswith("CONNECT "):
            self.request.sendall(b"HTTP/1.1 405 No\r\nContent-Length: 0\r\n\r\n")
            return
        where = lines[0].split(" ")[1]
        log(self.server.log, {"connect": where})
        host, _, port = where.rpartition(":")
        try:
            upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
        except OSError:
            self.request.sendall(b"HTTP/1.1 502 No\r\nContent-Length: 0\r\n\r\n")
            return
        upstream.settimeout(None)
        self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        t = threading.Thread(target=pipe, args=(upstream, self.request), daemon=True)
        t.start()
        pipe(self.request, upstream)
        t.join()
        upstream.close()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass


class HttpsServer(Server):
    """HTTPS on `address`: every request, read whole as {"method", "target", "headers": [[name,
    value]...], "body": bytes}, goes to answer(request), which returns the reply's keys (see
    reply()). start() serves in a thread of this process."""

    def __init__(self, cert, key, answer, address=("127.0.0.1", 0), bind_and_activate=True):
        super().__init__(address, Https, bind_and_activate)
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls.load_cert_chain(cert, key)
        self.answer = answer

    def start(self):
        threading.Thread(target=self.serve_forever, daemon=True).start()
        return self


def answer_from_files(folder, log_file):
    """The program's answer: logs the request (its body as hex), then replies from
    folder/<first path segment>.json, or 404."""

    def answer(request):
        log(log_file, dict(request, body=request["body"].hex()))
        name = request["target"].lstrip("/").split("/")[0].split("?")[0]
        path = os.path.join(folder, name + ".json")
        if name and os.path.isfile(path):
            with open(path, encoding="utf-8") as f:
                return json.load(f)
        return {"status": 404, "body": ""}

    return answer


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["ca", "https", "proxy"])
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--dir")
    p.add_argument("--log")
    a = p.parse_args()
    if a.mode == "ca":
        make_ca(a.dir)
        return
    if a.mode == "https":
        server = HttpsServer(a.cert, a.key, answer_from_files(a.dir, a.log))
    else:
        server = Server(("127.0.0.1", 0), Proxy)
        server.log = a.log
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
