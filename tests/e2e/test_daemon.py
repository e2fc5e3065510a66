"""End-to-end tests of the kavrod daemon: start-up, logging and shutdown of the real binary.

Usage: python3 test_daemon.py <path to kavrod> [unittest options]
"""

import json
import os
import signal
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon import Daemon, free_port, run_tests  # noqa: E402

BINARY = None


class StartTest(unittest.TestCase):
    def test_simulated_box_and_mock_router_start_in_order(self):
        with Daemon(BINARY) as d:
            started = d.wait_for("kavrod.started")[0]
            names = d.names()
            self.assertLess(names.index("router.mock"), names.index("coinbox.simulated"))
            self.assertLess(names.index("coinbox.simulated"), names.index("kavrod.started"))

            mock = d.wait_for("router.mock")[0]
            self.assertEqual(mock["level"], "WARN")
            self.assertEqual(mock["note"], "MOCK router — no network is controlled")
            sim = d.wait_for("coinbox.simulated")[0]
            self.assertEqual(sim["level"], "WARN")
            self.assertEqual(sim["note"], "SIMULATED coin box — not real hardware")

            self.assertEqual(started["level"], "INFO")
            self.assertEqual(
                list(started)[3:], ["version", "portal", "admin", "simulated", "cloud"]
            )
            self.assertEqual(started["version"], "kavrod-0.2.8")
            self.assertEqual(started["portal"], "127.0.0.1:%d" % d.portal_port)
            self.assertEqual(started["admin"], "127.0.0.1:%d" % d.admin_port)
            self.assertIs(started["simulated"], True)
            self.assertIs(started["cloud"], False)
            # No credentials file and no cloud URL: nothing about credentials is reported.
            self.assertNotIn("sync.credentials_invalid", names)

            mode = os.stat(d.data_dir).st_mode & 0o777
            self.assertEqual(mode & 0o027, 0, oct(mode))

            # The simulated box greets the engine just after the start: the coin reader comes
            # online.
            doc = d.wait_ready()
            self.assertIs(doc["slot"]["simulated"], True)
            self.assertIs(doc["slot"]["testCoins"], True)
            self.assertEqual(doc["client"]["macHint"], "00:01")

            # The portal page comes from KAVRO_PORTAL_DIR.
            status, page = d.request("GET", "/")
            self.assertEqual(status, 200)
            self.assertIn(b"app.js", page)

    def test_a_data_directory_that_cannot_be_made_stops_the_start(self):
        d = Daemon(BINARY)
        blocker = os.path.join(d.tmp, "file")
        with open(blocker, "w") as f:
            f.write("not a directory")
        d.env["KAVRO_DATA_DIR"] = os.path.join(blocker, "data")
        with d:
            self.assertEqual(d.wait_exit(), 1)
            self.assertTrue(d.stderr.startswith("kavrod: "), d.stderr)
            self.assertNotIn("kavrod.started", d.names())


class OneDaemonTest(unittest.TestCase):
    def test_enroll_starts_no_daemon(self):
        usage = "usage: kavrod enroll --cloud https://… --claim <token>\n"
        cases = (
            (["enroll"], 2),
            # Nothing listens on that loopback port: the enrollment fails with the transport error.
            (["enroll", "--cloud", "http://127.0.0.1:9", "--claim", "x"], 1),
        )
        for args, code in cases:
            with Daemon(BINARY, args=args) as d:
                self.assertEqual(d.wait_exit(), code, args)
                if code == 2:
                    self.assertEqual(d.stderr, usage)
                else:
                    self.assertTrue(d.stderr.endswith("\n") and d.stderr != usage, d.stderr)
                self.assertEqual(d.names(), [])
                self.assertFalse(os.path.exists(d.data_dir))
                self.assertFalse(os.path.exists(d.env["KAVRO_CREDENTIALS_FILE"]))

    def test_a_second_daemon_on_the_same_data_directory_changes_nothing(self):
        with Daemon(BINARY) as first:
            first.wait_ready()
            # An open coin window: a second daemon's recovery would close it in the journal.
            status, opened = first.request("POST", "/api/portal/coin-window", headers=POST)
            self.assertEqual(status, 200, opened)
            before = first.files()

            second = Daemon(BINARY, env={"KAVRO_DATA_DIR": first.data_dir})
            with second:
                self.assertEqual(second.wait_exit(), 1)
                self.assertEqual(
                    second.stderr,
                    "kavrod: data directory %s is in use by another kavrod\n" % first.data_dir,
                )
                self.assertNotIn("kavrod.started", second.names())
            self.assertEqual(first.files(), before)

            # The first daemon still owns its window.
            status, doc = first.request("GET", "/api/portal/status")
            self.assertEqual(doc["slot"]["state"], "mine")
            first.signal(signal.SIGTERM)
            self.assertEqual(first.wait_exit(), 0, first.stderr)


