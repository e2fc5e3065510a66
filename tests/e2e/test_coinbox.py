"""End-to-end tests of the coin box link: the real kavrod binary with its coin box server on a
loopback port, the mock router, and a scripted coin box that tags its lines with a real key.

Usage: python3 test_coinbox.py <path to kavrod> [unittest options]
"""

import os
import resource
import signal
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from coinbox import (  # noqa: E402
    Closed,
    CoinBox,
    Flood,
    pair,
    random_key,
    read_bindings,
    tag,
    tagged,
    write_bindings,
)
from daemon import Daemon, free_port, run_tests  # noqa: E402

BINARY = None
POST = {"x-kavro-portal": "1"}
CHIP = "c0ffee01"
# The phone of every portal request here: the mock router's MAC for 127.0.0.1.
PHONE_MAC = "02:00:7f:00:00:01"

# Seconds that the default pricing profile (1 peso 10 min, 5 pesos 1 h, 10 pesos 2.5 h,
# 20 pesos 6 h) gives for an amount, spent on the packages that give the most time.
CREDIT = {
    600: 3600 + 600,
    1100: 9000 + 600,
    1600: 9000 + 3600 + 600,
    1700: 9000 + 3600 + 600 + 600,
}


class BoxTest(unittest.TestCase):
    """Starts daemons in coin box server mode and checks, after each test, that each stopped
    cleanly and that no key the test used ever appeared in a daemon's log."""

    def setUp(self):
        self.daemons = []
        self.keys = []

    def tearDown(self):
        for d in self.daemons:
            # Stopped with boxes and strangers still connected: a clean exit, nothing on stderr
            # (where the sanitizers report).
            d.stop()
            self.assertEqual((d.proc.returncode, d.stderr), (0, ""))
            logs = repr(d.events) + d.stderr
            for key in self.keys:
                self.assertNotIn(key, logs.lower(), "a coin box key was logged")
                # A tag is the start of a keyed digest, not the key, but neither belongs in a log.
                self.assertNotIn(tag(key, "COIN 1 5"), logs.lower())

    def start(self, bindings, env=None):
        """A started daemon whose data directory holds `bindings`; returns (daemon, box address)."""
        port = free_port()
        settings = {"KAVRO_COIN_BOX": "wifi", "KAVRO_COINBOX_LISTEN": "127.0.0.1:%d" % port}
        settings.update(env or {})
        d = Daemon(BINARY, env=settings)
        self.addCleanup(d.__exit__, None, None, None)
        self.daemons.append(d)
        self.keys.extend(bindings.values())
        if bindings:
            write_bindings(d.data_dir, bindings)
        d.start()
        d.wait_for("coinbox.listening")
        d.wait_for("kavrod.started")
        d.wait_http("/api/portal/status")
        return d, ("127.0.0.1", port)

    def key(self):
        k = random_key()
        self.keys.append(k)
        return k

    def box(self, addr, key, chip=CHIP, **kw):
        kw.setdefault("timeout", 10)
        b = CoinBox(addr, chip, key, **kw)
        self.addCleanup(b.close)
        return b

    def slot(self, d):
        status, doc = d.request("GET", "/api/portal/status")
        self.assertEqual(status, 200, doc)
        return doc["slot"]

    def open_window(self, d, box):
        status, opened = d.request("POST", "/api/portal/coin-window", headers=POST)
        self.assertEqual(status, 200, opened)
        self.assertIs(opened["ok"], True)
        self.assertEqual(opened["closesInSeconds"], 45)
        box.expect("ENABLE 45")
        return opened["windowId"]

    def sell(self, box, seq, pulses):
        """One valid coin into the open window: ACKed first, then the window is kept open."""
        box.coin(seq, pulses)
        self.assertEqual(box.next_command(), "ACK %d" % seq)
        left = box.expect_prefix("ENABLE ")
        self.assertTrue(1 <= left <= 45, left)

    def finish(self, d, box, amount):
        status, done = d.request("POST", "/api/portal/coin-window/done", headers=POST)
        self.assertEqual(status, 200, done)
        box.expect("DISABLE")
        session = done["session"]
        self.assertEqual(session["clientMac"], PHONE_MAC)
        self.assertIs(session["routerAuthorized"], True)
        self.assertEqual(done["lastTransaction"]["amountCentavos"], amount)
        self.assertEqual(done["lastTransaction"]["status"], "credited")
        self.assertEqual(session["creditedSeconds"], CREDIT[amount])
        return done

    def coins(self, d):
        """The journal's coin records by sequence number; fails on a coin recorded twice."""
        out = {}
        for r in d.journal():
            if r["t"] != "coin":
                continue
            self.assertEqual(r["chip"], CHIP)
            self.assertNotIn(r["srcSeq"], out, "coin %d recorded twice" % r["srcSeq"])
            out[r["srcSeq"]] = r
        return out


