"""End-to-end tests of the portal API of the kavrod binary: voucher redemption, a coin window
left open by a stop, and the answers to bad requests.

Usage: python3 test_portal_api.py <path to kavrod> [unittest options]
"""

import hashlib
import http.client
import json
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon import Daemon, Reply, free_port, run_tests  # noqa: E402

BINARY = None

W = "/api/portal/coin-window"
DONE = "/api/portal/coin-window/done"
VOUCHER = "/api/portal/voucher"
PAY = "/api/portal/payments"
COIN = "/api/portal/dev/coin"
SETUP = "/api/portal/setup/online"
STATUS = "/api/portal/status"

PORTAL = {"x-kavro-portal": "1"}
PORTAL_JSON = {"x-kavro-portal": "1", "content-type": "application/json"}

SECURITY_HEADERS = {
    "x-content-type-options": "nosniff",
    "x-frame-options": "DENY",
    "referrer-policy": "no-referrer",
    "cache-control": "no-store",
}
JSON_TYPE = "application/json; charset=utf-8"


def voucher_hash(code):
    """The digest the cloud sends for a voucher code (ASCII codes only)."""
    kept = "".join(c for c in code.upper() if c.isascii() and c.isalnum())
    return hashlib.sha256(("kavro-voucher:" + kept).encode()).hexdigest()


def mac_of(ip):
    """The MAC the mock router gives a client IPv4 address."""
    return "02:00:" + ":".join("%02x" % int(part) for part in ip.split("."))


def journal(d):
    """Every record of the journal, in file order."""
    path = os.path.join(d.data_dir, "journal.jsonl")
    with open(path, encoding="utf-8") as f:
        return [r for line in f for r in json.loads(line)]


def journal_bytes(d):
    with open(os.path.join(d.data_dir, "journal.jsonl"), "rb") as f:
        return f.read()


