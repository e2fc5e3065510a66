"""Starts a fake cloud on loopback and kavrod (simulated coin box, mock router) with no identity
and the fake cloud's URL, so that it shows a setup code, then drives the customer page's setup
state in Debian's chromium through setup_test.js. The test lets a setup run out and claims the
router through a small control listener on 127.0.0.1 that acts on the fake cloud.

Usage: python3 run_setup_test.py <path to kavrod>
Environment: KAVRO_SCREENSHOT_DIR (default: build/screenshots in the checkout),
KAVRO_CHROMIUM (default: /usr/bin/chromium).
"""

import os
import sys
import time

from run_portal_test import ROOT, page_test_inputs, run_page_test, serve_control

sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from daemon import Daemon  # noqa: E402
from fakecloud import FakeCloud  # noqa: E402


def expire_setup(cloud, code):
    """The setup showing `code` runs out at `cloud`: its next poll is told "expired"."""
    with cloud.lock:
        for s in cloud.setups.values():
            if s["code"] == code:
                s["status"] = "expired"
                return
    raise KeyError(code)


def control_listener(cloud):
    """The page test's hands on `cloud`: POST /claim?code=<code> claims the router showing that
    code, POST /expire?code=<code> lets its setup run out."""
    return serve_control({
        "/claim": lambda q: cloud.claim_setup(q.get("code", "")),
        "/expire": lambda q: expire_setup(cloud, q.get("code", "")),
    })


def main():
    inputs = page_test_inputs(__doc__)
    if isinstance(inputs, int):
        return inputs
    binary, chromium, shots = inputs

    started = time.monotonic()
    with FakeCloud() as cloud:
        control = control_listener(cloud)
        try:
            with Daemon(binary, env={"KAVRO_CLOUD_URL": cloud.url}) as d:
                d.wait_for("kavrod.started")
                control_url = "http://127.0.0.1:%d" % control.server_address[1]
                code = run_page_test("setup_test.js", d, chromium, shots,
                                     {"KAVRO_CLOUD_CONTROL": control_url})
        finally:
            control.shutdown()
            control.server_close()
    print("browser setup test took %.1f s; screenshots in %s" % (time.monotonic() - started, shots))
    return code


if __name__ == "__main__":
    sys.exit(main())
