"""End-to-end test of scripts/demo.sh with an already built kavrod and the fake cloud on
127.0.0.1: the addresses and the reset-button command it prints, the cloud settings it passes to
the daemon (setup code in the portal, credentials saved where asked) and the printed command
opening the owner password's reset window.

Usage: python3 test_demo.py <path to kavrod> [unittest options]
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon import free_port, run_tests  # noqa: E402
from fakecloud import FakeCloud  # noqa: E402

BINARY = None
DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "demo.sh")
PRESS = re.compile(r"^  (\(umask 077 && date \+%s > (\S+)\))$")


def get_json(url):
    with urllib.request.urlopen(url, timeout=5) as r:
        return json.loads(r.read())


def until(fn, what, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = fn()
            if value:
                return value
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.2)


class DemoTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kavro-demo-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.cloud = FakeCloud()
        self.cloud.start()
        self.addCleanup(self.cloud.stop)

    def start_demo(self, env):
        full = {k: v for k, v in os.environ.items() if not k.startswith("KAVRO_")}
        full.update(env)
        proc = subprocess.Popen(["bash", DEMO], env=full, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.addCleanup(self.stop, proc)
        self.out = []
        self.err = []
        self.readers = []
        for stream, lines in ((proc.stdout, self.out), (proc.stderr, self.err)):
            reader = threading.Thread(target=lines.extend, args=(stream,), daemon=True)
            reader.start()
            self.readers.append(reader)
        return proc

    def stop(self, proc):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            proc.wait(20)
        for reader in self.readers:
            reader.join(5)
        proc.stdout.close()
        proc.stderr.close()

    def test_addresses_cloud_and_the_reset_button(self):
        portal, admin = free_port(), free_port()
        data = os.path.join(self.tmp, "demo")
        creds = os.path.join(self.tmp, "creds", "device.json")
        os.makedirs(os.path.dirname(creds), mode=0o700)
        proc = self.start_demo({
            "KAVRO_DEMO_BINARY": BINARY, "KAVRO_DEMO_DIR": data,
            "KAVRO_DEMO_PORT": str(portal), "KAVRO_DEMO_ADMIN_PORT": str(admin),
            "KAVRO_CLOUD_URL": self.cloud.url, "KAVRO_CREDENTIALS_FILE": creds,
        })
        until(lambda: any(line.startswith("(simulated") for line in self.out), "the demo's lines")
        lines = [line.rstrip("\n") for line in self.out]
        self.assertIn("customer portal: http://127.0.0.1:%d/" % portal, lines)
        self.assertIn("owner page:      http://127.0.0.1:%d/" % admin, lines)
        self.assertIn("cloud: %s (until the vendo is claimed, the portal shows its setup code)"
                      % self.cloud.url, lines)
        presses = [m for m in map(PRESS.match, lines) if m]
        self.assertEqual(len(presses), 1, lines)
        command, flag = presses[0].groups()
        self.assertEqual(flag, os.path.join(data, "reset", "owner-reset"))

        # The daemon got the cloud's URL: the portal shows the setup code, and the claimed
        # identity is saved in the credentials file given.
        base = "http://127.0.0.1:%d" % portal
        setup = until(lambda: get_json(base + "/api/portal/status")["setup"], "a setup code")
        self.cloud.claim_setup(setup["code"])
        until(lambda: os.path.exists(creds), "the credentials file")

        # The owner page answers, and the printed command presses the reset button.
        with urllib.request.urlopen("http://127.0.0.1:%d/" % admin, timeout=5) as r:
            self.assertTrue(r.headers["content-type"].startswith("text/html"))
        state_url = "http://127.0.0.1:%d/local/api/owner/state" % admin
        self.assertEqual(get_json(state_url)["resetWindowSeconds"], 0)
        subprocess.run(["bash", "-c", command], check=True)
        self.assertTrue(590 <= get_json(state_url)["resetWindowSeconds"] <= 600)

        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(20), 0, "".join(self.err))

    def test_the_printed_shop_commands_set_a_price_and_make_vouchers(self):
        portal, admin = free_port(), free_port()
        data = os.path.join(self.tmp, "demo")
        proc = self.start_demo({
            "KAVRO_DEMO_BINARY": BINARY, "KAVRO_DEMO_DIR": data,
            "KAVRO_DEMO_PORT": str(portal), "KAVRO_DEMO_ADMIN_PORT": str(admin),
        })
        until(lambda: any(line.startswith("(simulated") for line in self.out), "the demo's lines")
        commands = [line.strip() for line in self.out if "scripts/shop.py" in line]
        self.assertEqual(len(commands), 2, self.out)
        token_file = os.path.join(data, "admin-token")
        self.assertEqual(os.stat(token_file).st_mode & 0o777, 0o600)
        with open(token_file) as f:
            token = f.read()
        self.assertNotIn(token, "".join(self.out), "the token is never shown")
        base = "http://127.0.0.1:%d" % portal
        until(lambda: get_json(base + "/api/portal/status"), "the portal")

        root = os.path.dirname(os.path.dirname(DEMO))
        env = {k: v for k, v in os.environ.items() if not k.startswith("KAVRO_")}
        price = subprocess.run(["bash", "-c", commands[0]], cwd=root, env=env, check=True,
                               capture_output=True, text=True)
        self.assertIn("P15.00", price.stdout)
        rates = get_json(base + "/api/portal/status")["pricing"]["rates"]
        self.assertIn({"amountCentavos": 1500, "seconds": 14400, "label": "P15 = 4 hrs"}, rates)
        cards = subprocess.run(["bash", "-c", commands[1]], cwd=root, env=env, check=True,
                               capture_output=True, text=True)
        codes = re.findall(r"WiFi voucher  ([2-9A-Z]{5})-([2-9A-Z]{5})", cards.stdout)
        self.assertEqual(len(codes), 5, cards.stdout)
        self.assertEqual(cards.stdout.count(base + "/"), 5)

        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(20), 0, "".join(self.err))

    def test_a_bad_port_is_refused_before_anything_starts(self):
        proc = self.start_demo({"KAVRO_DEMO_BINARY": BINARY, "KAVRO_DEMO_PORT": "80; true",
                                "KAVRO_DEMO_DIR": os.path.join(self.tmp, "demo")})
        self.assertEqual(proc.wait(20), 2)
        self.stop(proc)
        self.assertEqual(self.err, ["demo: not a port: 80; true\n"])
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "demo")))


if __name__ == "__main__":
    run_tests(globals())
