"""The cost of an idle sync cycle: CPU per cycle, bytes on the wire, bytes written to flash.

Usage: python3 bench/sync_idle.py <path to kavrod> [--cycles N]

Starts kavrod (use a Release build) with the simulated coin box, the mock router and a 1 s sync
interval against the fake cloud of tests/e2e on loopback. Once the first cycles have uploaded the
start-up events, it measures N (default 10) idle cycles: the daemon's CPU time (user + system, from
/proc; this includes the main loop's once-a-second tick), the bytes of each heartbeat exchange and
of a whole cycle on the wire (request and reply, headers included), and every byte written to the
data directory (expected: none).
"""

import argparse
import hashlib
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from daemon import Daemon  # noqa: E402
from fakecloud import FakeCloud  # noqa: E402


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def data_dir_state(path):
    """{name: (size, mtime, sha256)} of every file in the data directory."""
    out = {}
    for name in sorted(os.listdir(path)):
        p = os.path.join(path, name)
        if os.path.isfile(p):
            with open(p, "rb") as f:
                out[name] = (os.path.getsize(p), os.path.getmtime(p),
                             hashlib.sha256(f.read()).hexdigest())
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--cycles", type=int, default=10)
    args = ap.parse_args()

    cloud = FakeCloud()
    cloud.start()
    device_id, _ = cloud.add_device()
    d = Daemon(os.path.abspath(args.binary), env={"KAVRO_SYNC_INTERVAL": "1s"})
    with open(d.env["KAVRO_CREDENTIALS_FILE"], "w") as f:
        json.dump(cloud.credentials(device_id), f)
    try:
        d.start()
        cloud.wait(lambda c: len(c.heartbeats) >= 3, timeout=30)
        cloud.wait(lambda c: c.heartbeats[-1]["health"]["sync"]["queueDepth"] == 0, timeout=30)
        start_beats = len(cloud.heartbeats)
        start_wire = len(cloud.wire)
        before = data_dir_state(d.data_dir)
        cpu0, t0 = cpu_seconds(d.proc.pid), time.monotonic()
        cloud.wait(lambda c: len(c.heartbeats) >= start_beats + args.cycles, timeout=120)
        # The cycle of the last heartbeat ends with its availability query.
        cloud.wait(lambda c: c.wire[-1][0].endswith("availability"), timeout=10)
        cpu1, t1 = cpu_seconds(d.proc.pid), time.monotonic()
        after = data_dir_state(d.data_dir)
        with cloud.lock:
            wire = cloud.wire[start_wire:]
        beats = [w for w in wire if w[0] == "/api/v1/device/heartbeat"]
        cycles = len(beats)
        changed = {n: after.get(n) for n in set(before) | set(after)
                   if before.get(n) != after.get(n)}
        written = sum((after[n][0] if after.get(n) else 0) for n in changed)
        print("idle cycles measured:        %d in %.1f s" % (cycles, t1 - t0))
        print("CPU per cycle:               %.2f ms (whole process, ticks included)"
              % ((cpu1 - cpu0) * 1000 / cycles))
        print("heartbeat on the wire:       %d B out, %d B back"
              % (beats[-1][1], beats[-1][2]))
        print("whole cycle on the wire:     %d B out, %d B back (%d requests)"
              % (sum(w[1] for w in wire) / cycles, sum(w[2] for w in wire) / cycles,
                 len(wire) / cycles))
        print("data directory files changed: %d, bytes: %d %s" % (len(changed), written,
                                                                 sorted(changed)))
    finally:
        d.stop()
        cloud.stop()
        d.__exit__(None, None, None)


if __name__ == "__main__":
    main()