class CoinSaleTest(BoxTest):
    def test_a_whole_coin_sale_with_a_paired_box(self):
        key = random_key()
        d, addr = self.start({CHIP: key})

        # No box has greeted: the reader is offline and no window opens.
        self.assertEqual(self.slot(d)["state"], "offline")
        status, refused = d.request("POST", "/api/portal/coin-window", headers=POST)
        self.assertEqual(status, 503, refused)
        self.assertEqual(refused["error"]["code"], "coin_reader_offline")

        box = self.box(addr, key)
        box.hello(seq=0)
        # A greeting while no window is open closes the slot.
        self.assertEqual(box.next_command(), "DISABLE")
        connected = d.wait_for("coinlink.connected")[0]
        self.assertEqual(connected["level"], "INFO")
        self.assertEqual(connected["chip"], CHIP)
        self.assertEqual(connected["remote"], "127.0.0.1:%d" % box.sock.getsockname()[1])
        slot = self.slot(d)
        self.assertEqual(slot["state"], "idle")
        self.assertIs(slot["simulated"], False)
        self.assertIs(slot["testCoins"], False)

        # A slot reported open with no window is closed again.
        box.hb(uptime=5, slot_open=True)
        self.assertEqual(box.next_command(), "DISABLE")

        window = self.open_window(d, box)
        # With a window open a heartbeat gets nothing: the next command answers the coin.
        box.hb(uptime=6, slot_open=True)
        box.err("COIN_JAM")
        self.sell(box, 1, 5)
        self.sell(box, 2, 1)
        # A 7-pulse coin is no coin this box takes: recorded, ACKed, not counted, no ENABLE.
        box.coin(3, 7)
        box.coin(4, 10)
        self.assertEqual(box.next_command(), "ACK 3")
        self.assertEqual(box.next_command(), "ACK 4")
        self.assertTrue(box.next_command().startswith("ENABLE "))

        slot = self.slot(d)
        self.assertEqual(slot["state"], "mine")
        self.assertEqual(slot["totalCentavos"], 1600)
        self.assertEqual(slot["coinCount"], 3)

        done = self.finish(d, box, 1600)
        session_id = done["session"]["id"]
        self.assertEqual(done["slot"]["state"], "idle")
        self.assertEqual(box.drain(), [])

        coins = self.coins(d)
        self.assertEqual(sorted(coins), [1, 2, 3, 4])
        self.assertEqual(
            [(coins[s]["pulses"], coins[s]["value"], coins[s]["status"]) for s in (1, 2, 3, 4)],
            [
                (5, 500, "accepted"),
                (1, 100, "accepted"),
                (7, 700, "rejected_anomaly"),
                (10, 1000, "accepted"),
            ],
        )
        for c in coins.values():
            self.assertEqual(c["window"], window)
            self.assertFalse(c.get("sim", False))
        records = d.journal()
        (tx,) = [r for r in records if r["t"] == "tx"]
        self.assertEqual(tx["key"], "coinwin:" + window)
        self.assertEqual(tx["kind"], "coin_sale")
        self.assertEqual(tx["amount"], 1600)
        self.assertEqual(tx["seconds"], CREDIT[1600])
        (close,) = [r for r in records if r["t"] == "window_close"]
        self.assertEqual((close["status"], close["reason"]), ("finalized", "customer_done"))

        # A coin just after the sale (the customer was still dropping it) opens a window for the
        # same phone and tops the session up.
        box.coin(5, 5)
        self.assertEqual(box.next_command(), "ACK 5")
        self.assertEqual(box.next_command(), "ENABLE 45")
        slot = self.slot(d)
        self.assertEqual((slot["state"], slot["totalCentavos"], slot["coinCount"]), ("mine", 500, 1))
        status, done = d.request("POST", "/api/portal/coin-window/done", headers=POST)
        self.assertEqual(status, 200, done)
        self.assertEqual(box.next_command(), "DISABLE")
        self.assertEqual(done["session"]["id"], session_id)
        self.assertEqual(done["session"]["creditedSeconds"], CREDIT[1600] + 3600)
        late = self.coins(d)[5]
        self.assertNotIn(late["window"], (window, ""))
        (opened,) = [r for r in d.journal() if r["t"] == "window_open" and r["id"] == late["window"]]
        self.assertEqual(opened["mac"], PHONE_MAC)
        self.assertEqual([r["t"] for r in d.journal()].count("tx"), 2)