POST = {"x-kavro-portal": "1"}


class CoinSaleTest(unittest.TestCase):
    def test_a_whole_coin_sale_through_the_portal(self):
        with Daemon(BINARY) as d:
            d.wait_ready()

            status, opened = d.request("POST", "/api/portal/coin-window", headers=POST)
            self.assertEqual(status, 200, opened)
            self.assertIs(opened["ok"], True)
            self.assertEqual(opened["closesInSeconds"], 45)

            for pulses in (5, 1):
                status, coin = d.request(
                    "POST", "/api/portal/dev/coin", body={"pulses": pulses}, headers=POST
                )
                self.assertEqual(status, 200, coin)
                self.assertEqual(coin, {"accepted": True, "simulated": True})
            status, doc = d.request("GET", "/api/portal/status")
            self.assertEqual(doc["slot"]["state"], "mine")
            self.assertEqual(doc["slot"]["totalCentavos"], 600)
            self.assertEqual(doc["slot"]["coinCount"], 2)

            status, done = d.request("POST", "/api/portal/coin-window/done", headers=POST)
            self.assertEqual(status, 200, done)
            session = done["session"]
            self.assertEqual(session["clientMac"], "02:00:7f:00:00:01")
            self.assertEqual(session["status"], "active")
            self.assertIs(session["routerAuthorized"], True)
            # 6 pesos: one 5-peso package (1 hour) and one 1-peso package (10 minutes).
            self.assertEqual(session["creditedSeconds"], 3600 + 600)
            self.assertEqual(done["lastTransaction"]["amountCentavos"], 600)
            self.assertEqual(done["lastTransaction"]["status"], "credited")

            # A coin after the window closed is refused before it reaches the box.
            status, late = d.request(
                "POST", "/api/portal/dev/coin", body={"pulses": 1}, headers=POST
            )
            self.assertEqual(status, 409, late)

            status, doc = d.request("GET", "/api/portal/status")
            self.assertEqual(doc["session"]["id"], session["id"])
            self.assertEqual(doc["slot"]["state"], "idle")

            # The one-second tick charges the session.
            deadline = time.monotonic() + 10
            while doc["session"]["consumedSeconds"] < 1 and time.monotonic() < deadline:
                time.sleep(0.2)
                status, doc = d.request("GET", "/api/portal/status")
            self.assertGreaterEqual(doc["session"]["consumedSeconds"], 1)

            # The stop checkpoints the time used and closes the journal.
            d.signal(signal.SIGTERM)
            self.assertEqual(d.wait_exit(), 0, d.stderr)
            with open(os.path.join(d.data_dir, "usage.json"), encoding="utf-8") as f:
                usage = json.load(f)
            self.assertIn(session["id"], usage)
            with open(os.path.join(d.data_dir, "journal.jsonl"), encoding="utf-8") as f:
                kinds = [r["t"] for line in f for r in json.loads(line)]
            self.assertEqual(kinds.count("coin"), 2)
            for kind in ("window_open", "session_start", "tx", "session_credit", "window_close"):
                self.assertIn(kind, kinds)


