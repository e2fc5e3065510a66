"""End-to-end tests of cloud sync: the real kavrod binary, a scripted coin box and the fake cloud
of fakecloud.py, all on loopback.

Usage: python3 test_cloud.py <path to kavrod> [unittest options]
"""

import json
import os
import shutil
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from coinbox import CoinBox, random_key, write_bindings  # noqa: E402
from daemon import Daemon, free_port, run_tests  # noqa: E402
from fakecloud import FakeCloud, canonical_json, hmac_hex, make_certificate  # noqa: E402

BINARY = None
POST = {"x-kavro-portal": "1"}
CHIP = "c0ffee01"


def config_doc(version):
    return {
        "configVersion": version, "issuedAt": "2025-01-01T00:00:00.000Z", "issuer": "cloud",
        "pricing": {"id": "p-2", "version": 3, "name": "Promo", "currency": "PHP",
                    "creditType": "time",
                    "rates": [{"amountCentavos": 100, "seconds": 600},
                              {"amountCentavos": 500, "seconds": 3600}]},
        "settings": {"coinWindowSeconds": 45, "coinIdleSeconds": 20,
                     "centavosPerPulse": 100, "validPulseCounts": [1, 5, 10, 20],
                     "timezone": "Asia/Manila",
                     "portal": {"businessName": "Vendo", "supportContact": "",
                                "termsText": "", "defaultLanguage": "en",
                                "accentColor": "#0a84ff"}},
    }


class CloudTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kavro-cloud-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.cloud = None

    def start_cloud(self, certificate=None):
        self.cloud = FakeCloud(certificate=certificate)
        self.cloud.start()
        self.addCleanup(self.cloud.stop)
        self.device_id, self.secret = self.cloud.add_device()
        return self.cloud

    def start_daemon(self, env=None, cloud_url=None):
        """A daemon with a coin box listener, credentials for the fake cloud and a 1 s cycle."""
        self.box_port = free_port()
        settings = {
            "KAVRO_COIN_BOX": "wifi",
            "KAVRO_COINBOX_LISTEN": "127.0.0.1:%d" % self.box_port,
            "KAVRO_SYNC_INTERVAL": "1s",
            "KAVRO_COINBOX_SSID": "vendo-box",
            "KAVRO_COINBOX_PSK": "box-passphrase",
        }
        settings.update(env or {})
        d = Daemon(BINARY, env=settings)
        self.addCleanup(d.__exit__, None, None, None)
        creds = self.cloud.credentials(self.device_id)
        if cloud_url:
            creds["cloudUrl"] = cloud_url
        with open(d.env["KAVRO_CREDENTIALS_FILE"], "w") as f:
            json.dump(creds, f)
        self.key = random_key()
        os.makedirs(d.data_dir, exist_ok=True)
        write_bindings(d.data_dir, {CHIP: self.key})
        d.start()
        started = d.wait_for("kavrod.started")[0]
        self.assertIs(started["cloud"], True)
        d.wait_for("coinbox.listening")
        return d

    def connect_box(self, seq=0):
        box = CoinBox(("127.0.0.1", self.box_port), CHIP, self.key, timeout=10)
        self.addCleanup(box.close)
        box.hello(seq=seq)
        self.assertEqual(box.next_command(), "DISABLE")
        return box

    def sell_coin(self, d, box, seq):
        """One 5-peso coin bought and credited through the portal and the scripted box."""
        # The reader counts as online for 20 s after the box's last line.
        box.hb()
        status, opened = d.request("POST", "/api/portal/coin-window", headers=POST, timeout=5)
        self.assertEqual(status, 200, opened)
        box.expect("ENABLE 45")
        box.coin(seq, 5)
        self.assertEqual(box.next_command(), "ACK %d" % seq)
        box.expect_prefix("ENABLE ")
        status, done = d.request("POST", "/api/portal/coin-window/done", headers=POST, timeout=5)
        self.assertEqual(status, 200, done)
        box.expect("DISABLE")
        self.assertEqual(done["lastTransaction"]["status"], "credited")

    def journal_event_ids(self, d):
        return [r["eid"] for r in d.journal() if "eid" in r]

    def wait_all_uploaded(self, d, timeout=30):
        """Waits until the cloud holds every event of the journal, each once, with its id."""
        deadline = time.monotonic() + timeout
        while True:
            ids = self.journal_event_ids(d)
            with self.cloud.lock:
                stored = set(self.cloud.events)
            if set(ids) <= stored:
                break
            if time.monotonic() > deadline:
                self.fail("events not uploaded: %s" % (set(ids) - stored))
            time.sleep(0.2)
        self.assertEqual(len(ids), len(set(ids)), "an event id was given twice")
        # The outbox drains: a later heartbeat reports nothing waiting.
        n = len(self.cloud.heartbeats)
        self.cloud.wait(lambda c: any(h["health"]["sync"]["queueDepth"] == 0
                                      for h in c.heartbeats[n:]), timeout=timeout)

    def assert_no_secret(self, d):
        logs = repr(d.events) + d.stderr
        self.assertNotIn(self.secret, logs, "the device secret was logged")
        self.assertNotIn(self.key, logs.lower(), "a coin box key was logged")
        if getattr(self, "key2", None):
            self.assertNotIn(self.key2, logs.lower(), "a derived coin box key was logged")

    def assert_clean_stop(self, d):
        """Stops the daemon: a clean exit and nothing on stderr (where sanitizers report)."""
        d.stop()
        self.assertEqual((d.proc.returncode, d.stderr), (0, ""))