class DuplicateTest(BoxTest):
    def test_a_coin_sent_twice_is_acked_twice_and_counted_once(self):
        key = random_key()
        d, addr = self.start({CHIP: key})
        box = self.box(addr, key)
        box.hello(seq=0)
        box.expect("DISABLE")
        self.open_window(d, box)

        self.sell(box, 1, 5)
        # The same sequence number again, even with other pulses: ACKed, nothing more.
        box.coin(1, 5)
        box.coin(1, 20)
        self.assertEqual(box.next_command(), "ACK 1")
        self.assertEqual(box.next_command(), "ACK 1")
        self.sell(box, 2, 1)
        slot = self.slot(d)
        self.assertEqual((slot["totalCentavos"], slot["coinCount"]), (600, 2))

        # A second verified connection of the chip takes over; the first one is closed.
        again = self.box(addr, key)
        again.hello(seq=1)
        # The box forgot coin 2: it is told to number on from there. A window is open: its slot
        # is enabled again for the time left, not disabled.
        self.assertEqual(again.next_command(), "SEQ 2")
        self.assertRegex(again.next_command(), r"^ENABLE [1-9][0-9]*$")
        box.wait_closed()
        reset = d.wait_for("coin.reader_seq_reset")[0]
        self.assertEqual(reset["level"], "WARN")
        self.assertEqual(
            (reset["chip"], reset["lastSeq"], reset["known"]), (CHIP, 1, 2)
        )
        d.wait_for("coinlink.connected", count=2)
        again.coin(2, 1)
        self.assertEqual(again.next_command(), "ACK 2")
        self.sell(again, 3, 5)
        slot = self.slot(d)
        self.assertEqual((slot["totalCentavos"], slot["coinCount"]), (1100, 3))
        self.finish(d, again, 1100)
        self.assertEqual(sorted(self.coins(d)), [1, 2, 3])

        # After a restart the recorded coins are still known by chip and number. The stop ends
        # the box's connection with the process.
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait_exit(), 0, d.stderr)
        self.assertEqual(d.stderr, "")
        again.wait_closed()
        self.assertNotIn(key, repr(d.events).lower())
        d.start()
        d.wait_for("coinbox.listening", count=2)
        d.wait_for("kavrod.started", count=2)
        box = self.box(addr, key)
        box.hello(seq=0)
        self.assertEqual(box.next_command(), "SEQ 3")
        self.assertEqual(box.next_command(), "DISABLE")
        box.coin(3, 5)
        self.assertEqual(box.next_command(), "ACK 3")
        # A new coin with no window open (and no sale just before) is kept for no one.
        box.coin(4, 5)
        self.assertEqual(box.next_command(), "ACK 4")
        coins = self.coins(d)
        self.assertEqual(sorted(coins), [1, 2, 3, 4])
        self.assertEqual(coins[4].get("window", ""), "")
        self.assertEqual(box.drain(), [])
        self.assertEqual(self.slot(d)["state"], "idle")


