"""End-to-end tests of device setup and enrollment with the kavrod binary against the fake cloud
on 127.0.0.1: the setup code and QR image in the portal, the claim, sync starting without a
restart, a pending setup resumed after a restart, and the "enroll" command.

Usage: python3 test_setup.py <path to kavrod> [unittest options]
"""

import json
import os
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon import Daemon, run_tests  # noqa: E402
from fakecloud import FakeCloud  # noqa: E402

BINARY = None

STATUS = "/api/portal/status"
QR = "/api/portal/setup/qr.png"
START = "/api/v1/device-setup/start"
POLL = "/api/v1/device-setup/poll"
HEARTBEAT = "/api/v1/device/heartbeat"
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class SetupTest(unittest.TestCase):
    def setUp(self):
        self.cloud = FakeCloud()
        self.cloud.start()
        self.addCleanup(self.cloud.stop)
        self.d = Daemon(BINARY, env={"KAVRO_CLOUD_URL": self.cloud.url + "/",
                                     "KAVRO_SYNC_INTERVAL": "1s"})
        self.addCleanup(self.d.__exit__)
        self.creds = self.d.env["KAVRO_CREDENTIALS_FILE"]
        self.state = os.path.join(self.d.data_dir, "setup.json")

    def shown_code(self):
        """The code the daemon logged, after checking the portal shows it with its QR image."""
        code = self.d.wait_for("setup.code")[-1]["code"]
        # A setup resumed from its saved state logs its code before the listeners are up.
        self.d.wait_for("kavrod.started")
        status, doc = self.d.request("GET", STATUS)
        self.assertEqual(status, 200)
        self.assertEqual(doc["setup"], {"claimUrl": self.cloud.url + "/claim/" + code,
                                        "code": code, "qr": QR})
        qr = self.d.http("GET", QR)
        self.assertEqual(qr.status, 200)
        self.assertEqual(qr.headers["content-type"], "image/png")
        self.assertTrue(qr.body.startswith(PNG_SIGNATURE))
        return code

    def test_claim_saves_the_identity_and_starts_sync_without_a_restart(self):
        self.d.start()
        self.d.wait_for("kavrod.started")
        code = self.shown_code()
        start = json.loads(self.cloud.requests_to(START)[0][3])
        self.assertEqual(start["model"], "OpenWrt router")
        self.assertEqual(start["softwareVersion"], "kavrod-0.2.8")
        self.assertEqual(mode_of(self.state), 0o600)

        device_id = self.cloud.claim_setup(code)
        enrolled = self.d.wait_for("setup.enrolled", timeout=30)[0]
        self.assertEqual(enrolled["deviceId"], device_id)
        # The sync client runs at once: the next heartbeat is signed with the new identity.
        self.cloud.wait(lambda c: any(r[4] for r in c.received if r[1] == HEARTBEAT))

        with open(self.creds, encoding="utf-8") as f:
            saved = json.load(f)
        self.assertEqual(saved, self.cloud.credentials(device_id))
        self.assertEqual(mode_of(self.creds), 0o600)
        self.assertFalse(os.path.exists(self.state))
        status, doc = self.d.request("GET", STATUS)
        self.assertIsNone(doc["setup"])
        self.assertEqual(self.d.http("GET", QR).status, 404)

        secret = saved["deviceSecret"]
        tokens = [json.loads(r[3])["pollToken"] for r in self.cloud.requests_to(POLL)]
        for event in self.d.events:
            line = json.dumps(event)
            self.assertNotIn(secret, line)
            for token in tokens:
                self.assertNotIn(token, line)

    def test_restart_resumes_the_pending_setup(self):
        self.d.start()
        code = self.shown_code()
        self.cloud.wait(lambda c: len([r for r in c.received if r[1] == POLL]) >= 1)
        self.d.stop()
        self.assertTrue(os.path.exists(self.state))

        self.d.events.clear()
        self.d.start()
        self.assertEqual(self.shown_code(), code)
        self.cloud.wait(lambda c: len([r for r in c.received if r[1] == POLL]) >= 2)
        self.assertEqual(len(self.cloud.requests_to(START)), 1)
        tokens = {json.loads(r[3])["pollToken"] for r in self.cloud.requests_to(POLL)}
        self.assertEqual(len(tokens), 1)


class EnrollTest(unittest.TestCase):
    def setUp(self):
        self.cloud = FakeCloud()
        self.cloud.start()
        self.addCleanup(self.cloud.stop)
        self.d = Daemon(BINARY)  # for its temporary directory and environment only
        self.addCleanup(self.d.__exit__)
        self.out = os.path.join(self.d.tmp, "creds.json")

    def enroll(self, *args):
        return subprocess.run([BINARY, "enroll"] + list(args), env=self.d.env,
                              capture_output=True, text=True, timeout=60)

    def test_claim_token_becomes_the_credentials_file(self):
        device_id, secret = self.cloud.add_claim("tok-1")
        r = self.enroll("--cloud", self.cloud.url + "/", "-claim=tok-1", "--out", self.out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "enrolled as device %s; credentials saved to %s\n"
                         % (device_id, self.out))
        with open(self.out, encoding="utf-8") as f:
            self.assertEqual(json.load(f), {"cloudUrl": self.cloud.url, "deviceId": device_id,
                                            "deviceSecret": secret})
        self.assertEqual(mode_of(self.out), 0o600)
        body = json.loads(self.cloud.requests_to("/api/v1/device-enrollment/claim")[0][3])
        self.assertEqual(body, {"claimToken": "tok-1", "name": "Torvan vendo",
                                "softwareVersion": "kavrod-0.1.0",
                                "hardware": {"platform": "openwrt"}})

    def test_refused_token_and_usage_errors(self):
        r = self.enroll("--cloud", self.cloud.url, "--claim", "unknown", "--out", self.out)
        self.assertEqual((r.returncode, r.stderr), (1, "enrollment failed: invalid_claim_token\n"))
        r = self.enroll("--cloud", self.cloud.url)
        self.assertEqual((r.returncode, r.stderr),
                         (2, "usage: kavrod enroll --cloud https://… --claim <token>\n"))
        r = self.enroll("--cloud", self.cloud.url, "--bogus", "x")
        self.assertEqual(r.returncode, 2)
        self.assertFalse(os.path.exists(self.out))
        self.assertEqual(len(self.cloud.requests_to("/api/v1/device-enrollment/claim")), 1)


if __name__ == "__main__":
    run_tests(globals())