def seed_vouchers(d, vouchers):
    """Writes "vouchers.json" into the daemon's data directory before it starts; `vouchers` maps
    a code to the item's other members."""
    os.makedirs(d.data_dir, mode=0o700, exist_ok=True)
    items = {}
    for code, item in vouchers.items():
        h = voucher_hash(code)
        items[h] = dict(hash=h, **item)
    path = os.path.join(d.data_dir, "vouchers.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"cursor": 7, "items": items}, f)
    return path


class ErrorChecks:
    def assertError(self, reply, status, code, extra=None, what=""):
        """The reply is exactly the error body with `code`, written as every JSON reply is."""
        self.assertEqual(reply.status, status, "%s: %r" % (what, reply.body))
        expected = {"error": {"code": code, "message": code}}
        expected.update(extra or {})
        self.assertEqual(
            reply.body, json.dumps(expected, separators=(",", ":")).encode() + b"\n", what
        )
        self.assertEqual(reply.headers.get("content-type"), JSON_TYPE, what)
        for name, value in SECURITY_HEADERS.items():
            self.assertEqual(reply.headers.get(name), value, "%s: %s" % (what, name))


class VoucherTest(ErrorChecks, unittest.TestCase):
    def redeem(self, d, code, phone):
        return d.http("POST", VOUCHER, json.dumps({"code": code}), PORTAL_JSON, source=phone)

    def status(self, d, phone):
        reply = d.http("GET", STATUS, source=phone)
        self.assertEqual(reply.status, 200, reply.body)
        return reply.json()

    def voucher_txs(self, d):
        return [r for r in journal(d) if r["t"] == "tx" and r.get("kind") == "voucher"]

    def test_a_voucher_credits_time_once_on_this_router(self):
        d = Daemon(BINARY)
        store = seed_vouchers(
            d,
            {
                "ABCD-1234": {"status": "active", "seconds": 3600, "priceCentavos": 2000},
                "OLD0-0001": {
                    "status": "active",
                    "seconds": 1800,
                    "priceCentavos": 1000,
                    "expiresAt": "2020-01-01T00:00:00Z",
                },
                "REVK-0001": {"status": "revoked", "seconds": 1800, "priceCentavos": 1000},
                # Redeemable though not counted as stock; expiry written with an offset.
                "NEWY-2099": {
                    "status": "sold",
                    "seconds": 900,
                    "priceCentavos": 500,
                    "expiresAt": "2099-12-31T23:59:59.123+08:00",
                },
            },
        )
        with open(store, "rb") as f:
            stored = f.read()
        first, second, third, fourth = "127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14"
        with d:
            d.wait_ready()
            doc = self.status(d, first)
            self.assertEqual(doc["vouchers"], {"available": True})
            self.assertIsNone(doc["session"])

            # Case, spaces and dashes do not matter to the code.
            reply = self.redeem(d, "abcd 1234", first)
            self.assertEqual(reply.status, 200, reply.body)
            self.assertEqual(reply.headers["content-type"], JSON_TYPE)
            body = reply.json()
            self.assertEqual(list(body), ["alreadyRedeemed", "ok", "seconds", "status"])
            self.assertIs(body["ok"], True)
            self.assertIs(body["alreadyRedeemed"], False)
            self.assertEqual(body["seconds"], 3600)
            session = body["status"]["session"]
            self.assertEqual(session["clientMac"], mac_of(first))
            self.assertEqual(session["creditedSeconds"], 3600)
            self.assertEqual(body["status"]["lastTransaction"]["kind"], "voucher")
            self.assertEqual(body["status"]["lastTransaction"]["amountCentavos"], 2000)

            # The same phone again: answered as done, nothing credited twice.
            reply = self.redeem(d, "ABCD-1234", first)
            self.assertEqual(reply.status, 200, reply.body)
            body = reply.json()
            self.assertIs(body["alreadyRedeemed"], True)
            self.assertEqual(body["seconds"], 3600)
            self.assertEqual(body["status"]["session"]["id"], session["id"])
            self.assertEqual(body["status"]["session"]["creditedSeconds"], 3600)

            # Another phone cannot use it.
            self.assertError(self.redeem(d, "Abcd1234", second), 409, "voucher_used")
            self.assertIsNone(self.status(d, second)["session"])

            # Six attempts per phone, good or bad; the seventh is refused even for a good code.
            cases = [
                ("OLD0-0001", 400, "voucher_expired"),
                ("ZZZZ-0000", 400, "invalid_voucher"),
                ("REVK-0001", 400, "invalid_voucher"),
                ("ABC12", 400, "invalid_voucher"),  # 5 bytes
                # 21 bytes as sent, though it reduces to a used code: refused unread.
                ("AB-CD-12-34" + "-" * 10, 400, "invalid_voucher"),
                # 20 bytes: looked up, and the code is taken.
                ("AB-CD-12-34" + "-" * 9, 409, "voucher_used"),
            ]
            for code, status, error in cases:
                self.assertError(self.redeem(d, code, third), status, error, what=code)
            self.assertError(self.redeem(d, "NEWY-2099", third), 429, "rate_limited")
            self.assertIsNone(self.status(d, third)["session"])

            # The limit is the phone's own: another phone redeems the same code at once.
            reply = self.redeem(d, "newy2099", fourth)
            self.assertEqual(reply.status, 200, reply.body)
            self.assertIs(reply.json()["alreadyRedeemed"], False)
            self.assertEqual(reply.json()["status"]["session"]["creditedSeconds"], 900)
            # The member name is matched without regard to case.
            self.assertError(
                d.http("POST", VOUCHER, '{"CODE":"ABCD-1234"}', PORTAL_JSON, source=fourth), 409,
                "voucher_used")

            txs = self.voucher_txs(d)
            self.assertEqual(
                [(t["key"], t["mac"], t["amount"], t["seconds"]) for t in txs],
                [
                    ("voucher:" + voucher_hash("ABCD1234"), mac_of(first), 2000, 3600),
                    ("voucher:" + voucher_hash("NEWY2099"), mac_of(fourth), 500, 900),
                ],
            )
            credits = [r for r in journal(d) if r["t"] == "session_credit"]
            self.assertEqual(len(credits), 2)

            # The grant was on storage before the reply: a crash loses none of it.
            d.signal(signal.SIGKILL)
            self.assertEqual(d.wait_exit(), -signal.SIGKILL)
            d.start()
            d.wait_ready(count=2)
            reply = self.redeem(d, "ABCD-1234", first)
            self.assertEqual(reply.status, 200, reply.body)
            self.assertIs(reply.json()["alreadyRedeemed"], True)
            self.assertEqual(reply.json()["status"]["session"]["creditedSeconds"], 3600)
            self.assertError(self.redeem(d, "ABCD-1234", second), 409, "voucher_used")
            # The redemption limits live in memory only.
            self.assertError(self.redeem(d, "NEWY-2099", third), 409, "voucher_used")
            self.assertEqual(len(self.voucher_txs(d)), 2)

            # Redemptions never change the store itself.
            with open(store, "rb") as f:
                self.assertEqual(f.read(), stored)

    def test_without_active_vouchers_none_are_offered(self):
        d = Daemon(BINARY)
        seed_vouchers(d, {"NEWY-2099": {"status": "sold", "seconds": 900, "priceCentavos": 500}})
        with d:
            doc = d.wait_ready()
            self.assertEqual(doc["vouchers"], {"available": False})
            # Not offered, but still redeemable.
            reply = self.redeem(d, "NEWY-2099", "127.0.0.11")
            self.assertEqual(reply.status, 200, reply.body)


class RestartTest(unittest.TestCase):
    """A coin window open when the daemon stops is settled by the next start."""

    PHONE = "127.0.0.21"

    def post(self, d, path, body=None):
        data = None if body is None else json.dumps(body)
        headers = PORTAL_JSON if body is not None else PORTAL
        return d.http("POST", path, data, headers, source=self.PHONE)

    def status(self, d):
        reply = d.http("GET", STATUS, source=self.PHONE)
        self.assertEqual(reply.status, 200, reply.body)
        return reply.json()

    def window_records(self, d, window):
        return [r for r in journal(d) if r.get("id") == window and r["t"] == "window_close"]

    def sales_of(self, d, window):
        return [r for r in journal(d) if r["t"] == "tx" and r.get("key") == "coinwin:" + window]

    def stop_in_window(self, stop_signal, pulses):
        """Opens a window, drops `pulses`, stops the daemon with `stop_signal` and starts it
        again on the same data directory. Returns the daemon (running) and the window id."""
        d = Daemon(BINARY)
        d.__enter__()
        self.addCleanup(d.__exit__, None, None, None)
        d.wait_ready()
        reply = self.post(d, W)
        self.assertEqual(reply.status, 200, reply.body)
        window = reply.json()["windowId"]
        for p in pulses:
            reply = self.post(d, COIN, {"pulses": p})
            self.assertEqual(reply.status, 200, reply.body)
        slot = self.status(d)["slot"]
        self.assertEqual(slot["state"], "mine")
        self.assertEqual(slot["coinCount"], len(pulses))

        d.signal(stop_signal)
        code = d.wait_exit()
        self.assertEqual(code, -signal.SIGKILL if stop_signal == signal.SIGKILL else 0, d.stderr)
        # A clean stop does not settle the window either: it stays open in the ledger.
        self.assertEqual(self.window_records(d, window), [])
        self.assertEqual(self.sales_of(d, window), [])

        d.start()
        d.wait_ready(count=2)
        return d, window

    def check_sold_once(self, d, window, amount, seconds):
        closes = self.window_records(d, window)
        self.assertEqual(len(closes), 1, closes)
        self.assertEqual(closes[0]["status"], "finalized")
        self.assertEqual(closes[0]["reason"], "recovered_after_restart")
        sales = self.sales_of(d, window)
        self.assertEqual(len(sales), 1, sales)
        self.assertEqual(closes[0]["tx"], sales[0]["id"])
        self.assertEqual(sales[0]["kind"], "coin_sale")
        self.assertEqual(sales[0]["mac"], mac_of(self.PHONE))
        self.assertEqual(sales[0]["amount"], amount)
        self.assertEqual(sales[0]["seconds"], seconds)
        credits = [r for r in journal(d) if r["t"] == "session_credit"]
        self.assertEqual([c["tx"] for c in credits], [sales[0]["id"]])

        deadline = time.monotonic() + 10
        while True:
            doc = self.status(d)
            if doc["lastTransaction"]["status"] == "credited" or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(doc["lastTransaction"]["status"], "credited")
        self.assertEqual(doc["lastTransaction"]["amountCentavos"], amount)
        self.assertEqual(doc["session"]["creditedSeconds"], seconds)
        self.assertIs(doc["session"]["routerAuthorized"], True)
        self.assertEqual(doc["slot"]["state"], "idle")
        return doc["session"]

    def check_sells_again(self, d, session, credited):
        """A new window after the restart counts its coins (the box numbers them above the coins
        already recorded) and adds to the same session."""
        reply = self.post(d, W)
        self.assertEqual(reply.status, 200, reply.body)
        self.assertNotIn("reused", reply.json())
        reply = self.post(d, COIN, {"pulses": 1})
        self.assertEqual(reply.status, 200, reply.body)
        slot = self.status(d)["slot"]
        self.assertEqual((slot["totalCentavos"], slot["coinCount"]), (100, 1))
        reply = self.post(d, DONE)
        self.assertEqual(reply.status, 200, reply.body)
        self.assertEqual(reply.json()["session"]["id"], session["id"])
        self.assertEqual(reply.json()["session"]["creditedSeconds"], credited + 600)
        seqs = [r["srcSeq"] for r in journal(d) if r["t"] == "coin"]
        self.assertEqual(len(seqs), len(set(seqs)), seqs)

    def test_a_window_with_coins_is_sold_after_a_crash(self):
        d, window = self.stop_in_window(signal.SIGKILL, (5, 1))
        # 6 pesos: one 5-peso package (1 hour) and one 1-peso package (10 minutes).
        session = self.check_sold_once(d, window, 600, 4200)
        self.check_sells_again(d, session, 4200)

        # A further restart sells nothing again.
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait_exit(), 0, d.stderr)
        d.start()
        d.wait_ready(count=3)
        self.assertEqual(len(self.sales_of(d, window)), 1)
        self.assertEqual(len(self.window_records(d, window)), 1)
        self.assertEqual(self.status(d)["session"]["creditedSeconds"], 4200 + 600)

    def test_a_window_with_coins_is_sold_after_a_clean_stop(self):
        d, window = self.stop_in_window(signal.SIGTERM, (5, 1))
        session = self.check_sold_once(d, window, 600, 4200)
        self.check_sells_again(d, session, 4200)

    def test_an_empty_window_is_cancelled_after_a_crash(self):
        d, window = self.stop_in_window(signal.SIGKILL, ())
        closes = self.window_records(d, window)
        self.assertEqual(len(closes), 1, closes)
        self.assertEqual(closes[0]["status"], "cancelled")
        self.assertEqual(closes[0]["reason"], "recovered_after_restart")
        self.assertNotIn("tx", closes[0])
        self.assertEqual(self.sales_of(d, window), [])
        doc = self.status(d)
        self.assertIsNone(doc["session"])
        self.assertIsNone(doc["lastTransaction"])
        self.assertEqual(doc["slot"]["state"], "idle")


