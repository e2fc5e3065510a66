"""Draining a long outbox when the cloud comes back, and what it costs the coin box meanwhile.

Usage: python3 bench/sync_drain.py <path to kavrod> [--events N] [--seconds S]

Starts kavrod (use a Release build) in coin box server mode with the mock router and a 1 s sync
interval, on a data directory whose journal already holds N (default 30,000) coin events that the
cloud has not taken, against the fake cloud of tests/e2e (loopback only) while that cloud is
down. Then:

1. idle: the resident set size, and the rate of durable coins (a scripted box sends COIN, waits
   for its ACK, sends the next) for S seconds while nothing is uploaded;
2. the cloud comes back: the same coin loop runs during the drain; the time until the cloud holds
   every event and the outbox is empty, the number of batches, and the peak resident set size.
"""

import argparse
import json
import os
import sys
import threading
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from coinbox import CoinBox, random_key, write_bindings  # noqa: E402
from daemon import Daemon, free_port  # noqa: E402
from fakecloud import FakeCloud  # noqa: E402

CHIP = "be7cc0150002"
POST = {"x-kavro-portal": "1"}


def prefill(data_dir, events):
    """A journal of `events` accepted coins of another chip, 100 to a batch, all in the outbox.
    Returns their event ids."""
    os.makedirs(data_dir, exist_ok=True)
    ids = set()
    with open(os.path.join(data_dir, "journal.jsonl"), "w") as f:
        batch = []
        for i in range(1, events + 1):
            eid = str(uuid.uuid4())
            ids.add(eid)
            batch.append({"t": "coin", "at": "2025-01-01T00:00:00.000Z", "eid": eid,
                          "oseq": i, "id": str(uuid.uuid4()), "chip": "0ddc01a5", "srcSeq": i,
                          "pulses": 1, "value": 100, "status": "accepted"})
            if len(batch) == 100 or i == events:
                f.write(json.dumps(batch, separators=(",", ":")) + "\n")
                batch = []
    return ids


def status_kb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class CoinLoop:
    """Sends coins one after the other, each after the last one's ACK, in an open window."""

    def __init__(self, d, box, seq):
        self.d, self.box, self.seq = d, box, seq

    def run(self, seconds):
        status, opened = self.d.request("POST", "/api/portal/coin-window", headers=POST)
        assert status == 200, opened
        self.box.expect("ENABLE 45")
        count = 0
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.seq += 1
            self.box.coin(self.seq, 1)
            assert self.box.next_command() == "ACK %d" % self.seq
            self.box.expect_prefix("ENABLE ")
            count += 1
        status, done = self.d.request("POST", "/api/portal/coin-window/done", headers=POST)
        assert status == 200, done
        self.box.expect("DISABLE")
        return count / seconds


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--events", type=int, default=30000)
    ap.add_argument("--seconds", type=float, default=5)
    args = ap.parse_args()

    cloud = FakeCloud()
    cloud.start()
    device_id, _ = cloud.add_device()
    box_port = free_port()
    d = Daemon(os.path.abspath(args.binary), env={
        "KAVRO_COIN_BOX": "wifi",
        "KAVRO_COINBOX_LISTEN": "127.0.0.1:%d" % box_port,
        "KAVRO_SYNC_INTERVAL": "1s",
    })
    with open(d.env["KAVRO_CREDENTIALS_FILE"], "w") as f:
        json.dump(cloud.credentials(device_id), f)
    key = random_key()
    queued = prefill(d.data_dir, args.events)
    write_bindings(d.data_dir, {CHIP: key})
    cloud.fail("down")
    try:
        d.start()
        d.wait_for("coinbox.listening", timeout=60)
        box = CoinBox(("127.0.0.1", box_port), CHIP, key, timeout=10)
        box.hello(seq=0)
        assert box.next_command() == "DISABLE"
        loop = CoinLoop(d, box, 0)
        d.wait_for("sync.failed", timeout=30)
        idle_rss = status_kb(d.proc.pid, "VmRSS")
        idle_rate = loop.run(args.seconds)

        rates = []
        coins = threading.Thread(target=lambda: rates.append(loop.run(args.seconds)))
        cloud.clear()
        t0 = time.monotonic()
        coins.start()
        cloud.wait(lambda c: queued <= c.events.keys(), timeout=600)
        drained = time.monotonic() - t0
        coins.join()
        drain_rate = rates[0]
        n = len(cloud.heartbeats)
        cloud.wait(lambda c: any(h["health"]["sync"]["queueDepth"] == 0 for h in c.heartbeats[n:]),
                   timeout=600)
        peak_rss = status_kb(d.proc.pid, "VmHWM")
        box.close()
        with cloud.lock:
            batches = len(cloud.batches)
            stored = len(cloud.events)
        print("events queued:            %d" % args.events)
        print("drain time:               %.2f s (cloud back until it holds every queued event)"
              % drained)
        print("batches:                  %d (events stored by the cloud: %d)" % (batches, stored))
        print("durable coins/s idle:     %.1f" % idle_rate)
        print("durable coins/s draining: %.1f (first %.0f s of the drain)" % (drain_rate,
                                                                              args.seconds))
        print("RSS idle:                 %d KiB" % idle_rss)
        print("peak RSS (VmHWM):         %d KiB" % peak_rss)
    finally:
        d.stop()
        cloud.stop()
        d.__exit__(None, None, None)


if __name__ == "__main__":
    main()