class ListenerTest(unittest.TestCase):
    def test_a_held_portal_port_is_retried_while_the_admin_api_starts(self):
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        port = holder.getsockname()[1]
        addr = "127.0.0.1:%d" % port
        try:
            with Daemon(BINARY, env={"KAVRO_PORTAL_LISTEN": addr}) as d:
                d.portal_port = port
                retry = d.wait_for("portal.listen_retry")[0]
                self.assertEqual(retry["level"], "WARN")
                self.assertEqual(retry["addr"], addr)
                self.assertIn("in use", retry["err"])
                d.wait_for("kavrod.started")

                # The admin address answers while the portal waits.
                status, body = d.wait_http("/anything", port=d.admin_port)
                self.assertEqual(status, 404)
                self.assertEqual(body["error"]["code"], "not_found")

                d.wait_for("portal.listen_retry", timeout=12, count=2)
                holder.close()
                status, doc = d.wait_http("/api/portal/status", timeout=12)
                self.assertEqual(status, 200)
                self.assertEqual(doc["slot"]["state"], "idle")
        finally:
            holder.close()

    def test_the_second_portal_address_serves_only_when_it_differs(self):
        d = Daemon(BINARY)
        d.env["KAVRO_PORTAL_FAS_LISTEN"] = d.env["KAVRO_PORTAL_LISTEN"]
        with d:
            d.wait_for("kavrod.started")
            d.wait_http("/api/portal/status")
            d.signal(signal.SIGTERM)
            self.assertEqual(d.wait_exit(), 0, d.stderr)
            self.assertNotIn("portal_fas.stopped", d.names())
            self.assertNotIn("portal_fas.listen_retry", d.names())

        d = Daemon(BINARY)
        fas_port = free_port()
        d.env["KAVRO_PORTAL_FAS_LISTEN"] = "127.0.0.1:%d" % fas_port
        with d:
            d.wait_ready()
            status, doc = d.wait_http("/api/portal/status", port=fas_port)
            self.assertEqual(status, 200)
            self.assertEqual(doc["slot"]["state"], "idle")
            d.signal(signal.SIGTERM)
            self.assertEqual(d.wait_exit(), 0, d.stderr)
            self.assertIn("portal_fas.stopped", d.names())


class CoinBoxServerTest(unittest.TestCase):
    def test_a_held_coin_box_port_is_retried_while_the_rest_runs(self):
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        addr = "127.0.0.1:%d" % holder.getsockname()[1]
        try:
            with Daemon(BINARY, env={"KAVRO_COIN_BOX": "wifi", "KAVRO_COINBOX_LISTEN": addr}) as d:
                retry = d.wait_for("coinbox.listen_retry")[0]
                self.assertEqual(retry["level"], "WARN")
                self.assertEqual(retry["addr"], addr)
                self.assertIn("in use", retry["err"])
                started = d.wait_for("kavrod.started")[0]
                self.assertIs(started["simulated"], False)
                self.assertNotIn("coinbox.simulated", d.names())

                # Every 5 seconds until the port frees; then it listens without a restart.
                d.wait_for("coinbox.listen_retry", timeout=12, count=2)
                holder.close()
                listening = d.wait_for("coinbox.listening", timeout=12)[0]
                self.assertEqual(listening["addr"], addr)
                with socket.create_connection(("127.0.0.1", int(addr.split(":")[1])), timeout=5):
                    pass

                d.signal(signal.SIGTERM)
                self.assertEqual(d.wait_exit(), 0, d.stderr)
        finally:
            holder.close()


class StopTest(unittest.TestCase):
    def test_sigterm_stops_cleanly_and_the_ledger_reopens(self):
        with Daemon(BINARY) as d:
            d.wait_for("kavrod.started")
            d.wait_http("/api/portal/status")
            d.wait_http("/", port=d.admin_port)
            d.signal(signal.SIGTERM)
            self.assertEqual(d.wait_exit(), 0, d.stderr)
            self.assertEqual(d.stderr, "")
            names = d.names()
            self.assertLess(names.index("portal.stopped"), names.index("admin.stopped"))
            self.assertEqual(d.wait_for("portal.stopped")[0]["level"], "ERROR")

            # The journal was closed whole: every line is a complete batch.
            with open(os.path.join(d.data_dir, "journal.jsonl"), encoding="utf-8") as f:
                lines = f.read().splitlines()
            self.assertTrue(lines)
            for line in lines:
                self.assertIsInstance(json.loads(line), list)

            # The same data directory starts again without complaint.
            d.start()
            d.wait_for("kavrod.started", count=2)
            d.wait_http("/api/portal/status")
            d.wait_http("/", port=d.admin_port)
            d.signal(signal.SIGINT)
            self.assertEqual(d.wait_exit(), 0, d.stderr)
            errors = [e["msg"] for e in d.events if e.get("level") == "ERROR"]
            self.assertEqual(errors, ["portal.stopped", "admin.stopped"] * 2)


if __name__ == "__main__":
    run_tests(globals())
