"""End-to-end tests of the portal under a slow-client flood: connections that hold half a request
open must be cut at their deadlines while the status keeps answering every phone.

Usage: python3 test_load.py <path to kavrod> [unittest options]

Only behaviour is checked here; how fast the status answers under the flood is measured by
bench/slowloris.py.
"""

import errno
import os
import selectors
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon import Daemon, run_tests  # noqa: E402

BINARY = None

# The portal's deadlines, counted from the moment a connection waits for a request: the header
# block must be in within 5 s, the whole request within 10 s.
HEADER_DEADLINE = 5.0
REQUEST_DEADLINE = 10.0
# How far from a deadline a close may be seen on a busy machine and still count as "at" it.
EARLY, LATE = 1.0, 3.0

HALF_HEADER = b"GET /api/portal/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "
HALF_BODY = (
    b"POST /api/portal/voucher HTTP/1.1\r\nHost: 127.0.0.1\r\nx-kavro-portal: 1\r\n"
    b"content-type: application/json\r\ncontent-length: 400\r\n\r\n{\"code\": \""
)


# Source addresses for the stalled connections, apart from the phones that poll the status. The
# portal lets one address hold only a few connections, so a stall of hundreds comes from many
# addresses, each within that share.
STALL_SOURCES = ["127.0.1.%d" % i for i in range(1, 101)]


class Stall:
    """Connections that each sent the start of a request and then hold it open, spread over
    `STALL_SOURCES` in turn. Every `trickle_every`-th one sends one more byte each second, as a
    client creeping towards the end of its request would."""

    def __init__(self, port, count, start, trickle_every=0):
        self.sel = selectors.DefaultSelector()
        self.opened = {}  # socket -> when it was connected
        self.closed = {}  # socket -> when the server was seen closing it
        self.trickling = set()
        for i in range(count):
            source = (STALL_SOURCES[i % len(STALL_SOURCES)], 0)
            s = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=source)
            s.sendall(start)
            s.setblocking(False)
            self.opened[s] = time.monotonic()
            self.sel.register(s, selectors.EVENT_READ)
            if trickle_every and i % trickle_every == 0:
                self.trickling.add(s)

    def close(self):
        for s in self.opened:
            s.close()
        if self.sel is not None:
            self.sel.close()
            self.sel = None

    def open_count(self):
        return len(self.opened) - len(self.closed)

    def _closed(self, s, now):
        if s not in self.closed:
            self.closed[s] = now
            self.sel.unregister(s)

    def watch(self, until, stop_when_all_closed=True):
        """Reads every connection until `until` (a monotonic time), recording when each one is
        closed by the server."""
        next_trickle = time.monotonic() + 1.0
        while time.monotonic() < until:
            if stop_when_all_closed and not self.open_count():
                return
            for key, _ in self.sel.select(timeout=0.05):
                s = key.fileobj
                try:
                    if s.recv(4096):
                        continue  # a reply is not a close; the end of the stream follows
                except BlockingIOError:
                    continue
                except OSError:
                    pass  # a reset is a close as well
                self._closed(s, time.monotonic())
            now = time.monotonic()
            if now >= next_trickle:
                next_trickle = now + 1.0
                for s in self.trickling:
                    if s in self.closed:
                        continue
                    try:
                        s.send(b"a")
                    except BlockingIOError:
                        pass
                    except OSError as e:
                        if e.errno not in (errno.EPIPE, errno.ECONNRESET):
                            raise
                        self._closed(s, now)

    def lifetimes(self, group=None):
        """Seconds from connect to close of each closed connection (of `group` when given)."""
        return [
            self.closed[s] - self.opened[s]
            for s in (group if group is not None else self.closed)
            if s in self.closed
        ]


class StatusPoller(threading.Thread):
    """Asks for the status over and over, each time from another phone's address, until
    stopped; keeps every (status, seconds) it saw."""

    PHONES = ["127.0.0.%d" % i for i in range(2, 42)]

    def __init__(self, daemon):
        super().__init__(daemon=True)
        self.d = daemon
        self.stop_event = threading.Event()
        self.results = []
        self.errors = []

    def run(self):
        i = 0
        while not self.stop_event.is_set():
            source = self.PHONES[i % len(self.PHONES)]
            i += 1
            start = time.monotonic()
            try:
                status, doc = self.d.request("GET", "/api/portal/status", source=source)
            except OSError as e:
                self.errors.append("%s: %r" % (source, e))
                continue
            self.results.append((status, time.monotonic() - start))
            if status == 200 and not doc["client"]["known"]:
                self.errors.append("%s: device not identified" % source)
            self.stop_event.wait(0.1)

    def stop(self):
        self.stop_event.set()
        self.join(timeout=30)


class SlowClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.d = Daemon(BINARY).__enter__()
        cls.d.wait_for("kavrod.started")
        status, _ = cls.d.wait_http("/api/portal/status")
        assert status == 200, status

    @classmethod
    def tearDownClass(cls):
        cls.d.__exit__(None, None, None)

    def hold(self, count, start, deadline, trickle_every):
        """Holds `count` stalled connections while the status is polled; returns the stall after
        the server closed them all (or the time ran out)."""
        poller = StatusPoller(self.d)
        stall = Stall(self.d.portal_port, count, start, trickle_every)
        self.addCleanup(stall.close)
        poller.start()
        try:
            stall.watch(until=time.monotonic() + deadline + LATE + 5)
        finally:
            poller.stop()
        self.assertEqual(stall.open_count(), 0, "connections the server never closed")
        self.assertEqual(poller.errors, [])
        # The status kept answering every phone all along, none of them refused or turned away.
        statuses = [status for status, _ in poller.results]
        self.assertGreaterEqual(len(statuses), 10, "too few status replies during the stall")
        self.assertEqual(set(statuses), {200})
        return stall

    def assertClosedAt(self, lifetimes, deadline):
        self.assertTrue(lifetimes)
        self.assertGreaterEqual(min(lifetimes), deadline - EARLY, "closed before the deadline")
        self.assertLessEqual(max(lifetimes), deadline + LATE, "held open past the deadline")

    def test_half_headers_are_cut_at_the_header_deadline_while_the_status_answers(self):
        stall = self.hold(500, HALF_HEADER, HEADER_DEADLINE, trickle_every=10)
        self.assertClosedAt(stall.lifetimes(), HEADER_DEADLINE)
        # A byte each second does not buy more time: the deadline holds from the first byte.
        self.assertEqual(len(stall.trickling), 50)
        self.assertClosedAt(stall.lifetimes(stall.trickling), HEADER_DEADLINE)

        # The closed connections gave their places back: as many again are taken in and held,
        # not dropped at once, and the status still answers beside them.
        stall.close()
        again = Stall(self.d.portal_port, 500, HALF_HEADER)
        self.addCleanup(again.close)
        again.watch(until=time.monotonic() + 1.0, stop_when_all_closed=False)
        self.assertEqual(again.open_count(), 500)
        status, _ = self.d.request("GET", "/api/portal/status", source="127.0.0.50")
        self.assertEqual(status, 200)

    def test_a_flood_past_the_connection_cap_does_not_lock_phones_out(self):
        # More stalled headers than the portal keeps open at once, from addresses that each stay
        # within their share: the flood's own oldest connections give way to newcomers, and
        # every phone is still answered.
        poller = StatusPoller(self.d)
        poller.start()
        try:
            stall = Stall(self.d.portal_port, 700, HALF_HEADER)
            self.addCleanup(stall.close)
            # Long enough for a few polls on a loaded machine, short of the header deadline.
            end = time.monotonic() + 4.0
            while time.monotonic() < end and len(poller.results) < 5:
                stall.watch(until=min(end, time.monotonic() + 0.5), stop_when_all_closed=False)
        finally:
            poller.stop()
        self.assertLess(stall.open_count(), 700, "the flood was never made to give way")
        self.assertGreater(stall.open_count(), 400, "the flood was cut at once, not by the cap")
        self.assertEqual(poller.errors, [])
        statuses = [status for status, _ in poller.results]
        self.assertGreaterEqual(len(statuses), 5, "too few status replies during the flood")
        self.assertEqual(set(statuses), {200})

    def test_half_bodies_are_cut_at_the_request_deadline_while_the_status_answers(self):
        stall = self.hold(50, HALF_BODY, REQUEST_DEADLINE, trickle_every=2)
        self.assertClosedAt(stall.lifetimes(), REQUEST_DEADLINE)
        self.assertClosedAt(stall.lifetimes(stall.trickling), REQUEST_DEADLINE)


if __name__ == "__main__":
    run_tests(globals(), many_sockets=True)
