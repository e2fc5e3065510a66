"""Starts the real kavrod binary for end-to-end tests and reads its JSON log lines."""

import functools
import http.client
import json
import os
import resource
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request


# The checkout's portal page.
PORTAL_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "portal")

# The words put before the binary on its command line: a kavrod built for another architecture
# runs under an emulator, e.g. KAVRO_E2E_EMULATOR="qemu-mipsel -L /usr/mipsel-linux-gnu". Signals
# sent to the emulator reach the guest, and its exit status is the guest's.
EMULATOR = shlex.split(os.environ.get("KAVRO_E2E_EMULATOR", ""))


def binary_argument():
    """The kavrod path given as the first command-line argument, taken off the arguments so that
    unittest reads only its own options."""
    if len(sys.argv) < 2:
        sys.exit("usage: %s <kavrod> [unittest options]" % os.path.basename(sys.argv[0]))
    return os.path.abspath(sys.argv.pop(1))


def run_tests(module_globals, many_sockets=False, modules=()):
    """The main of a test file: takes the kavrod path off the command line into the module's
    BINARY (and that of the test `modules` whose tests the file runs too) and runs the file's
    tests. `many_sockets` raises the open file limit first."""
    module_globals["BINARY"] = binary_argument()
    for module in modules:
        module.BINARY = module_globals["BINARY"]
    if many_sockets:
        make_room_for_sockets()
    unittest.main(verbosity=2)


def make_room_for_sockets(count=4096):
    """Raises the open file limit to `count` descriptors (or the hard limit), for tests that hold
    hundreds of client sockets where the default limit is 1024."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < count:
        room = count if hard == resource.RLIM_INFINITY else min(count, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (room, hard))


_given_ports = set()


def free_port():
    """A TCP port on 127.0.0.1 that was free a moment ago, never one this process was given
    before: the system may hand a port just let go straight out again, and two listeners of one
    daemon must not share it."""
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port not in _given_ports:
            _given_ports.add(port)
            return port


class Reply:
    """One HTTP answer as it came: status, headers (names in lower case) and the body's bytes."""

    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body)


class _SourceHandler(urllib.request.HTTPHandler):
    """Opens each connection from the given local address."""

    def __init__(self, source):
        super().__init__()
        self.source = source

    def http_open(self, req):
        conn = functools.partial(http.client.HTTPConnection, source_address=(self.source, 0))
        return self.do_open(conn, req)


