"""A scripted coin box for end-to-end tests: speaks the tagged line protocol of the coin box link
over TCP, the way a paired box's firmware would, and also sends whatever bytes a test wants.

Standard library only. Typical use:

    key = random_key()
    write_bindings(data_dir, {"a1b2c3": key})
    ... start the daemon ...
    with CoinBox(("127.0.0.1", port), "a1b2c3", key) as box:
        box.hello(seq=0)
        box.expect("DISABLE")
        box.coin(1, 5)
        box.expect("ACK 1")

Commands from the daemon are kept in an inbox in arrival order; `expect` takes the first one that
matches and leaves the others for later, so a test can wait for "ACK 7" without losing the
"ENABLE" that came before it. Every command's tag is checked against the key.
"""

import hashlib
import hmac
import json
import os
import re
import secrets
import selectors
import socket
import time

BINDINGS_FILE = "bindings.json"

_COMMAND = re.compile(r"^(ENABLE [1-9][0-9]*|DISABLE|ACK [0-9]+|SEQ [0-9]+)$")


class BoxError(AssertionError):
    """The daemon did not answer as the protocol says (a bad tag, an unknown command, silence)."""


class Closed(BoxError):
    """The daemon closed the connection."""


class Silent(BoxError):
    """No command came within the time limit (the connection is still open)."""


def tag(key, body):
    """The tag of a line: the first 16 hex digits of HMAC-SHA256 over the body, keyed with the
    ASCII bytes of the key text."""
    if isinstance(body, str):
        body = body.encode("ascii")
    return hmac.new(key.encode("ascii"), body, hashlib.sha256).hexdigest()[:16]


def tagged(key, body):
    """The whole wire line of a body: body, "*", tag, line feed (bytes)."""
    if isinstance(body, str):
        body = body.encode("ascii")
    return body + b"*" + tag(key, body).encode("ascii") + b"\n"


def random_key():
    """A fresh key in the form the daemon hands out: 32 lower-case hex digits."""
    return secrets.token_hex(16)


def write_bindings(data_dir, bindings):
    """Writes the daemon's bindings file (chip id -> key) into `data_dir`, creating the directory;
    do it before the daemon starts, as pairing would have left it."""
    os.makedirs(data_dir, mode=0o750, exist_ok=True)
    path = os.path.join(data_dir, BINDINGS_FILE)
    with open(path, "w", encoding="ascii") as f:
        json.dump(dict(sorted(bindings.items())), f, indent=2)
    os.chmod(path, 0o640)
    return path


def read_bindings(data_dir):
    with open(os.path.join(data_dir, BINDINGS_FILE), encoding="ascii") as f:
        return json.load(f)


def _connect(addr, source, timeout):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        if source:
            sock.bind((source, 0))
        sock.settimeout(timeout)
        sock.connect(addr)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    except OSError:
        sock.close()
        raise
    return sock


def pair(addr, chip, source=None, timeout=5):
    """Asks the daemon for a key: sends "PAIR <chip>" on a fresh connection and returns the key of
    the "KEY ..." reply. Raises Closed when the daemon closes the connection without one (pairing
    is closed), BoxError on any other reply."""
    sock = _connect(addr, source, timeout)
    try:
        sock.sendall(("PAIR %s\n" % chip).encode("ascii"))
        data = b""
        deadline = time.monotonic() + timeout
        while b"\n" not in data:
            left = deadline - time.monotonic()
            if left <= 0:
                raise BoxError("no reply to PAIR within %ss" % timeout)
            sock.settimeout(left)
            try:
                got = sock.recv(256)
            except ConnectionResetError:
                got = b""
            if not got:
                raise Closed("pairing refused: connection closed (%r)" % data)
            data += got
    finally:
        sock.close()
    line = data.split(b"\n", 1)[0].decode("ascii", "replace")
    m = re.fullmatch(r"KEY ([0-9a-f]{32})", line)
    if not m:
        raise BoxError("unexpected reply to PAIR: %r" % line)
    return m.group(1)


