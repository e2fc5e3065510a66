"""Starts a fake cloud on loopback and kavrod (simulated coin box, mock router) enrolled at it,
with a one-second sync cycle, then drives an online payment on the customer page in Debian's
chromium through payment_test.js. The test acts on the fake cloud through a small control
listener on 127.0.0.1.

Usage: python3 run_payment_test.py <path to kavrod>
Environment: KAVRO_SCREENSHOT_DIR (default: build/screenshots in the checkout),
KAVRO_CHROMIUM (default: /usr/bin/chromium).
"""

import json
import os
import sys
import time

from run_portal_test import ROOT, page_test_inputs, run_page_test, serve_control

sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from daemon import Daemon  # noqa: E402
from fakecloud import FakeCloud  # noqa: E402

PAYMENTS = "/api/v1/device/payments"


def control_listener(cloud, device_id):
    """A loopback HTTP server through which the page test acts on `cloud`:
    POST /pay?id=<payment id>&seconds=<n> pays that payment and answers with its request,
    POST /refuse?code=<code> refuses new payments with that error code,
    POST /fail makes every payment request fail with 503, POST /clear undoes both."""

    def pay(q):
        return cloud.pay(device_id, q["id"], int(q["seconds"]))

    def refuse(q):
        with cloud.lock:
            cloud.payment_refusal = q["code"]

    def clear(q):
        with cloud.lock:
            cloud.payment_refusal = None
        cloud.clear()

    actions = {"/pay": pay, "/refuse": refuse, "/fail": lambda q: cloud.fail("5xx", PAYMENTS),
               "/clear": clear}

    return serve_control(actions)


def main():
    inputs = page_test_inputs(__doc__)
    if isinstance(inputs, int):
        return inputs
    binary, chromium, shots = inputs

    started = time.monotonic()
    with FakeCloud() as cloud:
        device_id, _ = cloud.add_device()
        control = control_listener(cloud, device_id)
        try:
            d = Daemon(binary, env={"KAVRO_SYNC_INTERVAL": "1s"})
            with open(d.env["KAVRO_CREDENTIALS_FILE"], "w") as f:
                json.dump(cloud.credentials(device_id), f)
            os.chmod(d.env["KAVRO_CREDENTIALS_FILE"], 0o600)
            with d:
                if d.wait_for("kavrod.started")[0].get("cloud") is not True:
                    print("kavrod did not load the credentials: %s" % d.stderr, file=sys.stderr)
                    return 1
                control_url = "http://127.0.0.1:%d" % control.server_address[1]
                code = run_page_test("payment_test.js", d, chromium, shots,
                                     {"KAVRO_CLOUD_CONTROL": control_url})
        finally:
            control.shutdown()
            control.server_close()
    print("browser payment test took %.1f s; screenshots in %s"
          % (time.monotonic() - started, shots))
    return code


if __name__ == "__main__":
    sys.exit(main())