class SyncTest(CloudTest):
    def test_events_heartbeat_configuration_and_a_repeated_command(self):
        cloud = self.start_cloud()
        d = self.start_daemon()
        box = self.connect_box()
        self.sell_coin(d, box, 1)
        self.wait_all_uploaded(d)
        types = {e["type"] for e in cloud.events.values()}
        self.assertTrue({"coin.recorded", "transaction.created", "session.started",
                         "session.credited", "config.applied"} <= types, types)

        cloud.wait(lambda c: len(c.heartbeats) >= 2)
        beat = cloud.heartbeats[-1]
        self.assertEqual(beat["appliedConfigVersion"], 1)
        self.assertEqual(beat["coinboxNetwork"],
                         {"ssid": "vendo-box", "psk": "box-passphrase", "routerIp": "127.0.0.1"})
        self.assertIsInstance(beat["clockDriftMs"], int)
        self.assertEqual(beat["health"]["sync"]["mode"], "hybrid")
        self.assertIsInstance(beat["capabilities"], dict)
        # Every request the daemon sent carried a valid signature.
        with cloud.lock:
            self.assertTrue(all(r[4] for r in cloud.received), "a request was badly signed")

        # A signed configuration of a newer version is adopted and reported.
        raw = json.dumps(config_doc(2))
        cloud.set_config(raw, 2)
        cloud.wait(lambda c: any(h["appliedConfigVersion"] == 2 for h in c.heartbeats))
        configs = [r for r in d.journal() if r["t"] == "config"]
        self.assertEqual(configs[-1]["ver"], 2)
        self.assertEqual(canonical_json(json.dumps(configs[-1]["raw"])), canonical_json(raw))

        # A command the cloud keeps delivering is acted on once, then answered from the record.
        cloud.repeat_commands = True
        cid = cloud.push_command(self.device_id, "reboot", {"delay": 5})
        cloud.wait(lambda c: len(c.acks.get(cid, [])) >= 3)
        acks = cloud.acks[cid]
        self.assertEqual(acks[0], {"status": "failed", "error": "unsupported command reboot"})
        self.assertEqual(acks[1:3], [{"status": "failed"}] * 2)
        self.assertEqual(len([r for r in d.journal() if r["t"] == "cmd" and r["id"] == cid]), 1)

        # A coin box the cloud provisioned with the derived key binds on its first greeting.
        derived = hmac_hex(self.secret, "kavrobox" + "c0ffee02")[:32]
        self.key2 = derived
        box2 = CoinBox(("127.0.0.1", self.box_port), "c0ffee02", derived, timeout=10)
        self.addCleanup(box2.close)
        box2.hello(seq=0)
        self.assertEqual(d.wait_for("coinlink.bound_by_provisioning")[0]["chip"], "c0ffee02")

        # Payments through the portal reach the cloud, signed.
        status, created = d.request("POST", "/api/portal/payments", {"amountCentavos": 500},
                                    headers=POST)
        self.assertEqual(status, 201, created)
        self.assertEqual(len(created["paymentId"]), 36)
        self.assert_no_secret(d)
        self.assert_clean_stop(d)

