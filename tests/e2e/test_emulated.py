"""The end-to-end tests that matter most on the router's architecture, for a kavrod built for
another one and run under the emulator that KAVRO_E2E_EMULATOR names (see daemon.py): start-up and
a clean stop, a coin sale through the coin box link, a restart with a window open, and a short
kill loop with the ledger checked after each round. The first three are the host's own tests.

Usage: KAVRO_E2E_EMULATOR="qemu-mipsel -L /usr/mipsel-linux-gnu" \\
           python3 test_emulated.py <path to kavrod> [unittest options]
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_coinbox  # noqa: E402
import test_daemon  # noqa: E402
import test_portal_api  # noqa: E402
from daemon import run_tests  # noqa: E402
from killloop import DEFAULT_SEED, KillLoop  # noqa: E402

BINARY = None
SEED = int(os.environ.get("KAVRO_KILLLOOP_SEED", DEFAULT_SEED))

SHARED = [
    (test_daemon.StartTest, "test_simulated_box_and_mock_router_start_in_order"),
    (test_daemon.StopTest, "test_sigterm_stops_cleanly_and_the_ledger_reopens"),
    (test_coinbox.CoinSaleTest, "test_a_whole_coin_sale_with_a_paired_box"),
    (test_portal_api.RestartTest, "test_a_window_with_coins_is_sold_after_a_crash"),
]


class ShortKillLoopTest(unittest.TestCase):
    ROUNDS = 4

    def test_acked_coins_survive_kills_and_nothing_is_credited_twice(self):
        # An emulated daemon starts several times slower, so each one lives longer before its
        # kill than on the host; otherwise few kills would find it trading.
        loop = KillLoop(BINARY, SEED, life=(0.5, 3.0))
        self.addCleanup(loop.close)
        failures = loop.run(self.ROUNDS)
        report = "seed %d (KAVRO_KILLLOOP_SEED=%d replays it)\n%s" % (SEED, SEED, loop.summary())
        self.assertEqual(failures, [], report)
        self.assertEqual(loop.rounds, self.ROUNDS, report)
        self.assertGreaterEqual(loop.kills, self.ROUNDS, report)
        summary = loop.ledger.summary()
        self.assertGreater(summary["sold"], 0, report)
        self.assertEqual(loop.box.unacked, [], report)
        self.assertEqual(len(loop.box.acked), loop.box.seq, report)
        self.assertEqual(summary["coins"], loop.box.seq, report)
        print("\n" + report, file=sys.stderr)


def load_tests(loader, tests, pattern):
    suite = unittest.TestSuite(case(name) for case, name in SHARED)
    suite.addTests(loader.loadTestsFromTestCase(ShortKillLoopTest))
    return suite


if __name__ == "__main__":
    run_tests(globals(), modules=(test_daemon, test_coinbox, test_portal_api))
