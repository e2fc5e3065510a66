"""The kill loop as a test: 20 rounds of a coin box and phones trading with the real kavrod
binary while it is killed with SIGKILL at random moments and started again (see killloop.py).

Usage: python3 test_kill_loop.py <path to kavrod> [unittest options]
The seed is fixed; KAVRO_KILLLOOP_SEED overrides it to replay another run.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon import run_tests  # noqa: E402
from killloop import DEFAULT_SEED, KillLoop  # noqa: E402

BINARY = None
ROUNDS = 20
SEED = int(os.environ.get("KAVRO_KILLLOOP_SEED", DEFAULT_SEED))


class KillLoopTest(unittest.TestCase):
    def test_acked_coins_survive_kills_and_nothing_is_credited_twice(self):
        loop = KillLoop(BINARY, SEED)
        self.addCleanup(loop.close)
        failures = loop.run(ROUNDS)
        report = "seed %d (KAVRO_KILLLOOP_SEED=%d replays it)\n%s" % (SEED, SEED, loop.summary())
        self.assertEqual(failures, [], report)
        self.assertEqual(loop.rounds, ROUNDS, report)
        # The run did what it is for: coins were ACKed and sold in windows, and kills caught
        # windows open and coins recorded but not yet ACKed.
        summary = loop.ledger.summary()
        self.assertGreater(len(loop.box.acked), ROUNDS, report)
        self.assertGreater(summary["sold"], ROUNDS, report)
        self.assertGreater(loop.kills_in_window, 0, report)
        self.assertGreater(summary["recovered_sold"], 0, report)
        # Every coin the box produced was ACKed by the end, and each is in the ledger once.
        self.assertEqual(loop.box.unacked, [], report)
        self.assertEqual(len(loop.box.acked), loop.box.seq, report)
        self.assertEqual(summary["coins"], loop.box.seq, report)
        print("\n" + report, file=sys.stderr)


if __name__ == "__main__":
    run_tests(globals())
