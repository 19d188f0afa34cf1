"""One scenario's world: the real program started in a private mount namespace that trusts a test
CA and maps the download host to 127.0.0.1, a sound server with a null output and a test tone or a
spoken clip as input, and the loopback services. Runs inside scripts/headless (private session
bus, X server, unlocked key store, fresh XDG folders)."""
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import threading
import time
import wave

from .driver import Failure, Window
from .services import HOSTS, DownloadHost, ModelService, as_root, make_ca

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
MARK = "# velto-e2e loopback names"
MIC_RATE = 48000


def _samples(source):
    """One loop of the microphone's input as s16le mono at MIC_RATE: a 440 Hz tone, or a WAV file
    (mono, 16 bit, MIC_RATE)."""
    if source is None:
        import math
        import struct
        # One second holds 440 whole cycles, so the loop has no seam.
        return b"".join(struct.pack("<h", int(6000 * math.sin(2 * math.pi * 440 * i / MIC_RATE)))
                        for i in range(MIC_RATE))
    with wave.open(source) as w:
        if (w.getnchannels(), w.getsampwidth(), w.getframerate()) != (1, 2, MIC_RATE):
            raise Failure(f"{source} is not mono 16-bit {MIC_RATE} Hz")
        return w.readframes(w.getnframes())


def _feed(player, data):
    """Writes `data` over and over into the player's input; the player's stream to the
    microphone's sink runs at that sink's clock, so the microphone hears it in real time."""
    try:
        while True:
            player.stdin.write(data)
            player.stdin.flush()
    except (BrokenPipeError, ValueError, OSError):
        pass


# Inside the namespace the two files are replaced by copies; the program is started only when
# both took, so it can never reach the real hosts. The mounts need root; the program runs as the
# user who runs the roads.
LAUNCH = r"""
set -e
if [ -n "${VELTO_E2E_TMPFS:-}" ]; then
  mount -t tmpfs -o "size=$VELTO_E2E_TMPFS,mode=0755,uid=$VELTO_E2E_UID,gid=$VELTO_E2E_GID" velto-e2e "$XDG_DATA_HOME"
fi
mount --bind "$VELTO_E2E_BUNDLE" /etc/ssl/certs/ca-certificates.crt
mount --bind "$VELTO_E2E_HOSTS" /etc/hosts
grep -q "velto-e2e" /etc/hosts || exit 97
grep -q "Velto e2e test CA" /etc/ssl/certs/ca-certificates.crt || exit 98
[ "$VELTO_E2E_UID" = 0 ] || exec setpriv --reuid="$VELTO_E2E_UID" --regid="$VELTO_E2E_GID" --init-groups -- "$@"
exec "$@"
"""


def _as_user(command):
    """`command` run by root as the user who runs the roads (unchanged when that is root)."""
    if os.geteuid() == 0:
        return list(command)
    return ["setpriv", f"--reuid={os.getuid()}", f"--regid={os.getgid()}", "--init-groups", "--", *command]