class FakeCloudTest(CloudTest):
    """The fake's own exchanges that other parts of the daemon rely on."""

    def post(self, path, doc):
        req = urllib.request.Request(self.cloud.url + path, data=json.dumps(doc).encode(),
                                     headers={"content-type": "application/json"}, method="POST")
        try:
            with urllib.request.urlopen(req, timeout=5) as resp:
                return resp.status, json.loads(resp.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())

    def test_claim_setup_and_canonical_form(self):
        cloud = self.start_cloud()
        device_id, secret = cloud.add_claim("claim-1")
        self.assertEqual(self.post("/api/v1/device-enrollment/claim", {"claimToken": "claim-1"}),
                         (201, {"deviceId": device_id, "deviceSecret": secret}))
        status, refused = self.post("/api/v1/device-enrollment/claim", {"claimToken": "claim-1"})
        self.assertEqual((status, refused["error"]["code"]), (400, "invalid_claim_token"))

        status, started = self.post("/api/v1/device-setup/start", {"model": "m"})
        self.assertEqual(status, 201)
        self.assertEqual(set(started), {"code", "pollToken", "claimPath", "expiresAt"})
        poll = {"pollToken": started["pollToken"]}
        self.assertEqual(self.post("/api/v1/device-setup/poll", poll), (200, {"status": "pending"}))
        claimed_id = cloud.claim_setup(started["code"])
        status, claimed = self.post("/api/v1/device-setup/poll", poll)
        self.assertEqual((status, claimed["status"], claimed["deviceId"]),
                         (200, "claimed", claimed_id))
        self.assertEqual(self.post("/api/v1/device-setup/poll", poll),
                         (200, {"status": "delivered"}))
        self.assertEqual(self.post("/api/v1/device-setup/poll", {"pollToken": "x"})[0], 404)

        self.assertEqual(canonical_json('{"b": 1, "a": [true, null, "x"]}'),
                         '{"a":[true,null,"x"],"b":1}')
        self.assertEqual(canonical_json('{"n": 1.50} trailing'), '{"n":1.50}')
        self.assertEqual(canonical_json(r'"\u0041\u2028/<"'), '"A\\u2028/<"')


class CredentialsTest(CloudTest):
    def test_a_damaged_credentials_file_is_logged_and_leaves_the_daemon_without_cloud(self):
        d = Daemon(BINARY)
        self.addCleanup(d.__exit__, None, None, None)
        with open(d.env["KAVRO_CREDENTIALS_FILE"], "w") as f:
            f.write('{"cloudUrl": "http://192.0.2.1", "deviceId": "d", "deviceSecret": "s"}')
        d.start()
        bad = d.wait_for("sync.credentials_invalid")[0]
        self.assertEqual((bad["level"], bad["err"]), ("ERROR", "cloud URL must be https://"))
        self.assertIs(d.wait_for("kavrod.started")[0]["cloud"], False)
        d.wait_http("/api/portal/status")
        status, _ = d.request("POST", "/api/portal/payments", {"amountCentavos": 500},
                              headers=POST)
        self.assertEqual(status, 503)


class StopTest(CloudTest):
    def test_a_stop_ends_a_request_the_cloud_leaves_hanging(self):
        cloud = self.start_cloud()
        d = self.start_daemon()
        cloud.wait(lambda c: len(c.heartbeats) >= 1)
        cloud.fail("hang")
        n = len(cloud.received)
        cloud.wait(lambda c: len(c.received) > n)
        d.signal()
        # Well inside the 20 s request limit: the stop reaches the request itself.
        self.assertEqual(d.wait_exit(timeout=10), 0)
        self.assertEqual(d.stderr, "")