class BadLineTest(BoxTest):
    def test_bad_lines_never_credit_and_never_stop_the_good_box(self):
        key = random_key()
        forged = self.key()
        d, addr = self.start({CHIP: key})
        box = self.box(addr, key)
        box.hello(seq=0)
        box.expect("DISABLE")
        window = self.open_window(d, box)
        coin1 = tagged(key, "COIN 1 5")
        box.send_raw(coin1)
        self.assertEqual(box.next_command(), "ACK 1")
        box.expect_prefix("ENABLE ")

        good_tag = tag(key, "COIN 2 5")
        flipped = ("0" if good_tag[0] != "0" else "1") + good_tag[1:]
        bad_lines = [
            b"COIN 2 5\n",  # untagged
            tagged(forged, "COIN 2 5"),  # another key's tag
            ("COIN 2 5*%s\n" % flipped).encode(),  # one digit off
            ("COIN 2 5*%s\n" % good_tag[:15]).encode(),  # short tag
            ("COIN 2 5*%s0\n" % good_tag).encode(),  # long tag
            b"COIN 2 5\xff*" + tag(key, b"COIN 2 5\xff").encode() + b"\n",  # not ASCII
            b"\x00\x01\x02\x1b[2J garbage \x7f\n",
            "COIN\t2\t5*{}\n".format(tag(key, "COIN\t2\t5")).encode(),  # tabs are not spaces
            "COIN 2 5 \u20b1*x\n".encode("utf-8"),
            tagged(key, "FOO 1"),  # unknown command
            tagged(key, "coin 2 5"),  # command word in lower case
            tagged(key, " COIN 2 5"),
            tagged(key, "COIN  2 5"),
            tagged(key, "COIN 0 5"),
            tagged(key, "COIN 2 0"),
            tagged(key, "COIN 02 5"),
            tagged(key, "COIN 2 1001"),
            tagged(key, "COIN 2 5 7"),
            tagged(key, "COIN 4294967296 1"),
            tagged(key, "COIN -2 5"),
            tagged(key, "HB 5 en"),
            tagged(key, "ERR jam"),
            tagged(key, "HELLO %s 1.0.0" % CHIP),
            b"\n",
            b"\r\n",
            # 97 characters before the line feed: one too many for a line, though still short
            # enough that the connection is kept.
            tagged(key, "COIN 2 5" + " " * 72),
        ]
        self.assertEqual(len(bad_lines[-1]), 98)
        for line in bad_lines:
            box.send_raw(line)
        # Lines are handled in order: the first answer is the one to this coin (CR LF is fine).
        box.send_raw(tagged(key, "COIN 2 1")[:-1] + b"\r\n")
        self.assertEqual(box.next_command(), "ACK 2")
        box.expect_prefix("ENABLE ")

        # A replay of an ACKed line is only ACKed again.
        box.send_raw(coin1)
        self.assertEqual(box.next_command(), "ACK 1")
        self.sell(box, 3, 5)
        slot = self.slot(d)
        self.assertEqual((slot["state"], slot["totalCentavos"], slot["coinCount"]), ("mine", 1100, 3))

        # Strangers' first lines: each connection is closed, nothing is handed on and the good
        # box stays the active one.
        first_lines = [
            tagged(forged, "HELLO %s 1.0.0 9" % CHIP),  # the good chip with a forged tag
            ("HELLO %s 1.0.0 9\n" % CHIP).encode(),  # untagged greeting
            tagged(key, "HELLO  %s  1.0.0  9" % CHIP),  # right key, but not one greeting
            coin1,  # a replayed coin is no greeting
            b"\xff\xfe\x00 junk\n",
            tagged(key, "HB 5 EN"),
            b"HELLO " + b"A" * 200,  # over-long, no line feed at all
        ]
        for line in first_lines:
            with CoinBox(addr, CHIP, key) as stranger:
                stranger.send_raw(line)
                self.assertEqual(stranger.wait_closed(), [], line)
        self.assertEqual(d.names().count("coinlink.connected"), 1)
        self.assertNotIn("coinlink.unpaired_box", d.names())
        self.sell(box, 4, 1)

        # An over-long line ends the good box's connection (no answer), and the box reconnects.
        box.send_raw(b"COIN 9 5*" + b"0" * 89 + b"\n")
        self.assertEqual(box.wait_closed(), [])
        box.connect()
        box.hello(seq=4)
        self.assertRegex(box.next_command(), r"^ENABLE [1-9][0-9]*$")
        box.hb(uptime=1, slot_open=True)
        self.sell(box, 5, 5)
        self.finish(d, box, 1700)

        coins = self.coins(d)
        self.assertEqual(sorted(coins), [1, 2, 3, 4, 5])
        self.assertEqual({c["window"] for c in coins.values()}, {window})
        self.assertEqual([r["t"] for r in d.journal()].count("tx"), 1)


