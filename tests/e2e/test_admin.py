"""End-to-end tests of the local admin API: the real kavrod binary, the owner password set
through the reset flag, owner sessions and the admin token, adjustments, and a scripted coin box
paired through the API that then sells.

Usage: python3 test_admin.py <path to kavrod> [unittest options]
"""

import os
import stat
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from coinbox import CoinBox, pair  # noqa: E402
from daemon import Daemon, free_port, run_tests  # noqa: E402

BINARY = None
TOKEN = "admin-token-0123456789"
PASSWORD = "a long owner passphrase"
POST = {"x-kavro-portal": "1"}
CHIP = "c0ffee42"
# The mock router's MAC for a phone at 127.0.0.1.
PHONE_MAC = "02:00:7f:00:00:01"


def error(code):
    return {"error": {"code": code, "message": code}}


class AdminTest(unittest.TestCase):
    def start(self, env=None):
        settings = {"KAVRO_LOCAL_ADMIN_TOKEN": TOKEN}
        settings.update(env or {})
        d = Daemon(BINARY, env=settings)
        self.addCleanup(d.__exit__, None, None, None)
        d.start()
        d.wait_for("kavrod.started")
        d.wait_http("/healthz", port=d.admin_port)
        return d

    def admin(self, d, method, path, body=None, bearer=None, source=None, headers=None):
        headers = dict(headers or {})
        if bearer:
            headers["authorization"] = "Bearer " + bearer
        return d.request(method, "/local/api" + path, body=body, headers=headers,
                         port=d.admin_port, source=source)

    def press_reset_button(self, d):
        with open(d.env["KAVRO_RESET_FLAG"], "w") as f:
            f.write("%d\n" % int(time.time()))

    def stop_cleanly(self, d):
        d.stop()
        self.assertEqual((d.proc.returncode, d.stderr), (0, ""))

    def test_owner_password_through_the_button_then_sessions(self):
        d = self.start()
        flag_dir = os.path.dirname(d.env["KAVRO_RESET_FLAG"])
        self.assertEqual(stat.S_IMODE(os.stat(flag_dir).st_mode), 0o700)

        self.assertEqual(self.admin(d, "GET", "/owner/state"),
                         (200, {"passwordSet": False, "resetWindowSeconds": 0,
                                "minPasswordLength": 8}))
        # Not even the admin token sets the first password.
        self.assertEqual(self.admin(d, "POST", "/owner/password", {"newPassword": PASSWORD},
                                    bearer=TOKEN),
                         (403, error("press_reset_button")))
        self.press_reset_button(d)
        status, state = self.admin(d, "GET", "/owner/state")
        self.assertTrue(595 <= state["resetWindowSeconds"] <= 600, state)
        status, body = self.admin(d, "POST", "/owner/password", {"newPassword": PASSWORD})
        self.assertEqual(status, 200, body)
        self.assertIs(body["viaButton"], True)
        session = body["token"]
        self.assertFalse(os.path.exists(d.env["KAVRO_RESET_FLAG"]))
        owner_file = os.path.join(d.data_dir, "owner.json")
        self.assertEqual(stat.S_IMODE(os.stat(owner_file).st_mode), 0o600)
        with open(owner_file, "rb") as f:
            self.assertNotIn(PASSWORD.encode(), f.read())

        self.assertEqual(self.admin(d, "GET", "/health")[0], 401)
        status, health = self.admin(d, "GET", "/health", bearer=session)
        self.assertEqual(status, 200)
        self.assertIs(health["owner"]["passwordSet"], True)
        self.assertEqual(self.admin(d, "POST", "/owner/login", {"password": "wrong"}),
                         (401, error("invalid_password")))
        status, login = self.admin(d, "POST", "/owner/login", {"password": PASSWORD})
        self.assertEqual(status, 200)
        self.assertEqual(self.admin(d, "GET", "/coinbox", bearer=login["token"]),
                         (200, {"simulated": True}))

        self.stop_cleanly(d)
        logs = repr(d.events)
        for secret in (PASSWORD, session, login["token"], TOKEN):
            self.assertNotIn(secret, logs)

    def test_adjustments_are_granted_once_per_key(self):
        d = self.start()
        body = {"clientMac": "02-00-7F-00-00-01", "seconds": 900, "reason": "goodwill",
                "idempotencyKey": "refund-0001"}
        status, first = self.admin(d, "POST", "/adjustments", body, bearer=TOKEN)
        self.assertEqual(status, 201, first)
        self.assertIs(first["duplicate"], False)
        journal = d.journal()
        body["seconds"] = 60
        status, again = self.admin(d, "POST", "/adjustments", body, bearer=TOKEN)
        self.assertEqual(status, 201)
        self.assertEqual(again, dict(first, duplicate=True))
        self.assertEqual(d.journal(), journal)
        txs = [r for r in journal if r["t"] == "tx"]
        self.assertEqual(len(txs), 1)
        self.assertEqual((txs[0]["key"], txs[0]["mac"], txs[0]["seconds"]),
                         ("local-adj:refund-0001", PHONE_MAC, 900))

        status, portal = d.request("GET", "/api/portal/status")
        self.assertEqual(portal["session"]["creditedSeconds"], 900)
        self.stop_cleanly(d)

    def test_blocked_networks_see_nothing(self):
        d = self.start({"KAVRO_ADMIN_BLOCK": "127.0.0.2/32"})
        self.assertEqual(d.request("GET", "/healthz", port=d.admin_port, source="127.0.0.2"),
                         (404, error("not_found")))
        self.assertEqual(self.admin(d, "GET", "/health", bearer=TOKEN, source="127.0.0.2"),
                         (404, error("not_found")))
        self.assertEqual(d.request("GET", "/healthz", port=d.admin_port, source="127.0.0.3")[0],
                         200)
        # A page that rebinds its own name to the router, or posts from elsewhere, gets nothing.
        own = "127.0.0.1:%d" % d.admin_port
        for headers in ({"host": "rebound.test:%d" % d.admin_port},
                        {"host": own, "origin": "http://rebound.test"},
                        {"host": own, "origin": "null"}):
            self.assertEqual(self.admin(d, "GET", "/owner/state", source="127.0.0.3",
                                        headers=headers),
                             (403, error("forbidden")), headers)
        self.assertEqual(self.admin(d, "GET", "/owner/state", source="127.0.0.3",
                                    headers={"host": own, "origin": "http://" + own})[0], 200)
        self.stop_cleanly(d)

    def test_unreadable_bindings_leave_no_stand_in(self):
        d = Daemon(BINARY, env={"KAVRO_LOCAL_ADMIN_TOKEN": TOKEN, "KAVRO_COIN_BOX": "wifi",
                                "KAVRO_COINBOX_LISTEN": "127.0.0.1:%d" % free_port()})
        self.addCleanup(d.__exit__, None, None, None)
        # A directory where the bindings file belongs: it cannot be read, even by root.
        os.makedirs(os.path.join(d.data_dir, "bindings.json"))
        d.start()
        d.wait_for("coinbox.bindings_unreadable")
        d.wait_for("kavrod.started")
        d.wait_http("/healthz", port=d.admin_port)
        for method, path in (("GET", "/coinbox"), ("POST", "/coinbox/pair"),
                             ("DELETE", "/coinbox/" + CHIP)):
            self.assertEqual(self.admin(d, method, path, bearer=TOKEN),
                             (503, error("coinbox_unavailable")), path)
        status, health = self.admin(d, "GET", "/health", bearer=TOKEN)
        self.assertEqual(status, 200)
        self.assertIn("coinbox_unavailable", health["reasons"])
        self.stop_cleanly(d)

    def test_a_box_paired_through_the_api_sells(self):
        box_port = free_port()
        d = self.start({"KAVRO_COIN_BOX": "wifi", "KAVRO_COINBOX_LISTEN": "127.0.0.1:%d" % box_port,
                        "KAVRO_COINBOX_SSID": "vendo-boxes", "KAVRO_COINBOX_PSK": "12345678"})
        d.wait_for("coinbox.listening")
        addr = ("127.0.0.1", box_port)
        self.assertEqual(self.admin(d, "GET", "/coinbox/wifi", bearer=TOKEN),
                         (200, {"ssid": "vendo-boxes", "psk": "12345678",
                                "routerIp": "127.0.0.1"}))
        self.assertEqual(self.admin(d, "GET", "/coinbox", bearer=TOKEN),
                         (200, {"bound": None, "unpaired": None, "active": "",
                                "pairingOpen": False}))
        self.assertEqual(self.admin(d, "POST", "/coinbox/pair", bearer=TOKEN),
                         (200, {"ok": True, "pairingWindowSeconds": 120}))
        key = pair(addr, CHIP)
        self.assertEqual(self.admin(d, "GET", "/coinbox", bearer=TOKEN)[1]["bound"], [CHIP])

        box = CoinBox(addr, CHIP, key, timeout=10)
        self.addCleanup(box.close)
        box.hello(seq=0)
        self.assertEqual(box.next_command(), "DISABLE")
        d.wait_for("coinlink.connected")
        self.assertEqual(self.admin(d, "GET", "/coinbox", bearer=TOKEN)[1]["active"], CHIP)

        status, opened = d.request("POST", "/api/portal/coin-window", headers=POST)
        self.assertEqual(status, 200, opened)
        box.expect("ENABLE 45")
        box.coin(1, 5)
        self.assertEqual(box.next_command(), "ACK 1")
        box.expect_prefix("ENABLE ")
        status, done = d.request("POST", "/api/portal/coin-window/done", headers=POST)
        self.assertEqual(status, 200, done)
        box.expect("DISABLE")
        self.assertEqual(done["session"]["clientMac"], PHONE_MAC)
        self.assertEqual(done["lastTransaction"]["amountCentavos"], 500)
        self.assertEqual(done["lastTransaction"]["status"], "credited")

        # Unbinding through the API drops the box at once.
        self.assertEqual(self.admin(d, "DELETE", "/coinbox/" + CHIP, bearer=TOKEN),
                         (200, {"ok": True}))
        box.wait_closed()
        self.assertEqual(self.admin(d, "GET", "/coinbox", bearer=TOKEN)[1]["bound"], None)
        self.stop_cleanly(d)
        self.assertNotIn(key, repr(d.events))


if __name__ == "__main__":
    run_tests(globals())