def _children(pid):
    """Every process below `pid`, nearest first."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop(0)
        try:
            with open(f"/proc/{p}/task/{p}/children") as f:
                kids = [int(k) for k in f.read().split()]
        except OSError:
            kids = []
        out += kids
        todo += kids
    return out


def _argv0(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().split(b"\0")[0].decode(errors="replace")
    except OSError:
        return None


class World:
    def __init__(self, binary, shots_dir, label, data_dir=None):
        self.binary = binary
        self.tmp = tempfile.mkdtemp(prefix="velto-e2e-")
        self.data = data_dir or os.path.join(os.environ["XDG_DATA_HOME"], "app.velto.Velto")
        self.ca, self.crt, self.key = make_ca(os.path.join(self.tmp, "ca"))
        self.bundle = os.path.join(self.tmp, "ca-bundle.crt")
        with open(self.bundle, "wb") as out:
            with open(SYSTEM_BUNDLE, "rb") as f:
                out.write(f.read())
            with open(self.ca, "rb") as f:
                out.write(b"\n# Velto e2e test CA\n" + f.read())
        # Port 443 of an address of its own: worlds running side by side do not meet.
        self.loopback = "127.%d.%d.%d" % tuple(random.randint(1, 254) for _ in range(3))
        self.hosts = os.path.join(self.tmp, "hosts")
        with open(self.hosts, "w") as out:
            with open("/etc/hosts") as f:
                out.write(f.read())
            out.write(f"\n{MARK}\n" + "".join(f"{self.loopback} {h}\n" for h in HOSTS) + "# velto-e2e\n")
        self.model = ModelService(self.crt, self.key)
        self._download = None
        self.proc = None
        self.stderr_path = os.path.join(self.tmp, "stderr")
        self.win = Window(shots_dir, label)
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        self.sound = None
        self.env = dict(os.environ)
        self.scheme_name = os.environ.get("VELTO_E2E_SCHEME", "light")
        if self.scheme_name != "light":
            self.scheme(self.scheme_name)

    def scheme(self, name):
        """The desktop's colour scheme as a user sets it: GNOME's interface key, read through the
        keyfile backend (no portal runs here). Takes effect at the next start."""
        conf = os.path.join(os.environ["XDG_CONFIG_HOME"], "glib-2.0", "settings")
        os.makedirs(conf, exist_ok=True)
        with open(os.path.join(conf, "keyfile"), "w") as f:
            f.write(f"[org/gnome/desktop/interface]\ncolor-scheme='prefer-{name}'\n")
        self.env["GSETTINGS_BACKEND"] = "keyfile"

    # --- sound ---
    def start_sound(self, source=None):
        """A sound server with two null sinks: the program's output, and the microphone, whose
        monitor is the default input. A player feeds the microphone a test tone, or a WAV file
        looped, at the pace of its sink's clock (PulseAudio's own sine source hands out two
        seconds in one burst, and its pipe source a second at the stream's start, which no
        microphone does)."""
        with open(os.path.join(self.home, ".asoundrc"), "w") as f:
            f.write("pcm.!default { type pulse }\nctl.!default { type pulse }\n")
        env = dict(self.env, HOME=self.home)
        args = ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--log-target=stderr",
                "--load=module-native-protocol-unix",
                "--load=module-null-sink sink_name=velto_out",
                "--load=module-null-sink sink_name=velto_mic"]
        self.sound = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if subprocess.run(["pactl", "info"], env=env, capture_output=True).returncode == 0:
                break
            time.sleep(0.1)
        else:
            raise Failure("the sound server did not start")
        subprocess.run(["pactl", "set-default-sink", "velto_out"], env=env, check=True)
        subprocess.run(["pactl", "set-default-source", "velto_mic.monitor"], env=env, check=True)
        self.env["HOME"] = self.home
        self._player = subprocess.Popen(["pacat", "--playback", "--device=velto_mic", "--format=s16le",
                                         f"--rate={MIC_RATE}", "--channels=1", "--latency-msec=20"],
                                        env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        threading.Thread(target=_feed, args=(self._player, _samples(source)), daemon=True).start()

    def _sink(self, name):
        out = subprocess.run(["pactl", "list", "short", "sinks"], env=self.env, capture_output=True, text=True)
        return next((line.split()[0] for line in out.stdout.splitlines() if line.split()[1:2] == [name]), None)

    def sink_inputs(self):
        """The streams playing to the program's output (the microphone's player is not one)."""
        sink = self._sink("velto_out")
        out = subprocess.run(["pactl", "list", "short", "sink-inputs"], env=self.env, capture_output=True, text=True)
        return [line for line in out.stdout.splitlines() if line.split()[1:2] == [sink]]

    def source_outputs(self):
        out = subprocess.run(["pactl", "list", "short", "source-outputs"], env=self.env, capture_output=True, text=True)
        return [line for line in out.stdout.splitlines() if line.strip()]

    @property
    def download(self):
        if self._download is None:
            self._download = DownloadHost(self.crt, self.key, address=self.loopback)
        return self._download

    # --- the program ---
    def start(self, env=None, tmpfs=None):
        """Starts the program; with `tmpfs` (a size such as "2m") its data folder is a private
        tmpfs of that size, seen only inside its mount namespace."""
        self.tmpfs = tmpfs
        e = dict(self.env, VELTO_E2E_BUNDLE=self.bundle, VELTO_E2E_HOSTS=self.hosts, VELTO_E2E_TMPFS=tmpfs or "",
                 VELTO_E2E_UID=str(os.getuid()), VELTO_E2E_GID=str(os.getgid()))
        e.update(env or {})
        self.stderr = open(self.stderr_path, "ab")
        self._pid = None
        self.proc = subprocess.Popen(as_root(["unshare", "-m", "--propagation", "private", "--", "bash", "-c", LAUNCH,
                                              "_", self.binary], e),
                                     env=e, stdout=subprocess.DEVNULL, stderr=self.stderr)
        self.win.wid = None
        self.win.window_id()
        return self.proc

    def wait_exit(self, timeout=20):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"the program did not end within {timeout} s")

    def quit(self):
        self.win.key("ctrl+q")
        return self.wait_exit()

    @property
    def pid(self):
        """The program's process: unshare execs bash, which execs the program (through setpriv when
        not root); under sudo it is sudo's child."""
        if self._pid is None and os.geteuid() == 0:
            self._pid = self.proc.pid
        for _ in range(100):
            if self._pid is not None:
                break
            self._pid = next((p for p in _children(self.proc.pid) if _argv0(p) == self.binary), None)
            if self._pid is None:
                time.sleep(0.05)
        if self._pid is None:
            raise Failure("the program's process was not found")
        return self._pid

    def kill(self):
        if self.proc and self.proc.poll() is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass  # gone already; sudo is about to follow
            except Failure:
                # Still in the root part of the start: only root can end it.
                kids = _children(self.proc.pid)
                if kids:
                    subprocess.run(as_root(["kill", "-KILL", *map(str, kids)]), check=False)
            self.proc.wait(10)

    def inside(self, *command):
        """Runs a command in the program's mount namespace (where its private tmpfs is), as the user."""
        return subprocess.run(as_root(["nsenter", "-t", str(self.pid), "-m", "--", *_as_user(command)]),
                              capture_output=True, text=True)

    def sql(self, query, args=()):
        if getattr(self, "tmpfs", None):
            import json
            code = ("import json,sqlite3,sys; d=sqlite3.connect(sys.argv[1]); "
                    "r=d.execute(sys.argv[2], json.loads(sys.argv[3])).fetchall(); d.commit(); print(json.dumps(r))")
            out = self.inside("/usr/bin/python3", "-c", code, os.path.join(self.data, "velto.sqlite3"), query,
                              json.dumps(list(args)))
            if out.returncode != 0:
                raise Failure(f"sql inside the namespace failed: {out.stderr}")
            return [tuple(r) for r in json.loads(out.stdout)]
        db = sqlite3.connect(os.path.join(self.data, "velto.sqlite3"))
        try:
            rows = db.execute(query, args).fetchall()
            db.commit()
            return rows
        finally:
            db.close()

    def stderr_text(self):
        try:
            with open(self.stderr_path, errors="replace") as f:
                return "".join(line for line in f if "dbus-daemon" not in line)
        except OSError:
            return ""

    def close(self):
        self.kill()
        self.model.close()
        if self._download:
            self._download.close()
        if self.sound:
            self._player.kill()
            self._player.wait(5)
            self.sound.terminate()
            self.sound.wait(5)
        shutil.rmtree(self.tmp, ignore_errors=True)
