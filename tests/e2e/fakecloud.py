"""A fake cloud service for end-to-end tests: every exchange the daemon has with its cloud, on
127.0.0.1 only, over HTTP or HTTPS.

It checks each device signature with its own code (HMAC-SHA256 from Python's standard library,
not the daemon's), records what it received, and can be told to fail in each way a real cloud or
network fails. Tests drive it through the methods of `FakeCloud`.
"""

import hashlib
import hmac
import http.server
import json
import os
import socket
import ssl
import subprocess
import threading
import time
import uuid
from datetime import datetime, timedelta, timezone

MAX_CLOCK_SKEW_MS = 5 * 60 * 1000

# Fault modes (`FakeCloud.fail`). Each affects the signed device requests whose path starts with
# the prefix given (every one by default).
FAULTS = (
    "down",  # nothing listens: connection refused
    "5xx",  # 503 with an HTML body
    "hang",  # the request is read, then nothing is answered until the fault is cleared
    "cut",  # the head and part of the body, then the connection closes
    "malformed",  # 200 with a body that is not JSON
    "oversized",  # 200 with a JSON body of 5 MiB
    "unauthorized",  # 401 {"error":{"code":"device_unauthorized"}}
    "bad_config_signature",  # the configuration's integrity does not match
    "bad_command_signature",  # delivered commands carry a wrong signature
    "clock_off",  # "serverTime" is two hours ahead
)


class _Number(str):
    """A JSON number kept as its source text."""


def canonical_json(text):
    """The canonical form of the first JSON value of `text`: sorted keys, no white space, numbers
    as written, only the quote, backslash, control characters and U+2028/U+2029 escaped."""
    value, _ = json.JSONDecoder(parse_float=_Number, parse_int=_Number).raw_decode(text.lstrip())
    return _canonical(value)


def _canonical(v):
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, _Number):
        return str(v)
    if isinstance(v, str):
        return _canonical_string(v)
    if isinstance(v, list):
        return "[" + ",".join(_canonical(e) for e in v) + "]"
    items = sorted(v.items(), key=lambda kv: kv[0].encode("utf-8"))
    return "{" + ",".join(_canonical_string(k) + ":" + _canonical(e) for k, e in items) + "}"


_ESCAPES = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r",
            "\t": "\\t", "\u2028": "\\u2028", "\u2029": "\\u2029"}


def _canonical_string(s):
    out = []
    for ch in s:
        if ch in _ESCAPES:
            out.append(_ESCAPES[ch])
        elif ord(ch) < 0x20:
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def hmac_hex(key, message):
    return hmac.new(key.encode(), message.encode(), hashlib.sha256).hexdigest()


def device_signature(secret, method, path, timestamp, nonce, body):
    digest = hashlib.sha256(body).hexdigest()
    return hmac_hex(secret, "\n".join([method.upper(), path, str(timestamp), nonce, digest]))


def iso(t):
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (t.microsecond // 1000)


def make_certificate(directory, name="cloud"):
    """A self-signed certificate for 127.0.0.1 made by `openssl req`; returns (cert, key) paths."""
    cert = os.path.join(directory, name + ".pem")
    key = os.path.join(directory, name + "-key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
         "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
         "-keyout", key, "-out", cert],
        check=True, capture_output=True)
    return cert, key


