#!/usr/bin/env python3
"""Owner logins against everything else: other admin requests and the portal's status, measured
alone and then while login threads keep the daemon deriving password keys without pause (each
login from its own loopback address, so that the rate limiter lets them all through). Prints
p50/p95/p99/max per request kind and the logins answered, by status. Goal: the other requests
keep their latency; none waits for a derivation.

Usage: bench/admin_logins.py [--seconds 5] [--loggers 8] [--binary PATH]
"""

import http.client
import itertools
import json
import threading
import time

import loadlib

TOKEN = "bench-admin-token-0123"
PASSWORD = "a long owner passphrase"


def request(port, method, path, body=None, headers=None, source="127.0.0.1"):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(source, 0))
    try:
        data = None if body is None else json.dumps(body).encode()
        hdrs = dict(headers or {})
        if data is not None:
            hdrs["content-type"] = "application/json"
        conn.request(method, path, body=data, headers=hdrs)
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def set_password(d):
    with open(d.env["KAVRO_RESET_FLAG"], "w") as f:
        f.write("%d\n" % int(time.time()))
    status, body = request(d.admin_port, "POST", "/local/api/owner/password",
                           {"newPassword": PASSWORD})
    if status != 200:
        raise SystemExit("setting the password answered %d %r" % (status, body))
    return json.loads(body)["token"]


def probe(d, session, seconds):
    """Requests of each kind one after another for `seconds`; their latencies by kind."""
    bearer = {"authorization": "Bearer " + session}
    kinds = {
        "admin GET /healthz": lambda src: request(d.admin_port, "GET", "/healthz"),
        "admin GET /owner/state": lambda src: request(d.admin_port, "GET",
                                                      "/local/api/owner/state"),
        "admin GET /health (session)": lambda src: request(d.admin_port, "GET",
                                                           "/local/api/health", headers=bearer),
        # Each from another phone, within the portal's status limit.
        "portal GET status": lambda src: request(d.portal_port, "GET", loadlib.STATUS_PATH,
                                                 source=src),
    }
    out = {k: [] for k in kinds}
    phones = itertools.cycle([loadlib.phone_address(i) for i in range(200)])
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        for kind, send in kinds.items():
            t0 = time.monotonic()
            status, _ = send(next(phones))
            if status != 200:
                raise SystemExit("%s answered %d" % (kind, status))
            out[kind].append(time.monotonic() - t0)
        time.sleep(0.01)
    return out


def login_addresses(worker):
    """Loopback addresses of one login thread: 8 attempts each, the limiter's allowance."""
    for third in range(256):
        for fourth in range(1, 255):
            for _ in range(8):
                yield "127.%d.%d.%d" % (worker + 10, third, fourth)


def logins(d, worker, stop, answers, lock):
    for source in login_addresses(worker):
        if stop.is_set():
            return
        status, _ = request(d.admin_port, "POST", "/local/api/owner/login",
                            {"password": "not the password"}, source=source)
        with lock:
            answers[status] = answers.get(status, 0) + 1


def main():
    parser = loadlib.common_args(__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--loggers", type=int, default=8)
    args = parser.parse_args()

    binary = loadlib.binary_from(args)
    d = loadlib.start_daemon(binary, env={"KAVRO_LOCAL_ADMIN_TOKEN": TOKEN})
    try:
        session = set_password(d)
        print(loadlib.machine_load())
        alone = probe(d, session, args.seconds)
        stop = threading.Event()
        answers = {}
        lock = threading.Lock()
        threads = [threading.Thread(target=logins, args=(d, w, stop, answers, lock))
                   for w in range(args.loggers)]
        for t in threads:
            t.start()
        time.sleep(0.5)
        busy = probe(d, session, args.seconds)
        stop.set()
        for t in threads:
            t.join()
        print(loadlib.machine_load())
    finally:
        loadlib.stop_daemon(d)

    for kind in alone:
        print(loadlib.latency_line(kind + ", alone", alone[kind]))
        print(loadlib.latency_line(kind + ", %d login threads" % args.loggers, busy[kind]))
    print("logins answered by status: %s" % dict(sorted(answers.items())))


if __name__ == "__main__":
    main()
