"""End-to-end tests of the kavrod daemon: start-up, logging and shutdown of the real binary.

Usage: python3 test_daemon.py <path to kavrod> [unittest options]
"""

import json
import os
import signal
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon import Daemon  # noqa: E402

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
            self.assertEqual(started["version"], "kavrod-0.2.7")
            self.assertEqual(started["portal"], "127.0.0.1:%d" % d.portal_port)
            self.assertEqual(started["admin"], "127.0.0.1:%d" % d.admin_port)
            self.assertIs(started["simulated"], True)
            self.assertIs(started["cloud"], False)
            # No credentials file and no cloud URL: nothing about credentials is reported.
            self.assertNotIn("sync.credentials_invalid", names)

            mode = os.stat(d.data_dir).st_mode & 0o777
            self.assertEqual(mode & 0o027, 0, oct(mode))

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
            d.signal(signal.SIGTERM)
            self.assertEqual(d.wait_exit(), 0, d.stderr)
            self.assertEqual(d.stderr, "")

            # The journal was closed whole: every line is a complete batch.
            with open(os.path.join(d.data_dir, "journal.jsonl"), encoding="utf-8") as f:
                lines = f.read().splitlines()
            self.assertTrue(lines)
            for line in lines:
                self.assertIsInstance(json.loads(line), list)

            # The same data directory starts again without complaint.
            d.start()
            d.wait_for("kavrod.started", count=2)
            d.signal(signal.SIGINT)
            self.assertEqual(d.wait_exit(), 0, d.stderr)
            self.assertNotIn("ERROR", [e.get("level") for e in d.events])


def main():
    global BINARY
    if len(sys.argv) < 2:
        sys.exit("usage: test_daemon.py <kavrod> [unittest options]")
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