class PairingTest(BoxTest):
    def test_refused_pairing_and_unpaired_boxes_credit_nothing(self):
        key = random_key()
        d, addr = self.start({CHIP: key})
        before = read_bindings(d.data_dir)

        with self.assertRaises(Closed):
            pair(addr, "A1B2C3")
        refused = d.wait_for("coinlink.pair_refused")[0]
        self.assertEqual(refused["level"], "WARN")
        self.assertEqual((refused["chip"], refused["reason"]), ("a1b2c3", "pairing window closed"))
        # Surrounding white space and tabs still make a pairing request; a bound chip gets no new
        # key either.
        with CoinBox(addr, CHIP, key) as asker:
            asker.send_raw(" \tPAIR\t %s \r\n" % CHIP.upper())
            self.assertEqual(asker.wait_closed(), [])
        self.assertEqual(d.wait_for("coinlink.pair_refused", count=2)[1]["chip"], CHIP)

        # An unbound chip's greeting, with coins right behind it.
        stranger_key = self.key()
        with CoinBox(addr, "D4E5F6A7", stranger_key) as stranger:
            stranger.send_raw(
                tagged(stranger_key, "HELLO D4E5F6A7 2.0 0")
                + tagged(stranger_key, "COIN 1 20")
                + tagged(stranger_key, "COIN 2 20")
            )
            self.assertEqual(stranger.wait_closed(), [])
        unpaired = d.wait_for("coinlink.unpaired_box")[0]
        self.assertEqual(unpaired["level"], "WARN")
        self.assertEqual(unpaired["chip"], "d4e5f6a7")

        # Nobody became the coin reader: no window opens, nothing was recorded or bound.
        self.assertEqual(self.slot(d)["state"], "offline")
        status, body = d.request("POST", "/api/portal/coin-window", headers=POST)
        self.assertEqual(status, 503, body)
        self.assertEqual(body["error"]["code"], "coin_reader_offline")
        self.assertNotIn("coinlink.connected", d.names())
        self.assertNotIn("coinlink.paired", d.names())
        self.assertEqual(read_bindings(d.data_dir), before)
        self.assertEqual([r for r in d.journal() if r["t"] == "coin"], [])

        # The paired box still greets with the key it has.
        box = self.box(addr, key)
        box.hello(seq=0)
        self.assertEqual(box.next_command(), "DISABLE")
        self.assertEqual(self.slot(d)["state"], "idle")


class FloodTest(BoxTest):
    FLOOD = 1000

    def test_a_flood_of_silent_connections_does_not_keep_the_box_out(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < self.FLOOD + 200:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, self.FLOOD + 1000), hard))
        key = random_key()
        d, addr = self.start({CHIP: key})

        flood = Flood(addr)
        self.addCleanup(flood.close)
        # Half of them stay silent, half send the start of a greeting and never end the line.
        opener = threading.Thread(
            target=lambda: (flood.open(self.FLOOD // 2), flood.open(self.FLOOD // 2, b"HELLO "))
        )
        opener.start()
        try:
            deadline = time.monotonic() + 20
            while len(flood.socks) < self.FLOOD // 4 and time.monotonic() < deadline:
                time.sleep(0.01)
            # The box is another device on the WiFi: it connects from its own address.
            box = self.box(addr, key, source="127.0.0.2")
            box.hello(seq=0)
            self.assertEqual(box.next_command(), "DISABLE")
            self.open_window(d, box)
            seq = 0
            while opener.is_alive() or seq < 2:
                seq += 1
                self.sell(box, seq, 1)
        finally:
            opener.join()
        self.assertEqual((flood.failed, len(flood.socks)), (0, self.FLOOD))
        connected = d.wait_for("coinlink.connected")[0]
        self.assertTrue(connected["remote"].startswith("127.0.0.2:"), connected)

        # While all of them are held, the daemon keeps only a few waiting and closes the rest.
        deadline = time.monotonic() + 20
        while flood.closed_by_peer() < self.FLOOD - 32 and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertGreaterEqual(flood.closed_by_peer(), self.FLOOD - 32)
        open_fds = len(os.listdir("/proc/%d/fd" % d.proc.pid))
        self.assertLess(open_fds, 200)

        # The box sells on, and a second connection still gets through the lobby.
        seq += 1
        self.sell(box, seq, 1)
        with CoinBox(addr, CHIP, "0" * 32) as late:
            late.send_raw(b"PAIR abcdef\n")
            self.assertEqual(late.wait_closed(), [])
        d.wait_for("coinlink.pair_refused")
        self.assertEqual(len(self.coins(d)), seq)
        slot = self.slot(d)
        self.assertEqual((slot["totalCentavos"], slot["coinCount"]), (100 * seq, seq))
        status, done = d.request("POST", "/api/portal/coin-window/done", headers=POST)
        self.assertEqual(status, 200, done)
        box.expect("DISABLE")
        self.assertEqual(done["lastTransaction"]["amountCentavos"], 100 * seq)
        self.assertEqual(done["lastTransaction"]["status"], "credited")


if __name__ == "__main__":
    run_tests(globals())
