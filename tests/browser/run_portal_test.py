"""Starts kavrod (simulated coin box, mock router) with one active voucher, then drives the
customer page in Debian's chromium through portal_test.js.

Usage: python3 run_portal_test.py <path to kavrod>
Environment: KAVRO_SCREENSHOT_DIR (default: build/screenshots in the checkout),
KAVRO_CHROMIUM (default: /usr/bin/chromium).
"""

import hashlib
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from daemon import Daemon  # noqa: E402

VOUCHER = "PISO-2024-ABCD"
VOUCHER_SECONDS = 1800
VOUCHER_PRICE = 1000


def voucher_hash(code):
    """The digest the vendo files a voucher under: the shared prefix and the code's letters and
    digits in upper case."""
    kept = re.sub(r"[^A-Z0-9]", "", code.upper())
    return hashlib.sha256(("kavro-voucher:" + kept).encode()).hexdigest()


def write_vouchers(data_dir):
    os.makedirs(data_dir, mode=0o700, exist_ok=True)
    h = voucher_hash(VOUCHER)
    item = {
        "hash": h,
        "status": "active",
        "seconds": VOUCHER_SECONDS,
        "priceCentavos": VOUCHER_PRICE,
    }
    with open(os.path.join(data_dir, "vouchers.json"), "w") as f:
        json.dump({"cursor": 1, "items": {h: item}}, f)


def missing_tools(chromium):
    node_modules = os.path.join(HERE, "node_modules", "playwright-core")
    missing = []
    if shutil.which("node") is None:
        missing.append("node")
    if not os.path.isdir(node_modules):
        missing.append("tests/browser/node_modules (npm ci in tests/browser)")
    if not os.access(chromium, os.X_OK):
        missing.append(chromium)
    return missing


def page_test_inputs(doc):
    """(kavrod path, chromium path, screenshot directory) from the command line and the
    environment, or the exit status after saying why a page test cannot run."""
    if len(sys.argv) != 2:
        print(doc, file=sys.stderr)
        return 2
    chromium = os.environ.get("KAVRO_CHROMIUM", "/usr/bin/chromium")
    missing = missing_tools(chromium)
    if missing:
        print("missing: %s; run scripts/install-deps.sh" % ", ".join(missing), file=sys.stderr)
        return 1
    shots = os.environ.get("KAVRO_SCREENSHOT_DIR", os.path.join(ROOT, "build", "screenshots"))
    return os.path.abspath(sys.argv[1]), chromium, shots


def run_page_test(script, d, chromium, shots, env):
    """Runs the node test `script` against the running daemon `d` with `env` added to the
    environment; its exit status, or 1 when the daemon died meanwhile."""
    full = dict(os.environ)
    full.update(env)
    full.update({
        "KAVRO_PORTAL_PORT": str(d.portal_port),
        "KAVRO_SCREENSHOT_DIR": shots,
        "KAVRO_CHROMIUM": chromium,
    })
    code = subprocess.run(["node", os.path.join(HERE, script)], cwd=HERE, env=full).returncode
    if d.proc.poll() is not None:
        print("kavrod exited during the test: %s" % d.stderr, file=sys.stderr)
        code = code or 1
    return code


def serve_control(actions):
    """A server on 127.0.0.1 through which a page test moves the fakes it runs against: a POST to
    <path>?<query> runs actions[path] with the query's values as a dict and answers 200 with the
    action's result as JSON. An unknown path, or an action that finds a value missing or wrong
    (KeyError, ValueError), answers 404; any other failure 500 with its text."""

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            url = urllib.parse.urlsplit(self.path)
            query = {k: v[0] for k, v in urllib.parse.parse_qs(url.query).items()}
            try:
                status, body = 200, actions[url.path](query)
            except (KeyError, ValueError) as e:
                status, body = 404, {"error": "not found: %s" % e}
            except Exception as e:  # the test shows what went wrong
                status, body = 500, {"error": "%s: %s" % (type(e).__name__, e)}
            data = json.dumps(body).encode()
            self.send_response(status)
            self.send_header("content-type", "application/json")
            self.send_header("content-length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    inputs = page_test_inputs(__doc__)
    if isinstance(inputs, int):
        return inputs
    binary, chromium, shots = inputs

    started = time.monotonic()
    d = Daemon(binary)
    write_vouchers(d.data_dir)
    with d:
        d.wait_for("kavrod.started")
        status, _ = d.wait_http("/api/portal/status")
        if status != 200:
            print("the portal answered %d" % status, file=sys.stderr)
            return 1
        code = run_page_test("portal_test.js", d, chromium, shots, {
            "KAVRO_TEST_VOUCHER": VOUCHER,
            "KAVRO_VOUCHER_SECONDS": str(VOUCHER_SECONDS),
        })
    print("browser test took %.1f s; screenshots in %s" % (time.monotonic() - started, shots))
    return code


if __name__ == "__main__":
    sys.exit(main())
