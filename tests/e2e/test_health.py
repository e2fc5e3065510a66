"""End-to-end tests of the upstream checks of the kavrod daemon. The checks are pointed at a
loopback port and at the host name "localhost" (from the hosts file), so nothing leaves the
machine.

Usage: python3 test_health.py <path to kavrod> [unittest options]
"""

import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon import Daemon, free_port, run_tests  # noqa: E402

BINARY = None


def checked_env(probe_port):
    return {
        "KAVRO_NETDIAG": "on",
        "KAVRO_NETDIAG_INTERVAL": "5s",
        "KAVRO_NETDIAG_PROBES": "127.0.0.1:%d" % probe_port,
        "KAVRO_NETDIAG_DNS_HOST": "localhost",
    }


class UpstreamTest(unittest.TestCase):
    def test_an_outage_pauses_customers_time_and_its_end_resumes_it(self):
        port = free_port()
        with Daemon(BINARY, env=checked_env(port)) as d:
            d.wait_for("kavrod.started")
            # Nothing listens on the probe port: two failed checks in a row declare the upstream
            # down (at once and one interval later).
            down = d.wait_for("network.upstream", timeout=30)[0]
            self.assertEqual(down["level"], "WARN")
            self.assertEqual(list(down)[3:], ["down", "verdict", "activeSessions", "paused"])
            self.assertIs(down["down"], True)
            # A machine without a default route fails one layer earlier.
            self.assertIn(down["verdict"], ("internet_down", "no_wan"))
            self.assertEqual(down["activeSessions"], 0)
            self.assertIs(down["paused"], True)
            paused = d.wait_for("session.outage_policy")[0]
            self.assertIs(paused["paused"], True)
            if down["verdict"] != "internet_down":
                self.skipTest("no default route here, so the upstream cannot come back")

            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
                probe.bind(("127.0.0.1", port))
                probe.listen(8)
                up = d.wait_for("network.upstream", timeout=30, count=2)[1]
            self.assertIs(up["down"], False)
            self.assertEqual(up["verdict"], "ok")
            self.assertIs(up["paused"], False)
            resumed = d.wait_for("session.outage_policy", count=2)[1]
            self.assertIs(resumed["paused"], False)


if __name__ == "__main__":
    run_tests(globals())
