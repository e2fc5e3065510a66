"""End-to-end tests of the owner's shop at the router, without a cloud: the configuration set
through the admin API, vouchers made, redeemed, listed and revoked, the customers online and
ending a session, and a customer pausing and resuming its own time; each across a restart.

Usage: python3 test_shop.py <path to kavrod> [unittest options]
"""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon import Daemon, run_tests  # noqa: E402

BINARY = None
TOKEN = "admin-token-0123456789"
PORTAL = {"x-kavro-portal": "1"}
# The mock router's MACs for phones at 127.0.0.1 and 127.0.0.2.
PHONE = "127.0.0.1"
PHONE_MAC = "02:00:7f:00:00:01"
OTHER_PHONE = "127.0.0.2"


def error(code):
    return {"error": {"code": code, "message": code}}


class ShopTest(unittest.TestCase):
    def start(self):
        d = Daemon(BINARY, env={"KAVRO_LOCAL_ADMIN_TOKEN": TOKEN})
        self.addCleanup(d.__exit__, None, None, None)
        d.start()
        d.wait_ready()
        self.starts = 1
        return d

    def restart(self, d):
        d.stop()
        self.assertEqual(d.proc.returncode, 0, d.stderr)
        d.start()
        self.starts += 1
        d.wait_ready(count=self.starts)

    def admin(self, d, method, path, body=None, bearer=TOKEN):
        headers = {"authorization": "Bearer " + bearer} if bearer else {}
        return d.request(method, "/local/api" + path, body=body, headers=headers,
                         port=d.admin_port)

    def portal(self, d, path, body=None, source=PHONE):
        return d.request("POST", path, body=body, headers=PORTAL, source=source)

    def status(self, d, source=PHONE):
        status, doc = d.request("GET", "/api/portal/status", source=source)
        self.assertEqual(status, 200, doc)
        return doc

    def give_time(self, d, seconds, key):
        status, body = self.admin(d, "POST", "/adjustments",
                                  {"clientMac": PHONE_MAC, "seconds": seconds,
                                   "reason": "test time", "idempotencyKey": key})
        self.assertEqual(status, 201, body)

    def test_owner_sets_prices_that_sell_and_stay(self):
        d = self.start()
        self.assertEqual(self.admin(d, "GET", "/config", bearer=None)[0], 401)
        status, doc = self.admin(d, "GET", "/config")
        self.assertEqual((status, doc["managedBy"]), (200, "local"), doc)
        config = doc["config"]
        self.assertEqual(config["configVersion"], 1)

        pricing, settings = config["pricing"], config["settings"]
        pricing["rates"].append({"amountCentavos": 5000, "seconds": 86400, "label": "1 day"})
        settings["coinWindowSeconds"] = 60
        settings["portal"]["businessName"] = "Aling Nena WiFi"
        status, doc = self.admin(d, "PUT", "/config", {"pricing": pricing, "settings": settings})
        self.assertEqual(status, 200, doc)
        new = doc["config"]
        self.assertEqual((new["configVersion"], new["issuer"], new["pricing"]["version"]),
                         (2, "local", 2))

        # At once: the portal's prices and name, and the next coin window.
        doc = self.status(d)
        self.assertEqual(doc["pricing"]["rates"], pricing["rates"])
        self.assertEqual(doc["business"]["businessName"], "Aling Nena WiFi")
        status, opened = self.portal(d, "/api/portal/coin-window")
        self.assertEqual((status, opened.get("closesInSeconds")), (200, 60), opened)

        bad = dict(pricing, rates=pricing["rates"] + [{"amountCentavos": 100, "seconds": 1}])
        self.assertEqual(self.admin(d, "PUT", "/config", {"pricing": bad, "settings": settings}),
                         (400, error("duplicate rate amount")))
        self.assertEqual(self.admin(d, "PUT", "/config", {"pricing": pricing,
                                                          "settings": dict(settings,
                                                                           coinIdleSeconds=4)}),
                         (400, error("invalid coin settings")))

        self.restart(d)
        self.assertEqual(self.admin(d, "GET", "/config"), (200, {"config": new,
                                                                 "managedBy": "local"}))
        configs = [r for r in d.journal() if r["t"] == "config"]
        self.assertEqual(configs[-1]["raw"], new)
        self.assertGreater(configs[-1]["oseq"], 0)

    def test_vouchers_made_at_the_router(self):
        d = self.start()
        status, made = self.admin(d, "POST", "/vouchers",
                                  {"count": 3, "seconds": 3600, "priceCentavos": 2000,
                                   "validDays": 30})
        self.assertEqual(status, 201, made)
        codes = made["codes"]
        self.assertEqual(len(set(codes)), 3)
        for code in codes:
            self.assertRegex(code, r"^[2-9A-HJKMNP-Z]{10}$")
        self.assertEqual(self.admin(d, "POST", "/vouchers", {"count": 201, "seconds": 3600}),
                         (400, error("validation_failed")))

        status, body = d.request("POST", "/api/portal/voucher", {"code": codes[0].lower()},
                                 headers=PORTAL, source=PHONE)
        self.assertEqual((status, body.get("seconds")), (200, 3600), body)
        status, sales = self.admin(d, "GET", "/sales")
        self.assertEqual(sales["today"]["voucherCentavos"], 2000, sales)

        self.restart(d)
        status, listed = self.admin(d, "GET", "/vouchers")
        self.assertEqual(status, 200)
        self.assertEqual(listed, {"batches": [{
            "batchId": made["batchId"], "createdAt": listed["batches"][0]["createdAt"],
            "count": 3, "unused": 2, "seconds": 3600, "priceCentavos": 2000,
            "expiresAt": made["expiresAt"]}]})
        status, body = d.request("POST", "/api/portal/voucher", {"code": codes[0]},
                                 headers=PORTAL, source=OTHER_PHONE)
        self.assertEqual((status, body), (409, error("voucher_used")))

        self.assertEqual(self.admin(d, "DELETE", "/vouchers/" + made["batchId"]),
                         (200, {"revoked": 2}))
        self.assertEqual(self.admin(d, "DELETE", "/vouchers/" + made["batchId"] + "x"),
                         (404, error("not_found")))
        status, body = d.request("POST", "/api/portal/voucher", {"code": codes[1]},
                                 headers=PORTAL, source=OTHER_PHONE)
        self.assertEqual((status, body), (400, error("invalid_voucher")))

        # Shown once, kept nowhere: neither in the data directory nor in the log.
        d.stop()
        log = json.dumps(d.events) + d.stderr
        for code in codes:
            for name, content in d.files().items():
                self.assertNotIn(code.encode(), content, name)
            self.assertNotIn(code, log)

    def test_the_owner_sees_and_ends_sessions(self):
        d = self.start()
        self.assertEqual(self.admin(d, "GET", "/sessions"), (200, {"sessions": []}))
        self.give_time(d, 600, "owner-gift-1")
        status, doc = self.admin(d, "GET", "/sessions")
        self.assertEqual(status, 200)
        [session] = doc["sessions"]
        self.assertEqual((session["clientMac"], session["creditedSeconds"],
                          session["pausedByCustomer"]), (PHONE_MAC, 600, False))
        self.assertLessEqual(session["remainingSeconds"], 600)

        self.restart(d)
        self.assertEqual(self.admin(d, "GET", "/sessions")[1]["sessions"][0]["sessionId"],
                         session["sessionId"])
        self.assertEqual(self.admin(d, "POST", "/sessions/end",
                                    {"clientMac": PHONE_MAC.upper().replace(":", "-"),
                                     "reason": "sharing the hotspot"}),
                         (200, {"sessionId": session["sessionId"]}))
        self.assertIsNone(self.status(d)["session"])
        self.assertEqual(self.admin(d, "GET", "/sessions"), (200, {"sessions": []}))
        self.assertEqual(self.admin(d, "POST", "/sessions/end", {"clientMac": PHONE_MAC}),
                         (404, error("no_session")))
        self.assertEqual(self.admin(d, "POST", "/sessions/end", {"clientMac": "02:00"}),
                         (400, error("invalid MAC")))
        [end] = [r for r in d.journal() if r["t"] == "session_end"]
        self.assertEqual((end["status"], end["reason"]), ("disconnected", "sharing the hotspot"))

    def test_a_customer_pauses_and_resumes_across_a_restart(self):
        d = self.start()
        self.assertEqual(self.portal(d, "/api/portal/session/pause"), (404, error("no_session")))
        self.give_time(d, 600, "owner-gift-1")
        status, doc = self.portal(d, "/api/portal/session/pause")
        self.assertEqual(status, 200, doc)
        self.assertIs(doc["session"]["pausedByCustomer"], True)
        left = doc["session"]["remainingSeconds"]
        self.assertEqual(self.portal(d, "/api/portal/session/pause"),
                         (409, error("already_paused")))

        self.restart(d)
        doc = self.status(d)
        self.assertIs(doc["session"]["pausedByCustomer"], True)
        self.assertEqual(doc["session"]["remainingSeconds"], left, "no time runs while paused")
        self.assertIs(doc["session"]["routerAuthorized"], False)
        self.assertTrue(self.admin(d, "GET", "/sessions")[1]["sessions"][0]["pausedByCustomer"])

        status, doc = self.portal(d, "/api/portal/session/resume")
        self.assertEqual(status, 200, doc)
        self.assertIs(doc["session"]["pausedByCustomer"], False)
        self.assertIs(doc["session"]["routerAuthorized"], True)
        self.assertEqual(self.portal(d, "/api/portal/session/resume"),
                         (409, error("not_paused")))
        kinds = [r["t"] for r in d.journal() if r["t"] in ("session_pause", "session_resume")]
        self.assertEqual(kinds, ["session_pause", "session_resume"])

        # The owner turns the feature off.
        config = self.admin(d, "GET", "/config")[1]["config"]
        config["settings"]["customerPause"] = "off"
        self.assertEqual(self.admin(d, "PUT", "/config", config)[0], 200)
        self.assertEqual(self.portal(d, "/api/portal/session/pause"),
                         (403, error("pause_disabled")))
        self.assertEqual(d.request("POST", "/api/portal/session/pause", source=PHONE),
                         (403, error("missing_portal_header")))


if __name__ == "__main__":
    run_tests(globals())
