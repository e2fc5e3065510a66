"""A cloud "grant_credit" command survives a SIGKILL at every step of its execution: the real
kavrod against the fake cloud, killed and started again on the same data directory.

The steps, each timed from what the cloud and the journal show, never by sleeping:
- the heartbeat reply carrying the command is written to the socket while the daemon is stopped
  (SIGSTOP), so nothing of it reaches the journal before the kill;
- the grant's "tx" record is in the journal and its "cmd" record is not: gdb holds the daemon at
  the engine's command record (this step needs gdb and permission to trace);
- the "cmd" record is in the journal and the acknowledgement is held by the cloud, which drops it
  after the kill;
- the acknowledgement was answered.
The cloud keeps delivering the command throughout, as it does when an acknowledgement is lost.

Usage: python3 test_cloud_kill.py <path to kavrod> [unittest options]
"""

import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon import Daemon, run_tests  # noqa: E402
from fakecloud import FakeCloud  # noqa: E402

BINARY = None
HEARTBEAT = "/api/v1/device/heartbeat"
ACK = "/api/v1/device/commands/"
BREAK_AT = "kavro::engine::Engine::RecordCommand"


def records(d, kind):
    return [r for r in d.journal() if r["t"] == kind]


class Gdb:
    """gdb attached to a process with a breakpoint at `function`; hit() waits until the process
    stops there. The process stays stopped until gdb is closed."""

    def __init__(self, pid, function):
        self.proc = subprocess.Popen(
            ["gdb", "-nx", "-q", "-batch", "-p", str(pid), "-ex", "set pagination off",
             "-ex", "handle all nostop noprint pass", "-ex", "break " + function,
             "-ex", "echo kill-test-armed\\n", "-ex", "continue", "-ex", "echo kill-test-hit\\n",
             # Keeps the process stopped until the test closes gdb's input.
             "-ex", "shell read line"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = queue.Queue()
        self.output = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.strip())
        self.lines.put(None)

    def armed(self):
        """True once gdb traces the process with the breakpoint set."""
        self.wait_line("kill-test-armed", timeout=60)
        return any(line.startswith("Breakpoint 1 at ") for line in self.output)

    def hit(self):
        """Waits until the process stops at the breakpoint (and not for any other reason)."""
        self.wait_line("kill-test-hit", timeout=30)
        return any("Breakpoint 1," in line for line in self.output)

    def wait_line(self, text, timeout):
        while True:
            try:
                line = self.lines.get(timeout=timeout)
            except queue.Empty:
                raise AssertionError("gdb: no %r within %ss: %s" % (text, timeout, self.output))
            if line is None:
                raise AssertionError("gdb ended before %r: %s" % (text, self.output))
            self.output.append(line)
            if line == text:
                return

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self._reader.join(timeout=5)
            self.proc.stdout.close()


class CloudGrantKillTest(unittest.TestCase):
    def setUp(self):
        self.cloud = FakeCloud()
        self.cloud.start()
        self.addCleanup(self.cloud.stop)
        self.device_id, _ = self.cloud.add_device()
        # Every command is delivered again with each heartbeat, acknowledged or not.
        self.cloud.repeat_commands = True
        self.d = Daemon(BINARY, env={"KAVRO_SYNC_INTERVAL": "1s"})
        self.addCleanup(self.d.__exit__, None, None, None)
        with open(self.d.env["KAVRO_CREDENTIALS_FILE"], "w") as f:
            json.dump(self.cloud.credentials(self.device_id), f)
        self.starts = 0
        self.start()

    def start(self):
        self.d.start()
        self.starts += 1
        self.d.wait_for("kavrod.started", count=self.starts)

    def kill(self, tracer=None):
        self.d.proc.send_signal(signal.SIGKILL)
        if tracer:
            # A traced process ends only once its tracer lets go of it.
            tracer.close()
        self.assertEqual(self.d.wait_exit(), -signal.SIGKILL)
        self.d.events.clear()
        self.starts = 0

    def begin(self):
        """A running daemon and a cloud with no command left from an earlier step."""
        with self.cloud.lock:
            self.cloud.commands.clear()
        if self.d.proc.poll() is not None:
            self.d.wait_exit()
            self.d.events.clear()
            self.starts = 0
            self.start()

    def push(self, case, kind, seconds):
        self.begin()
        mac = "02:00:00:00:%02x:01" % case
        key = "grant-%d" % case
        payload = {"idempotencyKey": key, "kind": kind, "clientMac": mac.upper(),
                   "seconds": seconds, "amountCentavos": 500, "reason": "kill test"}
        cid = "cmd-%d" % case
        return self.cloud.push_command(self.device_id, "grant_credit", payload,
                                       command_id=cid), "cloud:" + key

    def txs(self, key):
        return [r for r in records(self.d, "tx") if r["key"] == key]

    def commands(self, cid):
        return [r for r in records(self.d, "cmd") if r["id"] == cid]

    def wait_acks(self, cid, count):
        self.cloud.wait(lambda c: len(c.acks.get(cid, [])) >= count, timeout=20)
        with self.cloud.lock:
            return list(self.cloud.acks[cid])

    def assert_granted_once(self, cid, key, seconds, acks, dropped=()):
        """One transaction for the key, its session credited exactly `seconds`, one "cmd" record,
        every acknowledgement "applied" and any result naming that transaction (the first one
        that reached the cloud does unless it was `dropped`); a later delivery is answered from
        the record."""
        txs = self.txs(key)
        self.assertEqual(len(txs), 1, txs)
        tx = txs[0]
        self.assertEqual(tx["seconds"], seconds)
        credits = [r for r in records(self.d, "session_credit") if r["sid"] == tx["sid"]]
        self.assertEqual([(r["tx"], r["seconds"]) for r in credits], [(tx["id"], seconds)])
        self.assertEqual(len(self.commands(cid)), 1, self.commands(cid))
        self.assertEqual(self.commands(cid)[0]["status"], "applied")
        self.assertTrue(all(a["status"] == "applied" for a in acks + list(dropped)), acks)
        results = [a["result"] for a in acks + list(dropped) if "result" in a]
        self.assertEqual({(r["transactionId"], r["sessionId"]) for r in results},
                         {(tx["id"], tx["sid"])})
        if not dropped:
            self.assertIn("result", acks[0])
        # Another delivery: the stored status alone, no second credit.
        later = self.wait_acks(cid, len(acks) + 1)[len(acks):]
        self.assertEqual(later[-1], {"status": "applied"})
        self.cloud.withdraw(cid)
        self.assertEqual(len(self.txs(key)), 1)

    def test_a_grant_is_credited_once_whatever_step_a_kill_interrupts(self):
        cloud = self.cloud
        cloud.wait(lambda c: len(c.heartbeats) >= 1)

        with self.subTest(step="heartbeat reply sent, nothing journaled"):
            cloud.hold(HEARTBEAT)
            cid, key = self.push(1, "payment_credit", 1800)
            held = len(cloud.held)
            cloud.wait(lambda c: len(c.held) > held)
            done = cloud.held_done
            self.d.proc.send_signal(signal.SIGSTOP)
            cloud.release(answer=True)
            cloud.wait(lambda c: c.held_done > done)
            self.kill()
            self.assertEqual((self.txs(key), self.commands(cid), cloud.ack_count(cid)), ([], [], 0))
            self.start()
            acks = self.wait_acks(cid, 1)
            self.assertFalse(acks[0]["result"]["duplicate"])
            self.assert_granted_once(cid, key, 1800, acks)

        with self.subTest(step="tx journaled, cmd not"):
            if shutil.which("gdb") is None:
                self.skipTest("gdb is needed to stop the daemon between the two records")
            gdb = Gdb(self.d.proc.pid, BREAK_AT)
            self.addCleanup(gdb.close)
            if not gdb.armed():
                self.skipTest("gdb cannot trace the daemon: %s" % gdb.output)
            cid, key = self.push(2, "adjustment", 600)
            self.assertTrue(gdb.hit(), gdb.output)
            self.assertEqual(len(self.txs(key)), 1)
            self.assertEqual(self.commands(cid), [])
            self.kill(tracer=gdb)
            self.assertEqual(cloud.ack_count(cid), 0)
            self.start()
            acks = self.wait_acks(cid, 1)
            # The engine finds the key's transaction and grants nothing new.
            self.assertTrue(acks[0]["result"]["duplicate"])
            self.assert_granted_once(cid, key, 600, acks)

        with self.subTest(step="cmd journaled, acknowledgement lost"):
            cloud.hold(ACK + "cmd-3/ack")
            cid, key = self.push(3, "adjustment", 300)
            held = len(cloud.held)
            cloud.wait(lambda c: len(c.held) > held)
            self.assertEqual(len(self.commands(cid)), 1)
            self.kill()
            cloud.release(answer=False)
            dropped = [json.loads(body) for _, body in cloud.held[held:]]
            self.assertEqual(dropped[0]["status"], "applied")
            self.assertEqual(cloud.ack_count(cid), 0)
            self.start()
            acks = self.wait_acks(cid, 1)
            self.assertEqual(acks[0], {"status": "applied"})
            self.assert_granted_once(cid, key, 300, acks, dropped)

        with self.subTest(step="acknowledgement answered"):
            cid, key = self.push(4, "adjustment", 120)
            acks = self.wait_acks(cid, 1)
            self.kill()
            with cloud.lock:
                acks = list(cloud.acks[cid])
            self.start()
            self.assert_granted_once(cid, key, 120, acks)

        # Four grants, each once, and a clean stop.
        self.assertEqual(len([t for t in records(self.d, "tx") if t["key"].startswith("cloud:")]),
                         4)
        self.d.stop()
        self.assertEqual((self.d.proc.returncode, self.d.stderr), (0, ""))


if __name__ == "__main__":
    run_tests(globals())