class CoinBox:
    """One coin box connection. `addr` is (host, port); `source` an optional local address to
    connect from (another loopback address is another box on the WiFi)."""

    def __init__(self, addr, chip, key, source=None, fw="1.0.0", timeout=5, connect=True):
        self.addr = addr
        self.chip = chip
        self.key = key
        self.source = source
        self.fw = fw
        self.timeout = timeout
        self.sock = None
        self.inbox = []  # verified command bodies not yet taken by expect/next_command
        self.received = []  # every verified command body, in arrival order
        self._buf = b""
        self._eof = False
        if connect:
            self.connect()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ---- connection ----

    def connect(self):
        """(Re)connects; the inbox and the history start empty."""
        self.close()
        self.sock = _connect(self.addr, self.source, self.timeout)
        self.inbox = []
        self.received = []
        self._buf = b""
        self._eof = False
        return self

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    # ---- sending ----

    def send_raw(self, data):
        """Sends bytes as they are (a str is encoded as Latin-1, so any byte can be written)."""
        if isinstance(data, str):
            data = data.encode("latin-1")
        self.sock.sendall(data)

    def send(self, body, key=None):
        """Sends `body` tagged with the box's key (or `key`)."""
        self.send_raw(tagged(key or self.key, body))

    def hello(self, seq=0, fw=None, chip=None):
        self.send("HELLO %s %s %d" % (chip or self.chip, fw or self.fw, seq))

    def hb(self, uptime=0, slot_open=False):
        self.send("HB %d %s" % (uptime, "EN" if slot_open else "DIS"))

    def coin(self, seq, pulses):
        self.send("COIN %d %d" % (seq, pulses))

    def err(self, code):
        self.send("ERR %s" % code)

    # ---- receiving ----

    def _read(self, deadline):
        """Reads once into the buffer; False when the deadline passed first."""
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        self.sock.settimeout(left)
        try:
            got = self.sock.recv(4096)
        except socket.timeout:
            return False
        except ConnectionResetError:
            got = b""
        if not got:
            self._eof = True
        self._buf += got
        return True

    def _take_lines(self):
        while b"\n" in self._buf:
            raw, self._buf = self._buf.split(b"\n", 1)
            self._accept(raw)

    def _accept(self, raw):
        try:
            line = raw.decode("ascii")
        except UnicodeDecodeError:
            raise BoxError("non-ASCII command line %r" % raw)
        body, star, got = line.rpartition("*")
        if not star:
            raise BoxError("untagged command line %r" % line)
        if not hmac.compare_digest(got, tag(self.key, body)):
            raise BoxError("bad tag on command line %r" % line)
        if not _COMMAND.match(body):
            raise BoxError("unknown command %r" % body)
        self.inbox.append(body)
        self.received.append(body)

    def _pull(self, deadline):
        """Reads until at least one more command arrived; False on time-out. Raises Closed at the
        end of the connection."""
        before = len(self.received)
        while len(self.received) == before:
            if self._eof:
                raise Closed("connection closed by the daemon; inbox %r" % self.inbox)
            if not self._read(deadline):
                return False
            self._take_lines()
        return True

    def next_command(self, timeout=None):
        """The oldest command not yet taken, waiting up to `timeout` seconds for one."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while not self.inbox:
            if not self._pull(deadline):
                raise Silent("no command within the time limit")
        return self.inbox.pop(0)

    def expect(self, want, timeout=None):
        """Takes the first command that equals `want` (a text) or satisfies it (a function of the
        body); other commands stay in the inbox. Returns the body."""
        match = want if callable(want) else (lambda body: body == want)
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            for i, body in enumerate(self.inbox):
                if match(body):
                    return self.inbox.pop(i)
            if not self._pull(deadline):
                raise Silent("no %r within the time limit; inbox %r" % (want, self.inbox))

    def expect_prefix(self, prefix, timeout=None):
        """Like expect for the first command starting with `prefix` (e.g. "ENABLE "); returns the
        number that follows it."""
        body = self.expect(lambda b: b.startswith(prefix), timeout)
        return int(body[len(prefix):])

    def drain(self):
        """Takes and returns every command received so far, without waiting."""
        self.sock.setblocking(False)
        try:
            while not self._eof:
                try:
                    got = self.sock.recv(4096)
                except (BlockingIOError, InterruptedError):
                    break
                except ConnectionResetError:
                    got = b""
                if not got:
                    self._eof = True
                self._buf += got
        finally:
            self.sock.setblocking(True)
        self._take_lines()
        out, self.inbox = self.inbox, []
        return out

    def wait_closed(self, timeout=None):
        """Waits until the daemon closes the connection; returns the commands that came first.
        Raises BoxError when it stays open."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while not self._eof:
            if not self._read(deadline):
                raise BoxError("connection still open after the time limit")
            self._take_lines()
        self._take_lines()
        out, self.inbox = self.inbox, []
        return out


class Flood:
    """Many TCP connections to one address that never greet; they are held open until `close`.
    `closed_by_peer` counts those the other side has closed."""

    def __init__(self, addr, source=None):
        self.addr = addr
        self.source = source
        self.socks = []
        self.failed = 0

    def open(self, count, first_bytes=b"", timeout=5):
        """Opens `count` more connections; each sends `first_bytes` (no line feed, presumably)."""
        for _ in range(count):
            try:
                sock = _connect(self.addr, self.source, timeout)
                if first_bytes:
                    sock.sendall(first_bytes)
            except OSError:
                self.failed += 1
                continue
            self.socks.append(sock)
        return self

    def closed_by_peer(self):
        sel = selectors.DefaultSelector()
        try:
            for s in self.socks:
                sel.register(s, selectors.EVENT_READ)
            closed = 0
            for key, _ in sel.select(timeout=0):
                try:
                    got = key.fileobj.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT)
                except BlockingIOError:
                    continue
                except OSError:
                    got = b""
                if not got:
                    closed += 1
            return closed
        finally:
            sel.close()

    def close(self):
        for s in self.socks:
            s.close()
        self.socks = []
