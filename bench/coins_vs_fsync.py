"""Durable coins over the coin box link, against the pace of the file system itself.

Usage: python3 bench/coins_vs_fsync.py <path to kavrod> [--seconds S] [--trials N] [--no-window]

Starts kavrod (use a Release build) in coin box server mode with the mock router, on a data
directory in TMPDIR (or --dir). A phone opens a coin window; a scripted coin box then sends
COIN, waits for its ACK, and sends the next: the daemon ACKs a coin only after its journal line
is flushed to storage, so this is the rate of durable coins. Beside it, on the same file system
(the data directory's), a loop appends a line of the length of a coin's journal line to a file
and flushes it with write + fsync each time: the rate the storage allows one flushed append at a
time. Trials of the two alternate, so a noisy disk hits both alike; the medians are compared.

Prints coins/s, fsync/s, their ratio (the goal is at least 0.9) and latency percentiles; and, to
tell the daemon's share of a coin's time from the link's, the round trip of the same lines with a
peer that answers at once and touches no disk.
"""

import argparse
import http.client
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from coinbox import CoinBox, random_key, tagged, write_bindings  # noqa: E402
from daemon import Daemon, free_port  # noqa: E402

CHIP = "be7cc0150001"
POST = {"x-kavro-portal": "1"}


def post(d, path, phone):
    """(status, parsed body) of a portal POST from the phone at address `phone`."""
    conn = http.client.HTTPConnection("127.0.0.1", d.portal_port, timeout=10,
                                      source_address=(phone, 0))
    try:
        conn.request("POST", path, body=b"", headers=POST)
        resp = conn.getresponse()
        return resp.status, json.loads(resp.read())
    finally:
        conn.close()


def coin_trial(d, box, first_seq, seconds, window):
    """Coins sent one at a time for `seconds`: each COIN waits for its ACK before the next is
    sent. Returns (next sequence number, coins per second, latencies). The box's side is kept
    lean (the expected ACK line is compared byte for byte, tag included) so that the figure is
    the daemon's."""
    # Each window from another phone, so that no phone reaches the portal's limit of POSTs.
    phone = "127.0.0.%d" % (2 + first_seq % 200)
    if window:
        status, opened = post(d, "/api/portal/coin-window", phone)
        if status != 200 or not opened.get("ok"):
            raise SystemExit("no window: %s %r" % (status, opened))
        box.expect("ENABLE 45")
    sock, key = box.sock, box.key
    sock.settimeout(10)
    buf = b""
    latencies = []
    seq = first_seq
    start = time.monotonic()
    end = start + seconds
    while time.monotonic() < end:
        line = tagged(key, "COIN %d 5" % seq)
        want = tagged(key, "ACK %d" % seq)
        t0 = time.perf_counter()
        sock.sendall(line)
        while True:
            nl = buf.find(b"\n")
            if nl < 0:
                got = sock.recv(4096)
                if not got:
                    raise SystemExit("the daemon closed the coin box connection")
                buf += got
                continue
            got, buf = buf[:nl + 1], buf[nl + 1:]
            if got == want:
                break
            if not got.startswith(b"ENABLE "):  # the window's extension after each coin
                raise SystemExit("unexpected answer %r to COIN %d" % (got, seq))
        latencies.append(time.perf_counter() - t0)
        seq += 1
    rate = (seq - first_seq) / (time.monotonic() - start)
    box._buf = buf  # what came after the last ACK goes back to the box's own reading
    if window:
        status, done = post(d, "/api/portal/coin-window/done", phone)
        if status != 200:
            raise SystemExit("finishing the window: %s %r" % (status, done))
        box.expect("DISABLE")
    box.inbox.clear()
    return seq, rate, latencies


def fsync_trial(path, line, seconds):
    """write + fsync of `line` at the end of a fresh file for `seconds`; returns (appends per
    second, latencies)."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o640)
    latencies = []
    try:
        start = time.monotonic()
        end = start + seconds
        while time.monotonic() < end:
            t0 = time.perf_counter()
            os.write(fd, line)
            os.fsync(fd)
            latencies.append(time.perf_counter() - t0)
        rate = len(latencies) / (time.monotonic() - start)
    finally:
        os.close(fd)
        os.unlink(path)
    return rate, latencies


# A peer that answers each line at once and touches no disk: what the round trip between two
# processes costs by itself.
ECHO_PEER = r"""
import socket
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(1)
print(srv.getsockname()[1], flush=True)
conn, _ = srv.accept()
conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
buf = b""
while True:
    got = conn.recv(4096)
    if not got:
        break
    buf += got
    while b"\n" in buf:
        line, buf = buf.split(b"\n", 1)
        conn.sendall(b"ACK " + line.split(b" ")[1] + b"*0123456789abcdef\n")