class FaultTest(CloudTest):
    # (fault, the path it affects, what the daemon's one event for it says)
    ROWS = [
        ("hang", "", "sync.failed", "imed out"),
        ("down", "", "sync.failed", "onnect"),
        ("5xx", "", "sync.failed", "http_503"),
        ("cut", "/api/v1/device/events/batch", "sync.failed", "invalid cloud reply"),
        ("malformed", "", "sync.failed", "invalid cloud reply"),
        ("oversized", "/api/v1/device/heartbeat", "sync.failed", "invalid cloud reply"),
        ("bad_config_signature", "", "sync.config_bad_signature", None),
        ("unauthorized", "", "sync.failed", "device_unauthorized"),
    ]

    def keep_box_talking(self, holder, lock):
        """Heartbeats the box in `holder[0]` every 5 s until the test ends: a fault row can wait
        longer for the cloud than the server's 30 s read limit, which would drop a silent box.
        The test holds `lock` while it talks to the box itself."""
        stop = threading.Event()

        def beat():
            while not stop.wait(5):
                with lock:
                    try:
                        holder[0].hb()
                    except OSError:
                        pass  # a box being replaced; the next one gets the next beat

        t = threading.Thread(target=beat, daemon=True)
        t.start()
        self.addCleanup(t.join)
        self.addCleanup(stop.set)

    def test_the_vendo_keeps_selling_and_nothing_is_lost(self):
        cloud = self.start_cloud()
        d = self.start_daemon()
        box = self.connect_box()
        holder, box_lock = [box], threading.Lock()
        self.keep_box_talking(holder, box_lock)
        seq = 0
        cloud.wait(lambda c: len(c.heartbeats) >= 1)
        for mode, path, event, err in self.ROWS:
            with self.subTest(mode=mode):
                if mode == "bad_config_signature":
                    cloud.set_config(json.dumps(config_doc(5)), 5)
                before = len([e for e in d.events if e.get("msg") == event])
                cloud.fail(mode, path)
                if mode == "hang":
                    # The sync task is stuck in a request from here on.
                    n = len(cloud.received)
                    cloud.wait(lambda c: len(c.received) > n, timeout=10)
                seq += 1
                # The coin sells and credits whatever the cloud does.
                with box_lock:
                    self.sell_coin(d, box, seq)
                # A hang that first catches the availability query (which cannot fail a cycle)
                # fails the cycle after the next request: two 20 s limits.
                found = d.wait_for(event, count=before + 1, timeout=60)[-1]
                if err:
                    self.assertIn(err, found["err"])
                    self.assertEqual(found["level"], "WARN")
                cloud.clear()
                if mode == "bad_config_signature":
                    cloud.wait(lambda c: any(h["appliedConfigVersion"] == 5
                                             for h in c.heartbeats))
                if mode == "unauthorized":
                    # The device waits 30 minutes after a refusal; a restart tries at once.
                    self.assert_clean_stop(d)
                    d.start()
                    d.wait_for("coinbox.listening", count=2)
                    with box_lock:
                        box = holder[0] = self.connect_box(seq)
                self.wait_all_uploaded(d, timeout=40)
                self.assert_no_secret(d)

        # Clock far off: the cycle goes on and the next heartbeat reports the drift.
        cloud.fail("clock_off")
        n = len(cloud.heartbeats)
        cloud.wait(lambda c: len(c.heartbeats) >= n + 2)
        drift = cloud.heartbeats[-1]["clockDriftMs"]
        self.assertLess(abs(drift + 2 * 3600 * 1000), 60 * 1000, drift)
        self.assertEqual(d.wait_for("sync.clock_far_off")[0]["level"], "WARN")
        cloud.clear()

        # A command with a wrong signature is refused, not run.
        cloud.fail("bad_command_signature")
        cid = cloud.push_command(self.device_id, "reboot")
        cloud.wait(lambda c: cid in c.acks)
        self.assertEqual(cloud.acks[cid][0], {"status": "rejected", "error": "bad_signature"})
        refused = d.wait_for("command.bad_signature")[0]
        self.assertEqual((refused["level"], refused["id"]), ("ERROR", cid))
        cloud.clear()
        self.assert_no_secret(d)
        self.assert_clean_stop(d)