class FakeCloud:
    """The cloud on 127.0.0.1:`port` (a free port when 0). With `certificate` (cert, key) it
    speaks HTTPS. Use as a context manager, or call start() and stop()."""

    def __init__(self, port=0, certificate=None):
        self.port = port
        self.certificate = certificate
        self._server = None
        self._thread = None
        self.lock = threading.Condition()
        self.devices = {}  # device id -> secret
        self.claims = {}  # claim token -> (device id, secret)
        self.setups = {}  # poll token -> {"code", "status", "deviceId", "deviceSecret"}
        self.received = []  # (method, path, headers, body bytes, signature ok) of every request
        self.events = {}  # event id -> event, each stored once
        self.batches = []  # the event ids of each batch, in order
        self.heartbeats = []  # decoded heartbeat bodies
        self.acks = {}  # command id -> [decoded ack bodies]
        self.commands = []  # command objects delivered with every heartbeat until acknowledged
        self.repeat_commands = False  # deliver commands again even after their acknowledgement
        self.config = None  # (raw JSON text, version)
        self.vouchers = []  # voucher items, each with its cursor position
        self.payments_available = True
        self.payments = {}  # payment id -> decoded request
        self.payment_status = {}  # payment id -> status its lookups report ("pending" when absent)
        self.payment_refusal = None  # error code with which new payments are refused, or None
        self.nonces = set()
        self.wire = []  # (path, request bytes, reply bytes) of every answered request
        self.fault = None  # (mode, path prefix)
        self._release = threading.Event()
        self.holding = None  # path prefix of the device requests held unanswered
        self.held = []  # (path, body bytes) of every request held so far
        self.held_done = 0  # held requests since answered or dropped
        self._hold_answer = False
        self._hold_release = threading.Event()

    # ---- life ----

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        handler = _handler_for(self)
        self._server = _Server(("127.0.0.1", self.port), handler)
        self._server.cloud = self
        self._server.daemon_threads = True
        self.port = self._server.server_address[1]
        if self.certificate:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(*self.certificate)
            self._server.socket = ctx.wrap_socket(self._server.socket, server_side=True)
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def stop(self):
        self._release.set()
        self._hold_release.set()
        if self._server:
            self._server.shutdown()
            self._server.server_close()
            self._server = None

    @property
    def url(self):
        return "%s://127.0.0.1:%d" % ("https" if self.certificate else "http", self.port)

    # ---- control ----

    def add_device(self, device_id=None, secret=None):
        device_id = device_id or "dev-" + uuid.uuid4().hex[:8]
        secret = secret or uuid.uuid4().hex + uuid.uuid4().hex
        with self.lock:
            self.devices[device_id] = secret
        return device_id, secret

    def credentials(self, device_id):
        return {"cloudUrl": self.url, "deviceId": device_id,
                "deviceSecret": self.devices[device_id]}

    def add_claim(self, token):
        device_id, secret = "dev-" + uuid.uuid4().hex[:8], uuid.uuid4().hex
        with self.lock:
            self.claims[token] = (device_id, secret)
        return device_id, secret

    def claim_setup(self, code):
        """The owner claims the router showing `code`: its next poll gets credentials."""
        with self.lock:
            for s in self.setups.values():
                if s["code"] == code:
                    s["deviceId"], s["deviceSecret"] = self.add_device_locked()
                    s["status"] = "claimed"
                    return s["deviceId"]
        raise KeyError(code)

    def add_device_locked(self):
        device_id, secret = "dev-" + uuid.uuid4().hex[:8], uuid.uuid4().hex
        self.devices[device_id] = secret
        return device_id, secret

    def fail(self, mode, path=""):
        """Fails the device requests under `path` in `mode` (see FAULTS) until clear()."""
        assert mode in FAULTS, mode
        with self.lock:
            self.fault = (mode, path)
            self._release.clear()
        if mode == "down":
            self._close_listener()

    def clear(self):
        with self.lock:
            mode = self.fault and self.fault[0]
            self.fault = None
            self._release.set()
        if mode == "down":
            self.start()

    def _close_listener(self):
        self._server.shutdown()
        self._server.server_close()

    def hold(self, path):
        """Holds the signed device requests under `path` unanswered until release()."""
        with self.lock:
            self.holding = path
            self._hold_release = threading.Event()

    def release(self, answer):
        """Ends the hold: the held requests are answered as usual when `answer` holds, otherwise
        their connections close unanswered and the cloud keeps nothing of them (a lost request)."""
        with self.lock:
            self.holding = None
            self._hold_answer = answer
            self._hold_release.set()

    def ack_count(self, command_id):
        """How many acknowledgements of `command_id` the cloud received and answered."""
        with self.lock:
            return len(self.acks.get(command_id, []))

    def withdraw(self, command_id):
        """Stops delivering `command_id`."""
        with self.lock:
            self.commands = [c for c in self.commands if c["id"] != command_id]

    def set_config(self, raw, version):
        with self.lock:
            self.config = (raw, version)

    def push_command(self, device_id, ctype, payload=None, expires_in=600, command_id=None):
        """Queues a command signed with the device's secret; returns its id."""
        cmd = {"id": command_id or str(uuid.uuid4()), "type": ctype,
               "issuedAt": iso(datetime.now(timezone.utc)),
               "expiresAt": iso(datetime.now(timezone.utc) + timedelta(seconds=expires_in))}
        if payload is not None:
            cmd["payload"] = payload
        signed = {"id": cmd["id"], "type": ctype, "payload": payload, "expiresAt": cmd["expiresAt"]}
        cmd["signature"] = hmac_hex(self.devices[device_id], canonical_json(json.dumps(signed)))
        with self.lock:
            self.commands.append(cmd)
        return cmd["id"]

    def pay(self, device_id, payment_id, seconds):
        """The customer pays `payment_id`: its lookups say "paid" and the device is told to grant
        `seconds` to the paying MAC. Returns the payment's request."""
        with self.lock:
            request = self.payments[payment_id]
            self.payment_status[payment_id] = "paid"
        self.push_command(device_id, "grant_credit", {
            "kind": "payment_credit", "idempotencyKey": "pay-" + payment_id,
            "clientMac": request["clientMac"], "seconds": seconds,
            "amountCentavos": request["amountCentavos"], "reason": "online payment"})
        return request

    def add_voucher(self, code_hash, seconds, price):
        with self.lock:
            self.vouchers.append({"hash": code_hash, "status": "active", "seconds": seconds,
                                  "priceCentavos": price})

    def wait(self, predicate, timeout=30):
        """Waits until predicate(self) holds (checked under the lock); fails after `timeout`."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while not predicate(self):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("fake cloud: condition not met within %ss" % timeout)
                self.lock.wait(min(left, 0.2))

    def requests_to(self, path):
        with self.lock:
            return [r for r in self.received if r[1].split("?")[0] == path]

    # ---- serving ----

    def _fault_for(self, path):
        with self.lock:
            if self.fault and path.startswith(self.fault[1]):
                return self.fault[0]
        return None

    def _verify(self, method, path, headers, body):
        """The device id when the request carries a valid, fresh, unused signature; else None."""
        device_id = headers.get("x-kavro-device", "")
        ts = headers.get("x-kavro-timestamp", "")
        nonce = headers.get("x-kavro-nonce", "")
        sig = headers.get("x-kavro-signature", "")
        with self.lock:
            secret = self.devices.get(device_id)
            if secret is None or not ts.lstrip("-").isdigit() or len(nonce) != 32:
                return None
            if abs(int(ts) - int(time.time() * 1000)) > MAX_CLOCK_SKEW_MS or nonce in self.nonces:
                return None
            want = device_signature(secret, method, path, int(ts), nonce, body)
            if not hmac.compare_digest(want, sig):
                return None
            self.nonces.add(nonce)
            return device_id

    def handle(self, req, method):
        path = req.path
        length = int(req.headers.get("content-length") or 0)
        body = req.rfile.read(length) if length else b""
        headers = {k.lower(): v for k, v in req.headers.items()}
        # Request line, header lines and the blank line, as they came over the wire.
        req.wire_in = (len(req.raw_requestline) + len(body) + 2 +
                       sum(len(k) + len(v) + 4 for k, v in req.headers.items()))
        route = path.split("?")[0]
        unsigned = route.startswith("/api/v1/device-enrollment/") or route.startswith(
            "/api/v1/device-setup/")
        device = None if unsigned else self._verify(method, path, headers, body)
        with self.lock:
            self.received.append((method, path, headers, body, device is not None))
            self.lock.notify_all()
        if unsigned:
            return self._unsigned(req, route, body)
        if device is not None and self._held(req, method, route, path, device, body):
            return None
        fault = self._fault_for(route)
        if fault == "down":
            # A connection opened before the listener closed: dropped unanswered, so the client
            # has to connect again and is refused.
            req.close_connection = True
            return None
        if fault == "hang":
            self._release.wait(120)
            return _send(req, 503, b"{}")
        if fault == "5xx":
            return _send(req, 503, b"<html><body>upstream down</body></html>", "text/html")
        if fault == "unauthorized":
            return _send_json(req, 401, {"error": {"code": "device_unauthorized"}})
        if fault == "cut":
            # The batch is stored before the reply is lost, as a real cloud might.
            if route == "/api/v1/device/events/batch" and device:
                self._store_events(json.loads(body))
            req.send_response(200)
            req.send_header("Content-Type", "application/json")
            req.send_header("Content-Length", "1000")
            req.end_headers()
            req.wfile.write(b'{"accepted":["')
            req.wfile.flush()
            req.close_connection = True
            return None
        if fault == "malformed":
            return _send(req, 200, b'{"accepted": [oops')
        if fault == "oversized":
            return _send(req, 200, b'{"pad":"' + b"x" * (5 * 1024 * 1024) + b'"}')
        if device is None:
            return _send_json(req, 401, {"error": {"code": "bad_signature"}})
        return self._device(req, method, route, path, device, body, fault)

    def _held(self, req, method, route, path, device, body):
        """Waits out a hold of `route`; true when the request is to be dropped unanswered."""
        with self.lock:
            if self.holding is None or not route.startswith(self.holding):
                return False
            self.held.append((route, body))
            released = self._hold_release
            self.lock.notify_all()
        released.wait(120)
        with self.lock:
            answer = self._hold_answer
        if answer:
            try:
                self._device(req, method, route, path, device, body, None)
            finally:
                self._held_finished()
            return True
        req.close_connection = True
        self._held_finished()
        return True

    def _held_finished(self):
        with self.lock:
            self.held_done += 1
            self.lock.notify_all()

    def _store_events(self, doc):
        ids = [e["eventId"] for e in doc["events"]]
        with self.lock:
            self.batches.append(ids)
            fresh, dup = [], []
            for e in doc["events"]:
                (dup if e["eventId"] in self.events else fresh).append(e["eventId"])
                self.events.setdefault(e["eventId"], e)
            self.lock.notify_all()
        return fresh, dup

    def _device(self, req, method, route, path, device, body, fault):
        if route == "/api/v1/device/events/batch" and method == "POST":
            fresh, dup = self._store_events(json.loads(body))
            return _send_json(req, 200, {"accepted": fresh, "duplicates": dup, "rejected": []})
        if route == "/api/v1/device/heartbeat" and method == "POST":
            now = datetime.now(timezone.utc)
            if fault == "clock_off":
                now += timedelta(hours=2)
            with self.lock:
                self.heartbeats.append(json.loads(body))
                self.lock.notify_all()
                reply = {"serverTime": iso(now), "commands": [dict(c) for c in self.commands]}
                if self.config:
                    reply["desiredConfigVersion"] = self.config[1]
            if fault == "bad_command_signature":
                for c in reply["commands"]:
                    c["signature"] = "0" * 64
            return _send_json(req, 200, reply)
        if route == "/api/v1/device/config" and method == "GET":
            with self.lock:
                raw, _ = self.config
            integrity = hmac_hex(self.devices[device], canonical_json(raw))
            if fault == "bad_config_signature":
                integrity = hmac_hex("not-the-secret", canonical_json(raw))
            return _send(req, 200, ('{"config":%s,"integrity":"%s"}' % (raw, integrity)).encode())
        if route.startswith("/api/v1/device/commands/") and route.endswith("/ack"):
            cid = route[len("/api/v1/device/commands/"):-len("/ack")]
            with self.lock:
                self.acks.setdefault(cid, []).append(json.loads(body))
                if not self.repeat_commands:
                    self.commands = [c for c in self.commands if c["id"] != cid]
                self.lock.notify_all()
            return _send_json(req, 200, {})
        if route == "/api/v1/device/vouchers" and method == "GET":
            since = int(path.split("since=")[1])
            with self.lock:
                items = self.vouchers[since:since + 2]
                more = since + 2 < len(self.vouchers)
            return _send_json(req, 200,
                              {"items": items, "cursor": since + len(items), "more": more})
        if route == "/api/v1/device/payments/availability":
            with self.lock:
                return _send_json(req, 200, {"available": self.payments_available})
        if route == "/api/v1/device/payments" and method == "POST":
            pid = str(uuid.uuid4())
            with self.lock:
                refusal = self.payment_refusal
                if refusal is None:
                    self.payments[pid] = json.loads(body)
            if refusal is not None:
                return _send_json(req, 402, {"error": {"code": refusal}})
            return _send_json(req, 201,
                              {"paymentId": pid, "checkoutUrl": "https://pay.test/" + pid})
        if route.startswith("/api/v1/device/payments/"):
            pid = route.rsplit("/", 1)[1]
            with self.lock:
                if pid not in self.payments:
                    return _send_json(req, 404, {"error": {"code": "payment_not_found"}})
                status = self.payment_status.get(pid, "pending")
            return _send_json(req, 200, {"paymentId": pid, "status": status})
        return _send_json(req, 404, {"error": {"code": "not_found"}})

    def _unsigned(self, req, route, body):
        try:
            doc = json.loads(body or b"{}")
        except ValueError:
            return _send_json(req, 400, {"error": {"code": "bad_request"}})
        if route == "/api/v1/device-enrollment/claim":
            with self.lock:
                found = self.claims.pop(doc.get("claimToken", ""), None)
                if found:
                    self.devices[found[0]] = found[1]
            if not found:
                return _send_json(req, 400, {"error": {"code": "invalid_claim_token"}})
            return _send_json(req, 201, {"deviceId": found[0], "deviceSecret": found[1]})
        if route == "/api/v1/device-setup/start":
            code = uuid.uuid4().hex[:8].upper()
            token = uuid.uuid4().hex
            with self.lock:
                self.setups[token] = {"code": code, "status": "pending", "request": doc}
            expires = iso(datetime.now(timezone.utc) + timedelta(minutes=30))
            return _send_json(req, 201, {"code": code, "pollToken": token,
                                         "claimPath": "/claim/" + code, "expiresAt": expires})
        if route == "/api/v1/device-setup/poll":
            with self.lock:
                s = self.setups.get(doc.get("pollToken", ""))
                if s is None:
                    return _send_json(req, 404, {"error": {"code": "not_found"}})
                reply = {"status": s["status"]}
                if s["status"] == "claimed":
                    reply.update(deviceId=s["deviceId"], deviceSecret=s["deviceSecret"])
                    s["status"] = "delivered"
            return _send_json(req, 200, reply)
        return _send_json(req, 404, {"error": {"code": "not_found"}})


def _send(req, status, body, ctype="application/json"):
    try:
        req.send_response(status)
        req.send_header("Content-Type", ctype)
        req.send_header("Content-Length", str(len(body)))
        head = sum(len(b) for b in req._headers_buffer) + 2
        cloud = req.server.cloud
        with cloud.lock:
            cloud.wire.append((req.path, getattr(req, "wire_in", 0), head + len(body)))
        req.end_headers()
        req.wfile.write(body)
    except (BrokenPipeError, ConnectionResetError, socket.timeout, ssl.SSLError):
        pass


def _send_json(req, status, doc):
    return _send(req, status, json.dumps(doc).encode())


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        """Clients that drop connections (timeouts, refused certificates) are expected here."""


def _handler_for(cloud):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            cloud.handle(self, "GET")

        def do_POST(self):
            cloud.handle(self, "POST")

        def log_message(self, *args):
            pass

    return Handler