class Daemon:
    """One kavrod process with a temporary data directory, a simulated coin box and the mock
    router, listening on ephemeral loopback ports. Use as a context manager."""

    def __init__(self, binary, env=None, portal_dir=None, args=()):
        self.binary = binary
        self.args = list(args)
        self.tmp = tempfile.mkdtemp(prefix="kavro-e2e-")
        self.data_dir = os.path.join(self.tmp, "data")
        self.portal_port = free_port()
        self.admin_port = free_port()
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "KAVRO_COIN_BOX": "simulated",
            "KAVRO_ROUTER": "mock",
            "KAVRO_DATA_DIR": self.data_dir,
            "KAVRO_PORTAL_DIR": portal_dir or PORTAL_DIR,
            "KAVRO_PORTAL_LISTEN": "127.0.0.1:%d" % self.portal_port,
            "KAVRO_ADMIN_LISTEN": "127.0.0.1:%d" % self.admin_port,
            "KAVRO_CREDENTIALS_FILE": os.path.join(self.tmp, "device-credentials.json"),
            "KAVRO_RESET_FLAG": os.path.join(self.tmp, "reset", "owner-reset"),
            "TMPDIR": self.tmp,
        }
        # Sanitizer builds: a leak report at exit must not turn a clean stop into a failure the
        # test did not cause.
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if key in os.environ:
                self.env[key] = os.environ[key]
        self.env.update(env or {})
        self.proc = None
        self.events = []
        self.stderr = ""
        self._cond = threading.Condition()
        self._readers = []

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self):
        self.proc = subprocess.Popen(
            EMULATOR + [self.binary] + self.args,
            env=self.env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        self._readers = [
            threading.Thread(target=self._read_stdout, daemon=True),
            threading.Thread(target=self._read_stderr, daemon=True),
        ]
        for t in self._readers:
            t.start()

    def _read_stdout(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").strip()
            if not line:
                continue
            try:
                event = json.loads(line)
            except ValueError:
                event = {"msg": "<not json>", "line": line}
            with self._cond:
                self.events.append(event)
                self._cond.notify_all()

    def _read_stderr(self):
        data = self.proc.stderr.read().decode("utf-8", "replace")
        with self._cond:
            self.stderr = data

    def wait_for(self, msg, timeout=20, count=1):
        """The first `count` events named `msg`, waiting up to `timeout` seconds for them."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [e for e in self.events if e.get("msg") == msg]
                if len(found) >= count:
                    return found[:count]
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reading()):
                    raise AssertionError(
                        "no %d x %r within %ss; events: %s; stderr: %s"
                        % (count, msg, timeout, self.names(), self.stderr)
                    )
                self._cond.wait(min(left, 0.2))

    def _reading(self):
        return any(t.is_alive() for t in self._readers)

    def names(self):
        with self._cond:
            return [e.get("msg") for e in self.events]

    def signal(self, signo=signal.SIGTERM):
        self.proc.send_signal(signo)

    def wait_exit(self, timeout=20):
        code = self.proc.wait(timeout=timeout)
        for t in self._readers:
            t.join(timeout=5)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return code

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.wait_exit(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.wait_exit()

    # ---- data directory ----

    def files(self):
        """{name: bytes} of every file in the data directory."""
        out = {}
        for name in sorted(os.listdir(self.data_dir)):
            path = os.path.join(self.data_dir, name)
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    out[name] = f.read()
        return out

    def journal(self):
        """Every record of the journal in the data directory, in order (each line is a batch)."""
        path = os.path.join(self.data_dir, "journal.jsonl")
        with open(path, encoding="utf-8") as f:
            return [r for line in f if line.strip() for r in json.loads(line)]

    # ---- HTTP ----

    def request(self, method, path, body=None, headers=None, port=None, timeout=10, source=None):
        """(status, parsed JSON or raw bytes) of one request to the portal (or `port`). With
        `source` (a loopback address such as "127.0.0.7") the request comes from that address,
        so that the mock router sees another phone."""
        url = "http://127.0.0.1:%d%s" % (port or self.portal_port, path)
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
        if data is not None:
            req.add_header("content-type", "application/json")
        opener = urllib.request.build_opener(_SourceHandler(source)) if source else None
        try:
            with (opener.open if opener else urllib.request.urlopen)(req, timeout=timeout) as resp:
                status, raw = resp.status, resp.read()
        except urllib.error.HTTPError as e:
            status, raw = e.code, e.read()
        try:
            return status, json.loads(raw)
        except ValueError:
            return status, raw

    def wait_ready(self, count=1):
        """Waits for the `count`th start and for the simulated coin box's greeting, which the
        daemon sends just after it logs the start: the reader is online. Returns the status."""
        self.wait_for("kavrod.started", count=count)
        deadline = time.monotonic() + 20
        while True:
            status, doc = self.wait_http("/api/portal/status")
            if status == 200 and doc["slot"]["state"] == "idle":
                return doc
            if time.monotonic() > deadline:
                raise AssertionError("reader never online: %s" % (doc,))
            time.sleep(0.05)

    def wait_http(self, path, port=None, timeout=20):
        """Polls until the server answers `path` at all; returns (status, body)."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                return self.request("GET", path, port=port, timeout=2)
            except (OSError, urllib.error.URLError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)

    def http(self, method, path, data=None, headers=None, source=None, host="127.0.0.1",
             port=None, timeout=10):
        """One request sent exactly as given: `data` (bytes or text) is the body and no header is
        added but those http.client always sends (host, accept-encoding, content-length). `source`
        is the local address to send from: to the mock router another 127.0.0.x address is
        another phone. Returns a Reply."""
        conn = http.client.HTTPConnection(
            host, port or self.portal_port, timeout=timeout,
            source_address=(source, 0) if source else None)
        try:
            if isinstance(data, str):
                data = data.encode()
            conn.request(method, path, body=data, headers=headers or {})
            resp = conn.getresponse()
            body = resp.read()
            return Reply(resp.status, {k.lower(): v for k, v in resp.getheaders()}, body)
        finally:
            conn.close()
