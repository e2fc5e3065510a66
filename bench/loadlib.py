"""Shared pieces of the load benchmarks (bench/static_vs_nginx.py, bench/status_p99.py,
bench/slowloris.py): building the Release daemon, starting it, a small asyncio HTTP client whose
connections come from chosen loopback addresses, and the figures they print.

Python 3 standard library only. Every client connects to addresses on this machine only.
"""

import argparse
import asyncio
import os
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from daemon import PORTAL_DIR, Daemon, free_port  # noqa: E402,F401

STATUS_PATH = "/api/portal/status"


def common_args(description):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument(
        "--binary",
        help="kavrod to measure (default: build a Release kavrod in build/bench, the tree "
        "scripts/bench.sh uses, or $KAVRO_BENCH_BUILD)",
    )
    return parser


def build_kavrod():
    """Builds the Release daemon the way scripts/bench.sh configures its tree; returns its
    path. Build output goes to standard error so that standard output holds only figures."""
    build = os.environ.get("KAVRO_BENCH_BUILD", os.path.join(ROOT, "build", "bench"))
    run = lambda *cmd: subprocess.run(cmd, check=True, stdout=sys.stderr)  # noqa: E731
    run(os.path.join(ROOT, "scripts", "install-deps.sh"))
    run("cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
        "-DKAVRO_BENCH=ON", "-DKAVRO_TESTS=OFF")
    run("ninja", "-C", build, "-j2", "kavrod")
    return os.path.join(build, "kavrod")


def binary_from(args):
    return os.path.abspath(args.binary) if args.binary else build_kavrod()


def ensure_tools(*names):
    """Installs the benchmark-only tools (wrk, nginx) when one of them is missing."""
    if all(shutil.which(n) or os.path.exists("/usr/sbin/" + n) for n in names):
        return
    subprocess.run([os.path.join(ROOT, "scripts", "bench-deps.sh")], check=True,
                   stdout=sys.stderr)


def start_daemon(binary, env=None):
    """The daemon with the simulated coin box and the mock router (which takes every 127.0.0.x
    address for its own phone), serving portal/; stop it with stop_daemon."""
    d = Daemon(binary, env=env).__enter__()
    d.wait_for("kavrod.started")
    status, _ = d.wait_http(STATUS_PATH)
    if status != 200:
        stop_daemon(d)
        raise SystemExit("the daemon's status answered %d" % status)
    return d


def stop_daemon(d):
    d.__exit__(None, None, None)


def machine_load():
    one, five, fifteen = os.getloadavg()
    return "load average %.2f, %.2f, %.2f on %d cores" % (one, five, fifteen, os.cpu_count())


def phone_address(i):
    """The i-th phone's loopback address: 127.0.0.2, 127.0.0.3, ... (127.0.0.1 stays the
    benchmark's own)."""
    if not 0 <= i < 253:
        raise ValueError("at most 253 phones fit in 127.0.0.2-254")
    return "127.0.0.%d" % (i + 2)


def percentile(sorted_values, p):
    """Nearest-rank percentile of an ascending list."""
    if not sorted_values:
        return float("nan")
    rank = max(1, -(-len(sorted_values) * p // 100))
    return sorted_values[int(rank) - 1]


def latency_line(label, seconds):
    s = sorted(seconds)
    if not s:
        return "%s: no replies" % label
    ms = lambda v: v * 1000.0  # noqa: E731
    return "%s: n=%d p50=%.2f ms p95=%.2f ms p99=%.2f ms max=%.2f ms" % (
        label, len(s), ms(percentile(s, 50)), ms(percentile(s, 95)), ms(percentile(s, 99)),
        ms(s[-1]))


class HttpError(Exception):
    pass


async def read_reply(reader):
    """(status, body, keep-alive) of one HTTP/1.1 reply with a content-length."""
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ", 2)
    if len(parts) < 2 or not parts[1].isdigit():
        raise HttpError("bad status line %r" % lines[0])
    length = 0
    keep_alive = True
    for line in lines[1:]:
        name, _, value = line.partition(":")
        name = name.strip().lower()
        if name == "content-length":
            length = int(value.strip())
        elif name == "connection" and value.strip().lower() == "close":
            keep_alive = False
    body = await reader.readexactly(length) if length else b""
    return int(parts[1]), body, keep_alive


class Phone:
    """One phone polling a path at a fixed rate from its own loopback address, over one kept-alive
    connection (renewed when the server ends it) or a fresh connection per request."""

    def __init__(self, port, source, path=STATUS_PATH, keep_alive=True, timeout=10.0):
        self.port = port
        self.source = source
        self.path = path
        self.keep_alive = keep_alive
        self.timeout = timeout
        self.reader = self.writer = None
        self.latencies = []  # seconds, of replies with status 200
        self.statuses = {}  # status -> count
        self.errors = {}  # error kind -> count
        self.connects = 0

    def _drop(self):
        if self.writer is not None:
            self.writer.close()
        self.reader = self.writer = None

    async def _once(self):
        if self.writer is None:
            self.reader, self.writer = await asyncio.open_connection(
                "127.0.0.1", self.port, local_addr=(self.source, 0))
            self.connects += 1
        connection = "keep-alive" if self.keep_alive else "close"
        self.writer.write(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: %s\r\n\r\n"
                           % (self.path, connection)).encode())
        await self.writer.drain()
        status, _, server_keeps = await read_reply(self.reader)
        if not (self.keep_alive and server_keeps):
            self._drop()
        return status

    async def request(self):
        """One request; its time counts from before the connect when a new connection is
        needed, as a phone would feel it."""
        start = time.perf_counter()
        try:
            status = await asyncio.wait_for(self._once(), self.timeout)
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, HttpError,
                asyncio.TimeoutError) as e:
            kind = type(e).__name__
            self.errors[kind] = self.errors.get(kind, 0) + 1
            self._drop()
            return
        elapsed = time.perf_counter() - start
        self.statuses[status] = self.statuses.get(status, 0) + 1
        if status == 200:
            self.latencies.append(elapsed)

    async def poll(self, start_at, interval, until):
        """Requests at start_at, start_at + interval, ... while before `until` (loop times)."""
        loop = asyncio.get_running_loop()
        at = start_at
        while at < until:
            delay = at - loop.time()
            if delay > 0:
                await asyncio.sleep(delay)
            await self.request()
            at += interval
        self._drop()


def summarize_phones(phones):
    """(all latencies, status counts, error counts, connects) over every phone."""
    latencies, statuses, errors, connects = [], {}, {}, 0
    for p in phones:
        latencies += p.latencies
        connects += p.connects
        for k, v in p.statuses.items():
            statuses[k] = statuses.get(k, 0) + v
        for k, v in p.errors.items():
            errors[k] = errors.get(k, 0) + v
    return latencies, statuses, errors, connects