"""


class EchoPeer:
    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, "-c", ECHO_PEER], stdout=subprocess.PIPE)
        port = int(self.proc.stdout.readline())
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.settimeout(10)

    def close(self):
        self.sock.close()
        self.proc.wait(timeout=10)

    def trial(self, key, seconds):
        """The coin trial's exchange with the echo peer; returns (round trips per second,
        latencies)."""
        latencies = []
        buf = b""
        seq = 1
        start = time.monotonic()
        while time.monotonic() < start + seconds:
            line = tagged(key, "COIN %d 5" % seq)
            t0 = time.perf_counter()
            self.sock.sendall(line)
            while b"\n" not in buf:
                buf += self.sock.recv(4096)
            _, buf = buf.split(b"\n", 1)
            latencies.append(time.perf_counter() - t0)
            seq += 1
        return len(latencies) / (time.monotonic() - start), latencies


def coin_line_length(d):
    path = os.path.join(d.data_dir, "journal.jsonl")
    with open(path, "rb") as f:
        lengths = [len(line) for line in f if line.startswith(b'[{"t":"coin"')]
    return round(statistics.mean(lengths))


def percentiles(latencies):
    s = sorted(latencies)
    pick = lambda q: s[min(len(s) - 1, int(q * len(s)))] * 1000  # noqa: E731
    return "p50 %.2f ms, p90 %.2f ms, p99 %.2f ms" % (pick(0.5), pick(0.9), pick(0.99))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("kavrod")
    p.add_argument("--seconds", type=float, default=1.5, help="length of each trial")
    p.add_argument("--trials", type=int, default=10, help="trials of each kind")
    p.add_argument("--no-window", action="store_true",
                   help="send the coins with no window open (no ENABLE after each)")
    p.add_argument("--dir", default=None, help="where the data directory goes (default TMPDIR)")
    a = p.parse_args()
    window = not a.no_window
    if a.dir:
        tempfile.tempdir = a.dir

    port = free_port()
    key = random_key()
    d = Daemon(os.path.abspath(a.kavrod), env={
        "KAVRO_COIN_BOX": "wifi",
        "KAVRO_COINBOX_LISTEN": "127.0.0.1:%d" % port,
    })
    write_bindings(d.data_dir, {CHIP: key})  # as pairing would have left it
    with d:
        d.wait_for("coinbox.listening")
        d.wait_http("/api/portal/status")
        with CoinBox(("127.0.0.1", port), CHIP, key, timeout=10) as box:
            box.hello(seq=0)
            box.expect("DISABLE")
            # Warm-up: the first coins pay for the journal's first pages and the connection.
            seq, _, _ = coin_trial(d, box, 1, 1.0, window)
            line = b"x" * (coin_line_length(d) - 1) + b"\n"
            probe = os.path.join(d.data_dir, "fsync-probe")
            coins, raws, echoes, coin_lat, raw_lat, echo_lat = [], [], [], [], [], []
            echo = EchoPeer()
            try:
                for _ in range(a.trials):
                    seq, rate, lat = coin_trial(d, box, seq, a.seconds, window)
                    coins.append(rate)
                    coin_lat += lat
                    rate, lat = fsync_trial(probe, line, a.seconds)
                    raws.append(rate)
                    raw_lat += lat
                    rate, lat = echo.trial(key, a.seconds / 3)
                    echoes.append(rate)
                    echo_lat += lat
            finally:
                echo.close()
        fs = os.statvfs(d.data_dir)
    coin_rate = statistics.median(coins)
    raw_rate = statistics.median(raws)
    # Each coin trial is paired with the fsync trial right after it, on the disk of that moment.
    pair_ratio = statistics.median(c / r for c, r in zip(coins, raws))
    print("data directory file system: block size %d; coin journal line %d bytes; %s"
          % (fs.f_bsize, len(line), "coins in an open window" if window else "no window"))
    print("coins/s  %8.1f  %s; trials %s"
          % (coin_rate, percentiles(coin_lat), " ".join("%.0f" % c for c in coins)))
    print("fsync/s  %8.1f  %s; trials %s"
          % (raw_rate, percentiles(raw_lat), " ".join("%.0f" % r for r in raws)))
    print("ratio    %8.3f  of the medians; %.3f median of the paired trials (goal >= 0.9)"
          % (coin_rate / raw_rate, pair_ratio))
    # A coin costs at least one flushed append plus one round trip to the box.
    rtt = statistics.median(echo_lat)
    ceiling = 1 / (statistics.median(raw_lat) + rtt)
    print("round trip without disk %.3f ms p50 (%.0f/s): flushed append + round trip allow "
          "%.0f coins/s; the daemon reaches %.2f of that"
          % (rtt * 1000, statistics.median(echoes), ceiling,
             1 / statistics.median(coin_lat) / ceiling))
    print("load     %s" % " ".join("%.2f" % x for x in os.getloadavg()))


if __name__ == "__main__":
    main()
