"""Starts two kavrod processes and drives the owner page in Debian's chromium through
owner_test.js: one daemon with a coin box server and its WiFi settings, where a scripted coin box
pairs and sells when the test asks for it, and one with the simulated coin box and no coin box
WiFi, reached with the admin token, where the owner sets prices, makes vouchers that a phone
redeems on its portal and serves the customers online.

Usage: python3 run_owner_test.py <path to kavrod>
The screenshots go to $KAVRO_SCREENSHOT_DIR (build/screenshots of the checkout when unset); the
browser is $KAVRO_CHROMIUM (/usr/bin/chromium when unset).
"""

import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, HERE)
from coinbox import CoinBox, pair  # noqa: E402
from daemon import Daemon, free_port  # noqa: E402
from run_portal_test import missing_tools, serve_control  # noqa: E402

CHIP = "c0ffee42"
SSID = "vendo-boxes"
PSK = "box passphrase 42"
ADMIN_TOKEN = "owner-page-admin-token-0123"
# The passwords the test sets, in order; none may reach the daemon's log.
PASSWORDS = ["first owner passphrase", "second owner passphrase", "third owner passphrase"]
PORTAL_POST = {"x-kavro-portal": "1"}


class ScriptedBox:
    """The coin box the test pairs through the page, then uses to sell one coin. Each step runs
    when the test asks for it over the control server."""

    def __init__(self, daemon, port):
        self.daemon = daemon
        self.addr = ("127.0.0.1", port)
        self.box = None

    def pair(self):
        key = pair(self.addr, CHIP)
        self.box = CoinBox(self.addr, CHIP, key, timeout=10)
        self.box.hello(seq=0)
        if self.box.next_command() != "DISABLE":
            raise AssertionError("a fresh box is not disabled first")
        self.daemon.wait_for("coinlink.connected")
        return {"chip": CHIP}

    def sell(self):
        status, opened = self.daemon.request("POST", "/api/portal/coin-window",
                                             headers=PORTAL_POST)
        if status != 200:
            raise AssertionError("coin window: %d %r" % (status, opened))
        self.box.expect("ENABLE 45")
        self.box.coin(1, 5)
        self.box.expect("ACK 1")
        status, done = self.daemon.request("POST", "/api/portal/coin-window/done",
                                           headers=PORTAL_POST)
        if status != 200:
            raise AssertionError("coin window done: %d %r" % (status, done))
        self.box.expect("DISABLE")
        return done["lastTransaction"]

    def close(self):
        if self.box is not None:
            self.box.close()


def control_server(box):
    """The test's hands on the scripted box: POST /pair and POST /sell answer 200 with the step's
    JSON result, or 500 with the failure's text."""
    return serve_control({"/pair": lambda q: box.pair(), "/sell": lambda q: box.sell()})


def ready(daemon):
    daemon.wait_for("kavrod.started")
    status, _ = daemon.wait_http("/healthz", port=daemon.admin_port)
    if status != 200:
        raise AssertionError("the admin handler answered %d" % status)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    chromium = os.environ.get("KAVRO_CHROMIUM", "/usr/bin/chromium")
    if missing_tools(chromium):
        sys.exit("missing: %s; run scripts/install-deps.sh" % ", ".join(missing_tools(chromium)))
    shots = os.path.abspath(
        os.environ.get("KAVRO_SCREENSHOT_DIR", os.path.join(ROOT, "build", "screenshots")))

    started = time.monotonic()
    box_port = free_port()
    router = Daemon(binary, env={
        "KAVRO_COIN_BOX": "wifi",
        "KAVRO_COINBOX_LISTEN": "127.0.0.1:%d" % box_port,
        "KAVRO_COINBOX_SSID": SSID,
        "KAVRO_COINBOX_PSK": PSK,
    })
    plain = Daemon(binary, env={"KAVRO_LOCAL_ADMIN_TOKEN": ADMIN_TOKEN})
    box = ScriptedBox(router, box_port)
    with router, plain:
        ready(router)
        router.wait_for("coinbox.listening")
        ready(plain)
        control = control_server(box)
        # The voucher codes the page showed, written by the test so that this run can tell that
        # none reached the daemon's log or files.
        codes_file = os.path.join(tempfile.mkdtemp(prefix="kavro-owner-"), "codes.json")
        env = dict(os.environ)
        env.update({
            "KAVRO_ADMIN_PORT": str(router.admin_port),
            "KAVRO_RESET_FLAG": router.env["KAVRO_RESET_FLAG"],
            "KAVRO_CONTROL_PORT": str(control.server_address[1]),
            "KAVRO_CHIP": CHIP,
            "KAVRO_COINBOX_SSID": SSID,
            "KAVRO_COINBOX_PSK": PSK,
            "KAVRO_PASSWORDS": json.dumps(PASSWORDS),
            "KAVRO_PLAIN_ADMIN_PORT": str(plain.admin_port),
            "KAVRO_PLAIN_ADMIN_TOKEN": ADMIN_TOKEN,
            "KAVRO_PLAIN_PORTAL_PORT": str(plain.portal_port),
            "KAVRO_CODES_FILE": codes_file,
            "KAVRO_SCREENSHOT_DIR": shots,
            "KAVRO_CHROMIUM": chromium,
        })
        try:
            result = subprocess.run(["node", os.path.join(HERE, "owner_test.js")], cwd=HERE,
                                    env=env)
        finally:
            control.shutdown()
            box.close()
        code = result.returncode
        for name, d in (("kavrod", router), ("kavrod without coin box WiFi", plain)):
            if d.proc.poll() is not None:
                print("%s exited during the test: %s" % (name, d.stderr), file=sys.stderr)
                code = code or 1
        router.stop()
        logs = repr(router.events)
        for secret in PASSWORDS + [PSK]:
            if secret in logs:
                print("a secret reached the log: %r" % secret, file=sys.stderr)
                code = code or 1
        plain.stop()
        codes = []
        if os.path.exists(codes_file):
            with open(codes_file, encoding="utf-8") as f:
                codes = json.load(f)
        if code == 0 and not codes:
            print("the page test made no vouchers", file=sys.stderr)
            code = 1
        kept = [repr(plain.events), plain.stderr] + [
            data.decode("utf-8", "replace") for data in plain.files().values()]
        for voucher in codes:
            if any(voucher in text for text in kept):
                print("a voucher code is kept in the clear: %r" % voucher, file=sys.stderr)
                code = code or 1
    print("browser test took %.1f s; screenshots in %s" % (time.monotonic() - started, shots))
    return code


if __name__ == "__main__":
    sys.exit(main())