# Bodies longer than the 16384 bytes a route reads.
PAD = "x" * 17000


class BadInputTest(ErrorChecks, unittest.TestCase):
    """Every refused request answers its code and leaves the ledger as it was."""

    # (what, method, path, headers, body, status, code[, extra members of the error body])
    CASES = [
        # The portal header, on every POST route and an unknown one.
        *[
            ("no portal header: " + path, "POST", path, {"content-type": "application/json"},
             "{}", 403, "missing_portal_header")
            for path in (W, DONE, VOUCHER, PAY, COIN, SETUP, "/api/portal/nope")
        ],
        ("portal header 'true'", "POST", W, {"x-kavro-portal": "true"}, None, 403,
         "missing_portal_header"),
        ("portal header '01'", "POST", VOUCHER,
         {"x-kavro-portal": "01", "content-type": "application/json"}, '{"code":"ABCD-1234"}',
         403, "missing_portal_header"),
        ("portal header name in capitals", "POST", DONE, {"X-Kavro-Portal": "1"}, None, 409,
         "no_open_window"),
        # Content type.
        ("voucher as text/plain", "POST", VOUCHER,
         {"x-kavro-portal": "1", "content-type": "text/plain"}, '{"code":"ABCD-1234"}', 400,
         "invalid_voucher"),
        ("voucher without content type", "POST", VOUCHER, PORTAL, '{"code":"ABCD-1234"}', 400,
         "invalid_voucher"),
        ("voucher as APPLICATION/JSON", "POST", VOUCHER,
         {"x-kavro-portal": "1", "content-type": "APPLICATION/JSON"}, '{"code":"ABCD-1234"}',
         400, "invalid_voucher"),
        ("test coin as text/plain", "POST", COIN,
         {"x-kavro-portal": "1", "content-type": "text/plain"}, '{"pulses":5}', 400,
         "bad_pulses"),
        ("payment as text/plain", "POST", PAY,
         {"x-kavro-portal": "1", "content-type": "text/plain"}, '{"amountCentavos":500}', 503,
         "payments_unavailable"),
        # Routes without a body ignore whatever is sent.
        ("finish with a text body", "POST", DONE,
         {"x-kavro-portal": "1", "content-type": "text/plain"}, "not json", 409,
         "no_open_window"),
        # Size.
        ("voucher body over the limit", "POST", VOUCHER, PORTAL_JSON,
         '{"code":"ABCD-1234","pad":"' + PAD + '"}', 400, "invalid_voucher"),
        ("test coin body over the limit", "POST", COIN, PORTAL_JSON,
         '{"pulses":5,"pad":"' + PAD + '"}', 400, "bad_pulses"),
        # The value ends inside the limit: read, and refused only for want of a window.
        ("test coin value followed by text past the limit", "POST", COIN, PORTAL_JSON,
         '{"pulses":5} ' + PAD, 409, "no_open_window"),
        ("payment body over the limit", "POST", PAY, PORTAL_JSON,
         '{"amountCentavos":500,"pad":"' + PAD + '"}', 503, "payments_unavailable"),
        # Malformed or mistyped JSON.
        *[
            ("voucher body %r" % body, "POST", VOUCHER, PORTAL_JSON, body, 400,
             "invalid_voucher")
            for body in ('{"code":', '{"code":"ABCD-1234"', "", "ABCD-1234", '"ABCD-1234"',
                         '{"code":12345678}', '{"code":["ABCD-1234"]}')
        ],
        *[
            ("test coin body %r" % body, "POST", COIN, PORTAL_JSON, body, 400, "bad_pulses")
            for body in ('{"pulses":5', '{"pulses":"5"}', '{"pulses":5.5}', '{"pulses":7}',
                         '{"pulses":-5}', "[5]", "{}", "")
        ],
        ("payment body malformed", "POST", PAY, PORTAL_JSON, "{", 503, "payments_unavailable"),
        # Unknown paths.
        ("unknown API path", "POST", "/api/portal/nope", PORTAL, None, 404, "not_found"),
        ("API prefix alone", "POST", "/api/portal/", PORTAL, None, 404, "not_found"),
        ("trailing slash", "POST", VOUCHER + "/", PORTAL_JSON, '{"code":"ABCD-1234"}', 404,
         "not_found"),
        ("path in capitals", "POST", "/api/portal/VOUCHER", PORTAL_JSON,
         '{"code":"ABCD-1234"}', 404, "not_found"),
        ("query string on a route", "POST", DONE + "?x=1", PORTAL, None, 409,
         "no_open_window"),
        ("unknown API path by GET", "GET", "/api/portal/nope", {}, None, 404, "not_found"),
        ("status with a trailing slash", "GET", STATUS + "/", {}, None, 404, "not_found"),
        ("POST outside the API", "POST", "/nope", PORTAL, None, 405, "method_not_allowed"),
        ("POST just outside the prefix", "POST", "/api/portal", PORTAL, None, 405,
         "method_not_allowed"),
        # Methods.
        ("GET of a POST route", "GET", W, {}, None, 404, "not_found"),
        ("GET of the voucher route", "GET", VOUCHER, {}, None, 404, "not_found"),
        ("PUT of the voucher route", "PUT", VOUCHER, PORTAL_JSON, '{"code":"ABCD-1234"}', 404,
         "not_found"),
        ("DELETE of the coin window", "DELETE", W, PORTAL, None, 404, "not_found"),
        ("POST of the status", "POST", STATUS, PORTAL, None, 404, "not_found"),
        ("PUT of the index page", "PUT", "/", {}, None, 405, "method_not_allowed"),
        ("DELETE of a page file", "DELETE", "/app.js", {}, None, 405, "method_not_allowed"),
        ("OPTIONS of the index page", "OPTIONS", "/", {}, None, 405, "method_not_allowed"),
        # Payments that this phone did not start.
        ("unknown payment id", "GET", PAY + "/0d6e3c1a-2b4f-4c5d-8e9f-0a1b2c3d4e5f", {}, None,
         404, "not_found"),
        ("payment id in capitals", "GET", PAY + "/0D6E3C1A-2B4F-4C5D-8E9F-0A1B2C3D4E5F", {},
         None, 404, "not_found"),
        ("payment id too short", "GET", PAY + "/0d6e3c1a-2b4f-4c5d-8e9f-0a1b2c3d4e5", {}, None,
         404, "not_found"),
        ("payment path escaping", "GET", PAY + "/../status", {}, None, 404, "not_found"),
        # No setup in progress component on this router.
        ("setup QR without setup", "GET", "/api/portal/setup/qr.png", {}, None, 404,
         "not_found"),
        ("setup access without setup", "POST", SETUP, PORTAL, None, 404, "not_found"),
        # A listed package, but no cloud to pay through.
        ("payment without cloud", "POST", PAY, PORTAL_JSON, '{"amountCentavos":500}', 503,
         "payments_unavailable"),
    ]

    def start(self, **kwargs):
        d = Daemon(BINARY, **kwargs)
        # A good code in the store, so that a request read wrongly as valid would redeem it.
        seed_vouchers(d, {"ABCD-1234": {"status": "active", "seconds": 3600,
                                        "priceCentavos": 2000}})
        d.__enter__()
        self.addCleanup(d.__exit__, None, None, None)
        d.wait_ready()
        return d

    def test_each_bad_request_gets_its_code_and_changes_nothing(self):
        d = self.start()
        before = journal_bytes(d)
        for i, case in enumerate(self.CASES):
            what, method, path, headers, body, status, code = case[:7]
            extra = case[7] if len(case) > 7 else None
            with self.subTest(what):
                # One phone per case, so no case eats another's rate limit.
                reply = d.http(method, path, body, headers, source="127.0.1.%d" % (i + 1))
                self.assertError(reply, status, code, extra, what)
        self.assertEqual(journal_bytes(d), before)

        # HEAD of an API path: the status and headers of the 404, no body.
        reply = d.http("HEAD", STATUS)
        self.assertEqual(reply.status, 404)
        self.assertEqual(reply.headers.get("content-type"), JSON_TYPE)
        self.assertEqual(reply.body, b"")

        # A body too large to read at all is refused by the server before any route sees it,
        # with the same error body and headers.
        conn = http.client.HTTPConnection("127.0.0.1", d.portal_port, timeout=10)
        try:
            conn.putrequest("POST", VOUCHER)
            for name, value in PORTAL_JSON.items():
                conn.putheader(name, value)
            conn.putheader("content-length", str(2 << 20))
            conn.endheaders()
            resp = conn.getresponse()
            reply = Reply(resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read())
        finally:
            conn.close()
        self.assertError(reply, 413, "body_too_large")
        self.assertEqual(journal_bytes(d), before)

    def test_an_unknown_device_is_refused_where_the_route_needs_it(self):
        fas_port = free_port()
        d = self.start(env={"KAVRO_PORTAL_FAS_LISTEN": "[::1]:%d" % fas_port})
        before = journal_bytes(d)

        def ask(method, path, body=None, headers=PORTAL):
            return d.http(method, path, body, headers, host="::1", port=fas_port)

        # The second listener may start a moment after the first.
        deadline = time.monotonic() + 20
        while True:
            try:
                ask("GET", "/")
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

        # The mock router knows no MAC for an IPv6 client.
        self.assertError(ask("POST", W), 404, "client_not_found", {"retryInSeconds": 0})
        self.assertError(ask("POST", VOUCHER, '{"code":"ABCD-1234"}', PORTAL_JSON), 404,
                         "client_not_found")
        self.assertError(ask("POST", DONE), 409, "no_open_window")
        self.assertError(ask("POST", COIN, '{"pulses":5}', PORTAL_JSON), 409, "no_open_window")
        reply = ask("GET", STATUS)
        self.assertEqual(reply.status, 200, reply.body)
        doc = reply.json()
        self.assertEqual(doc["client"], {"known": False, "macHint": None, "randomizedMac": False})
        self.assertIsNone(doc["session"])
        self.assertIs(doc["pendingCredit"], False)
        self.assertEqual(journal_bytes(d), before)

    def test_rate_limits(self):
        d = self.start()
        before = journal_bytes(d)
        busy, other, reader = "127.0.2.1", "127.0.2.2", "127.0.2.3"

        # Twenty POSTs a minute per address, refused ones included; past them the answer is 429
        # before the portal header is looked at.
        for _ in range(10):
            self.assertError(d.http("POST", DONE, source=busy), 403, "missing_portal_header")
        for _ in range(10):
            self.assertError(d.http("POST", DONE, headers=PORTAL, source=busy), 409,
                             "no_open_window")
        self.assertError(d.http("POST", DONE, headers=PORTAL, source=busy), 429, "rate_limited")
        self.assertError(d.http("POST", DONE, source=busy), 429, "rate_limited")
        self.assertError(d.http("POST", "/api/portal/nope", headers=PORTAL, source=busy), 429,
                         "rate_limited")
        self.assertError(
            d.http("POST", VOUCHER, '{"code":"ABCD-1234"}', PORTAL_JSON, source=busy), 429,
            "rate_limited")
        # Other addresses and the status reads have their own counts.
        self.assertError(d.http("POST", DONE, headers=PORTAL, source=other), 409,
                         "no_open_window")
        self.assertEqual(d.http("GET", STATUS, source=busy).status, 200)

        # 120 status reads a minute per address.
        for i in range(120):
            reply = d.http("GET", STATUS, source=reader)
            self.assertEqual(reply.status, 200, "read %d: %r" % (i + 1, reply.body))
        self.assertError(d.http("GET", STATUS, source=reader), 429, "rate_limited")
        self.assertEqual(d.http("GET", STATUS, source=other).status, 200)
        self.assertError(d.http("POST", DONE, headers=PORTAL, source=reader), 409,
                         "no_open_window")
        # Page files are not limited.
        self.assertEqual(d.http("GET", "/", source=reader).status, 200)

        self.assertEqual(journal_bytes(d), before)


if __name__ == "__main__":
    run_tests(globals())
