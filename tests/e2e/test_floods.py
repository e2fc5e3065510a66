"""End-to-end test of the portal while one address floods it: hundreds of connections that each
declare a body and then send it a byte at a time, reconnecting whenever the portal closes one.
Another phone must still load the page and follow its status all along.

Usage: python3 test_floods.py <path to kavrod> [unittest options]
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

FLOODER = "127.0.0.9"
PHONE = "127.0.0.2"
# More than the portal's whole connection cap, from one address.
FLOOD_CONNECTIONS = 600
# Past the portal's request deadline (10 s), so the flood's first connections are cut and it
# reconnects while the phone is being served.
FLOOD_SECONDS = 13.0
TRICKLE_BODY = (
    b"POST /api/portal/voucher HTTP/1.1\r\nHost: 127.0.0.1\r\nx-kavro-portal: 1\r\n"
    b"content-type: application/json\r\ncontent-length: 4000\r\n\r\n{"
)
PAGE_FILES = ["/", "/app.js", "/texts.js", "/style.css"]


class Flood(threading.Thread):
    """Keeps FLOOD_CONNECTIONS connections from FLOODER open, each one trickling a declared body;
    every connection the portal closes is replaced at the next trickle, once a second."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.stop_event = threading.Event()
        self.sel = selectors.DefaultSelector()
        self.started = threading.Event()
        self.closed_by_server = 0
        self.to_reopen = 0
        # The connections the portal kept open, counted a second after each round of reopening.
        self.held = []

    def _open(self):
        try:
            s = socket.create_connection(
                ("127.0.0.1", self.port), timeout=2, source_address=(FLOODER, 0))
            s.sendall(TRICKLE_BODY)
        except OSError:
            self.closed_by_server += 1
            self.to_reopen += 1
            return
        s.setblocking(False)
        self.sel.register(s, selectors.EVENT_READ)

    def _drop(self, s):
        self.sel.unregister(s)
        s.close()
        self.closed_by_server += 1
        self.to_reopen += 1

    def run(self):
        for _ in range(FLOOD_CONNECTIONS):
            self._open()
        self.started.set()
        next_trickle = time.monotonic() + 1.0
        while not self.stop_event.is_set():
            for key, _ in self.sel.select(timeout=0.05):
                try:
                    if key.fileobj.recv(4096):
                        continue
                except BlockingIOError:
                    continue
                except OSError:
                    pass
                self._drop(key.fileobj)
            if time.monotonic() >= next_trickle:
                next_trickle = time.monotonic() + 1.0
                self.held.append(len(self.sel.get_map()))
                reopen, self.to_reopen = self.to_reopen, 0
                for _ in range(reopen):
                    self._open()
                for key in list(self.sel.get_map().values()):
                    try:
                        key.fileobj.send(b" ")
                    except BlockingIOError:
                        pass
                    except OSError as e:
                        if e.errno not in (errno.EPIPE, errno.ECONNRESET):
                            raise
                        self._drop(key.fileobj)

    def stop(self):
        self.stop_event.set()
        self.join(timeout=30)
        for key in list(self.sel.get_map().values()):
            key.fileobj.close()
        self.sel.close()


class FloodTest(unittest.TestCase):
    def setUp(self):
        self.d = Daemon(BINARY)
        self.d.start()
        self.addCleanup(self.d.__exit__, None, None, None)
        self.d.wait_for("kavrod.started")
        status, _ = self.d.wait_http("/api/portal/status")
        self.assertEqual(status, 200)

    def test_another_phone_loads_the_page_and_polls_while_one_address_floods(self):
        flood = Flood(self.d.portal_port)
        flood.start()
        self.addCleanup(flood.stop)
        # The flood is in place before the phone comes.
        self.assertTrue(flood.started.wait(60))
        time.sleep(1.0)
        end = time.monotonic() + FLOOD_SECONDS
        loads = polls = 0
        failures = []
        while time.monotonic() < end:
            for path in PAGE_FILES:
                try:
                    reply = self.d.http("GET", path, source=PHONE, timeout=5)
                except OSError as e:
                    failures.append("%s: %r" % (path, e))
                    continue
                if reply.status != 200:
                    failures.append("%s: %d" % (path, reply.status))
            loads += 1
            try:
                status, doc = self.d.request("GET", "/api/portal/status", source=PHONE, timeout=5)
            except OSError as e:
                failures.append("status: %r" % e)
                continue
            polls += 1
            if status != 200 or not doc["client"]["known"]:
                failures.append("status: %d %r" % (status, doc))
            time.sleep(0.5)
        self.assertTrue(flood.is_alive(), "the flood gave up")
        self.assertEqual(failures, [])
        self.assertGreaterEqual(loads, 10)
        self.assertGreaterEqual(polls, 10)
        # The flood was held to its share while it reconnected all along.
        self.assertLessEqual(max(flood.held[1:]), 16, flood.held)
        self.assertGreater(flood.closed_by_server, FLOOD_CONNECTIONS)


if __name__ == "__main__":
    run_tests(globals(), many_sockets=True)