class PaymentsTest(CloudTest):
    def wait_payments(self, d, available, reason):
        """Waits until the status document shows payments as given (a cycle or two away)."""
        want = {"available": available, "reason": reason}
        deadline = time.monotonic() + 20
        while True:
            status, doc = d.request("GET", "/api/portal/status")
            if status == 200 and doc["payments"] == want:
                return
            if time.monotonic() > deadline:
                self.fail("payments never %s: %s" % (want, doc))
            with self.cloud.lock:
                seen = len(self.cloud.received)
            self.cloud.wait(lambda c: len(c.received) > seen)

    def test_a_cloud_that_hangs_payments_holds_up_no_sale(self):
        cloud = self.start_cloud()
        d = self.start_daemon()
        box = self.connect_box()
        self.wait_payments(d, True, None)
        status, created = d.request("POST", "/api/portal/payments", {"amountCentavos": 500},
                                    headers=POST)
        self.assertEqual(status, 201, created)
        pid = created["paymentId"]
        follow = "/api/portal/payments/" + pid
        self.assertEqual(d.request("GET", follow), (200, {"paymentId": pid, "status": "pending"}))

        # The phone polls its payment many times at once while the cloud leaves the lookup
        # hanging: one lookup reaches the cloud, the others get its last answer at once.
        cloud.hold("/api/v1/device/payments/" + pid)
        self.addCleanup(cloud.release, False)
        results = []
        threads = [threading.Thread(target=lambda: results.append(d.request("GET", follow,
                                                                             timeout=60)))
                   for _ in range(8)]
        for t in threads:
            t.start()
        cloud.wait(lambda c: len(c.held) >= 1)
        cloud.wait(lambda c: len(results) >= 7, timeout=20)
        self.assertEqual(results[:7], [(200, {"paymentId": pid, "status": "pending"})] * 7)

        # Coin windows, coins and the status document answer while the lookup hangs.
        self.sell_coin(d, box, seq=1)
        status, doc = d.request("GET", "/api/portal/status", timeout=5)
        self.assertEqual((status, doc["session"] is not None), (200, True))
        with cloud.lock:
            self.assertEqual((len(cloud.held), cloud.held_done), (1, 0))

        # The lookups of one address have a budget of their own: 30 a minute.
        answers = [d.request("GET", follow)[0] for _ in range(30)]
        self.assertIn(429, answers)
        self.assertEqual(d.request("GET", "/api/portal/status")[0], 200)

        cloud.release(True)
        for t in threads:
            t.join(30)
        self.assertEqual(results[7], (200, {"paymentId": pid, "status": "pending"}))

        # Payments the cloud switched off are not configured, not a cloud out of reach.
        cloud.payments_available = False
        self.wait_payments(d, False, "not_configured")
        self.assert_clean_stop(d)


class HttpsTest(CloudTest):
    def test_verified_https_and_a_wrong_certificate_refused(self):
        cert = make_certificate(self.tmp, "cloud")
        other, _ = make_certificate(self.tmp, "other")
        cloud = self.start_cloud(certificate=cert)
        d = self.start_daemon(env={"KAVRO_CLOUD_CA": cert[0]})
        cloud.wait(lambda c: len(c.heartbeats) >= 1)
        self.assertTrue(cloud.url.startswith("https://"))
        d.stop()

        d2 = self.start_daemon(env={"KAVRO_CLOUD_CA": other})
        seen = len(cloud.received)
        failed = d2.wait_for("sync.failed")[0]
        self.assertIn("http: ", failed["err"])
        self.assertEqual(len(cloud.received), seen, "a request passed a wrong certificate")
        self.assert_no_secret(d2)


if __name__ == "__main__":
    run_tests(globals())
