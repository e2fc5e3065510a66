"""A kill loop for kavrod: a scripted coin box drops coins as fast as the daemon ACKs them and
phones open and finish coin windows, while the daemon is killed with SIGKILL at random moments
and started again on the same data directory.

The coin box behaves like firmware that keeps its counter and its unacknowledged coins in flash:
after every reconnect it greets with the last sequence number it produced and sends every coin
not yet ACKed again, with the same number and pulses.

After every kill, and again once the restarted daemon answers, the ledger on disk (the journal,
plus the snapshot if a compaction wrote one) is checked:

- every coin the box saw ACKed is recorded exactly once, and no coin is recorded twice;
- every recorded coin is one the box produced, with the pulses it reported;
- every window is closed at most once and sold at most once, for exactly the money of its own
  accepted coins, and a cancelled window holds none;
- every transaction is credited to its session exactly once, in the batch that made it;
- outbox sequence numbers only go up, and no complete journal line is damaged;
- a window that was open at a kill is settled with "recovered_after_restart" by the time the
  restarted daemon answers;
- the daemon starts again and answers /api/portal/status after every kill, logs no error event
  and writes nothing on stderr (where the sanitizers report).

Some kills land during start-up (replay, recovery, the box's first lines) instead of during
trade; every such round still ends with a start that answers.

Usage: python3 killloop.py <path to kavrod> [--rounds N] [--seed N or random] [--epoch N] [--keep]
All random choices come from one seed (fixed by default, printed at the start): a failing run can
be replayed with it (the timing of the daemon and the machine still varies from run to run).
"""

import argparse
import hashlib
import http.client
import json
import os
import random
import shutil
import socket
import sys
import threading
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from coinbox import BoxError, Closed, CoinBox, Silent, random_key, write_bindings  # noqa: E402
from daemon import Daemon  # noqa: E402

CHIP = "c0ffee5eed"
POST = {"x-kavro-portal": "1"}
STATUS = "/api/portal/status"
# Pulse counts a genuine coin gives in the default configuration, and one it does not take.
PULSES = (1, 5, 10, 20)
ANOMALY = 7
# Phones on the WiFi: the mock router maps 127.0.0.x to a MAC of its own. Each window comes from
# the next one, so no phone nears the portal's limit of POSTs per minute.
PHONES = ["127.0.0.%d" % i for i in range(2, 202)]
START_TIMEOUT = 60
# The seed of a run when none is given, so that two runs make the same choices.
DEFAULT_SEED = 20250301


class Failure(AssertionError):
    pass


# ---- the coin box ----


class Firmware:
    """The coin box's state that survives its reconnects: its counter, the pulses of every coin
    it produced, the coins still waiting for an ACK (oldest first) and those ACKed.

    While a customer feeds it (`feeding`, set by the phones around their windows) and the slot is
    enabled, coins drop as fast as the ACKs come, `depth` of them in flight at most. Those still in
    flight when the window closes land just after the sale, in a late window. Now and then one
    more drops just after a DISABLE or right after the greeting, as a coin already falling through
    a real acceptor would."""

    def __init__(self, chip, key, rng, depth, stray=0.2):
        self.chip = chip
        self.key = key
        self.rng = rng
        self.depth = depth
        self.stray = stray
        self.producing = True  # cleared to let the box only settle what it owes
        self.feeding = False  # a customer stands at the box with coins
        self.seq = 0
        self.pulses = {}
        self.unacked = []
        self.acked = set()
        self.acked_log = []  # sequence numbers in the order of their first ACK
        self.resent = 0
        self.connections = 0
        self.faults = []
        self.lock = threading.Lock()  # guards the counter and the three collections above

    def acked_since(self, i):
        """The sequence numbers first ACKed after the first `i`, in order."""
        with self.lock:
            return self.acked_log[i:]

    def pulses_copy(self):
        with self.lock:
            return dict(self.pulses)

    def owes(self):
        with self.lock:
            return len(self.unacked)

    def run(self, addr, stop):
        """One life of the daemon: connects (retrying until `stop`), greets, sends the coins
        still owed an ACK and then new ones, until the daemon goes away or `stop` is set."""
        box = None
        while box is None:
            if stop.is_set():
                return
            try:
                box = CoinBox(addr, self.chip, self.key, timeout=5)
            except OSError:
                stop.wait(0.01)
        self.connections += 1
        try:
            self._serve(box, stop)
        except (Closed, OSError):
            pass  # the daemon was killed under the box
        except BoxError as e:
            self.faults.append("coin box: %s" % e)
        finally:
            box.close()

    def _drop(self, box, sent):
        with self.lock:
            self.seq += 1
            seq = self.seq
            pulses = ANOMALY if self.rng.random() < 0.05 else self.rng.choice(PULSES)
            self.pulses[seq] = pulses
            self.unacked.append(seq)
        sent[seq] = sent.get(seq, 0) + 1
        box.coin(seq, pulses)

    def _serve(self, box, stop):
        sent = {}  # seq -> COIN lines sent on this connection
        acks = {}  # seq -> ACKs received on this connection
        with self.lock:
            hello_seq = self.seq
            owed = list(self.unacked)
        box.hello(seq=hello_seq)
        for seq in owed:
            self.resent += 1
            sent[seq] = sent.get(seq, 0) + 1
            box.coin(seq, self.pulses[seq])
        slot_until = 0.0  # the slot is closed until an ENABLE
        strays = 1 if self.rng.random() < self.stray else 0
        last_hb = time.monotonic()
        while not stop.is_set():
            now = time.monotonic()
            while self.producing and self.owes() < self.depth and \
                    ((self.feeding and now < slot_until) or strays):
                if not (self.feeding and now < slot_until):
                    strays -= 1
                self._drop(box, sent)
            if now - last_hb > 2:
                box.hb(uptime=int(now), slot_open=now < slot_until)
                last_hb = now
            try:
                # Short, so that a customer who starts feeding is served at once.
                command = box.next_command(timeout=0.02)
            except Silent:
                continue
            word, _, arg = command.partition(" ")
            if word == "ENABLE":
                slot_until = time.monotonic() + int(arg)
            elif word == "DISABLE":
                slot_until = 0.0
                if self.rng.random() < self.stray:
                    strays += 1
            elif word == "SEQ":
                # The box greets with the highest number it ever produced: a higher one in the
                # ledger is a coin that nobody sent.
                self.faults.append("SEQ %s after HELLO with %d" % (arg, hello_seq))
            elif word == "ACK":
                seq = int(arg)
                acks[seq] = acks.get(seq, 0) + 1
                with self.lock:
                    if seq not in self.pulses:
                        self.faults.append("ACK %d for a coin never sent" % seq)
                    elif acks[seq] > sent.get(seq, 0):
                        self.faults.append("ACK %d more often than the coin was sent" % seq)
                    elif seq in self.unacked:
                        self.unacked.remove(seq)
                        self.acked.add(seq)
                        self.acked_log.append(seq)


# ---- the phones ----


def portal_request(port, method, path, source=None, timeout=10):
    """(status, parsed body) of one portal request, made from the address `source` if given.

    Without a source the system picks the local end when it connects. A socket bound first takes
    its port from the range that bind() hands out, where the daemon's own ports may lie: while
    the daemon is down, a client bound to 127.0.0.1 could get the very port it then connects to,
    connect to itself, and leave that port in TIME_WAIT for a minute under the restarting daemon.
    """
    source_address = (source, 0) if source else None
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout,
                                      source_address=source_address)
    try:
        if method == "POST":
            conn.request(method, path, body=b"", headers=POST)
        else:
            conn.request(method, path)
        resp = conn.getresponse()
        raw = resp.read()
    finally:
        conn.close()
    try:
        return resp.status, json.loads(raw)
    except ValueError:
        return resp.status, raw


class Phones:
    """Opens a window from one phone after the other, keeps it open a little while the box
    drops coins into it, then finishes it. A coin that dropped just after a sale reopens a window
    for the same phone: that phone finishes it too before the next one can open its own."""

    def __init__(self, rng, hold, box):
        self.rng = rng
        self.hold = hold
        self.box = box
        self.next = 0
        self.opened = 0
        self.finished = 0
        self.late_finished = 0
        self.owner = None  # the phone whose window was opened last: a late window is its
        self.faults = []

    def _post(self, port, path, ip):
        return portal_request(port, "POST", path, ip)

    def run(self, port, stop):
        while not stop.is_set():
            ip = PHONES[self.next % len(PHONES)]
            try:
                status, doc = self._post(port, "/api/portal/coin-window", ip)
                if status == 409 and _code(doc) == "busy" and self.owner:
                    # A late window of the last phone: its owner finishes it.
                    status, doc = self._post(port, "/api/portal/coin-window/done", self.owner)
                    if status == 200:
                        self.late_finished += 1
                    elif _code(doc) != "no_open_window":
                        self.faults.append("finish late window from %s: %s %r"
                                           % (self.owner, status, doc))
                    self.next += 1
                    stop.wait(0.01)
                    continue
            except (OSError, http.client.HTTPException):
                stop.wait(0.02)  # not listening yet, or killed
                continue
            if status != 200:
                # Before the box's greeting the reader is offline; nothing else is expected. The
                # next try comes from the next phone, so that no phone nears its POST limit.
                if status != 503 or _code(doc) != "coin_reader_offline":
                    self.faults.append("open window from %s: %s %r" % (ip, status, doc))
                self.next += 1
                stop.wait(0.02)
                continue
            self.next += 1
            self.opened += 1
            self.owner = ip
            self.box.feeding = True
            held = stop.wait(self.rng.uniform(*self.hold))
            self.box.feeding = False
            if held:
                return
            try:
                status, doc = self._post(port, "/api/portal/coin-window/done", ip)
            except (OSError, http.client.HTTPException):
                continue
            if status == 200:
                self.finished += 1
            else:
                self.faults.append("finish window from %s: %s %r" % (ip, status, doc))


def _code(doc):
    if isinstance(doc, dict) and isinstance(doc.get("error"), dict):
        return doc["error"].get("code")
    return None


# ---- the ledger on disk ----


class _SnapshotReplaced(Exception):
    """A compaction replaced the snapshot while it was being read."""


class Ledger:
    """What the data directory holds, read incrementally: the snapshot (if any) and every
    complete journal line. `refresh` takes in what was written since the last call; `check`
    then looks at what changed.

    Faults of the file itself (a damaged line, a coin or transaction recorded twice, outbox
    numbers going backwards, a transaction without its credit) are found while reading and kept
    in `faults` until `check` hands them out."""

    def __init__(self, data_dir):
        self.journal_path = os.path.join(data_dir, "journal.jsonl")
        self.snapshot_path = os.path.join(data_dir, "snapshot.json")
        self._snapshot_sig = None
        # The first close record of each window read from the journal. A compaction (the daemon
        # compacts at start once the journal is large) folds closes into the snapshot, which
        # keeps no reason; these survive the reader's reset so the reasons are not lost.
        self._closes_read = {}
        self._reset()

    def _reset(self):
        self.offset = 0  # bytes of complete journal lines taken in
        self._tail = b""  # the last of those bytes, to notice a journal rewritten under us
        self.damaged = False
        self.faults = []
        self.coins = {}  # (chip, seq) -> pulses
        self.windows = {}  # id -> Window
        self.txs = {}  # id -> the tx record
        self.credits = {}  # tx id -> session_credit records seen
        self.last_oseq = 0
        self.new_coins = []  # coin keys not yet checked
        self.dirty_windows = set()  # windows changed since the last check

    # ---- reading ----

    def refresh(self):
        sig = _file_sig(self.snapshot_path)
        if sig != self._snapshot_sig:
            self._reset()
            self._snapshot_sig = sig
            if sig is not None:
                try:
                    self._load_snapshot()
                except _SnapshotReplaced:
                    return self.refresh()
        if not os.path.exists(self.journal_path):
            return self
        with open(self.journal_path, "rb") as f:
            if self.offset:
                f.seek(self.offset - len(self._tail))
                if f.read(len(self._tail)) != self._tail:
                    if _file_sig(self.snapshot_path) != self._snapshot_sig:
                        return self.refresh()  # a compaction ran while we looked
                    raise Failure("the journal's first %d bytes, read before, were rewritten"
                                  % self.offset)
            data = f.read()
        start = 0
        while not self.damaged:
            end = data.find(b"\n", start)
            if end < 0:
                break  # torn, or still being written: not a line yet
            line = data[start:end + 1]
            try:
                batch = json.loads(line)
                if not isinstance(batch, list) or not batch:
                    raise ValueError("not a batch of records")
            except ValueError as e:
                # A kill leaves at most a torn last line; a whole line that does not decode is
                # something else.
                self.damaged = True
                self.faults.append("damaged journal line at byte %d: %s" % (self.offset, e))
                break
            self._apply(batch)
            self.offset += len(line)
            start = end + 1
        self._tail = data[max(0, start - 64):start] if start else self._tail
        return self

    def _backlog_records(self, snap):
        """The records of the backlog chunks the snapshot lists: zlib streams of a header line
        and then one record per line. A chunk the daemon removed since the snapshot was read
        belongs to a snapshot written since, which the next refresh reads."""
        records = []
        for chunk in snap.get("backlog") or []:
            path = os.path.join(os.path.dirname(self.snapshot_path), "backlog", chunk["file"])
            try:
                with open(path, "rb") as f:
                    lines = zlib.decompress(f.read()).decode().splitlines()
            except FileNotFoundError:
                if _file_sig(self.snapshot_path) != self._snapshot_sig:
                    raise _SnapshotReplaced()
                self.faults.append("backlog chunk %s listed but missing" % chunk["file"])
                continue
            records.extend(json.loads(line) for line in lines[1:])
        return records

    def _load_snapshot(self):
        with open(self.snapshot_path, "rb") as f:
            data = f.read()
        # The daemon deflates its snapshot (a zlib stream); older ones were the plain JSON.
        snap = json.loads(data if data[:1] in (b"{", b" ") else zlib.decompress(data))
        for c in (snap.get("coins") or {}).values():
            self._coin(c)
        for wid, w in (snap.get("windows") or {}).items():
            win = self._window(wid)
            win.mac = w.get("mac", "")
            if w.get("status") != "open":
                # A close never read from the journal was written and compacted between two
                # reads: its reason is gone with the journal line ("compacted" says so).
                win.closes.append(self._closes_read.get(wid) or
                                  {"status": w.get("status"), "tx": w.get("tx", ""),
                                   "reason": "", "compacted": True})
        for tx in (snap.get("txs") or {}).values():
            self._tx(tx)
        # Without a cloud nothing is ever acknowledged, so the outbox and the backlog's sealed
        # chunks hold every credit, up to their ceilings: past them the oldest events are dropped
        # (and counted in "droppedEvents").
        in_outbox = set()
        for r in (snap.get("outbox") or []) + self._backlog_records(snap):
            if r.get("t") == "session_credit":
                self._credit(r)
                in_outbox.add(r.get("tx", ""))
        if snap.get("droppedEvents"):
            # A sale's credit is written in the batch of its tx, so a tx whose credit left the
            # outbox was credited; that it was credited once shows in its session's seconds.
            txs = snap.get("txs") or {}
            for tid, tx in txs.items():
                if tid not in in_outbox and tx.get("sid"):
                    self._credit({"tx": tid})
            for sid, sess in (snap.get("sessions") or {}).items():
                held = sum(tx.get("seconds", 0) for tx in txs.values() if tx.get("sid") == sid)
                if sess.get("credited", 0) != held:
                    self.faults.append("session %s credited %d seconds, its txs hold %d"
                                       % (sid, sess.get("credited", 0), held))
        self.last_oseq = snap.get("lastOSeq", 0)
        # After a stop between the snapshot and the reset, the journal's head holds batches the
        # snapshot covers; the daemon skips them by length and digest, and so does this reader.
        skip = snap.get("journalBytes", 0)
        if skip and os.path.exists(self.journal_path):
            with open(self.journal_path, "rb") as f:
                head = f.read(skip)
            if len(head) == skip and \
                    hashlib.sha256(head).hexdigest() == snap.get("journalSha256", ""):
                self.offset = skip
                self._tail = head[-64:]

    def _window(self, wid):
        win = self.windows.get(wid)
        if win is None:
            win = self.windows[wid] = Window()
        self.dirty_windows.add(wid)
        return win

    def _coin(self, r):
        key = (r.get("chip"), r.get("srcSeq"))
        if key in self.coins:
            self.faults.append("coin %s:%s recorded twice" % key)
            return
        self.coins[key] = r.get("pulses")
        self.new_coins.append(key)
        if r.get("window") and r.get("status") == "accepted":
            win = self._window(r["window"])
            win.coin_total += r.get("value", 0)

    def _tx(self, r):
        if r["id"] in self.txs:
            self.faults.append("tx %s recorded twice" % r["id"])
            return
        self.txs[r["id"]] = r
        if r.get("key", "").startswith("coinwin:"):
            self._window(r["key"][len("coinwin:"):]).sales.append(r["id"])

    def _credit(self, r):
        tx = r.get("tx", "")
        self.credits[tx] = self.credits.get(tx, 0) + 1
        if self.credits[tx] > 1:
            self.faults.append("tx %s credited to a session %d times" % (tx, self.credits[tx]))

    def _apply(self, batch):
        credited = {r.get("tx") for r in batch if r.get("t") == "session_credit"}
        for r in batch:
            t = r.get("t")
            oseq = r.get("oseq", 0)
            if oseq:
                if oseq <= self.last_oseq:
                    self.faults.append("outbox number %d after %d" % (oseq, self.last_oseq))
                self.last_oseq = max(self.last_oseq, oseq)
            if t == "coin":
                self._coin(r)
            elif t == "window_open":
                win = self._window(r["id"])
                win.mac = r.get("mac", "")
                win.late = not r.get("ip")
            elif t == "window_close":
                self._window(r["id"]).closes.append(r)
                self._closes_read.setdefault(r["id"], r)
            elif t == "tx":
                self._tx(r)
                if r["id"] not in credited:
                    self.faults.append("tx %s written without its session credit" % r["id"])
            elif t == "session_credit":
                self._credit(r)

    # ---- views ----

    def open_windows(self):
        return {wid for wid, w in self.windows.items() if w.mac is not None and not w.closes}

    def recovered(self, wid):
        """The close record of window `wid` if a restart settled it, else None. Asked only of
        windows open at a kill, once the restarted daemon answers: nothing but its recovery runs
        before that, so a close that a compaction at start folded away (its reason unread)
        counts too."""
        w = self.windows.get(wid)
        if w and w.closes and (w.closes[0].get("reason") == "recovered_after_restart" or
                               w.closes[0].get("compacted")):
            return w.closes[0]
        return None

    def check(self, chip, pulses, acked):
        """The faults found since the last check: those of the file, then the coins and windows
        that changed against what the box knows. `pulses` maps every sequence number the box
        produced to its pulses (taken after this refresh); `acked` lists the sequence numbers
        newly ACKed (taken before it, so each was durable by the time the file was read)."""
        faults, self.faults = self.faults, []
        for key in self.new_coins:
            if key[0] != chip or key[1] not in pulses:
                faults.append("coin %s:%s was never produced" % key)
            elif self.coins[key] != pulses[key[1]]:
                faults.append("coin %s:%s recorded with %s pulses, sent with %d"
                              % (key + (self.coins[key], pulses[key[1]])))
        self.new_coins = []
        for seq in acked:
            if (chip, seq) not in self.coins:
                faults.append("coin %d was ACKed but is not in the ledger" % seq)
        for wid in sorted(self.dirty_windows):
            faults.extend(self._check_window(wid, self.windows[wid]))
        self.dirty_windows = set()
        return faults

    def _check_window(self, wid, w):
        faults = []
        if len(w.closes) > 1:
            faults.append("window %s closed %d times" % (wid, len(w.closes)))
        if len(w.sales) > 1:
            faults.append("window %s sold %d times" % (wid, len(w.sales)))
        if not w.closes:
            if w.sales:
                faults.append("window %s sold while open" % wid)
            return faults
        close = w.closes[0]
        if close.get("status") == "cancelled":
            if w.coin_total or w.sales:
                faults.append("window %s cancelled holding %d centavos, sales %r"
                              % (wid, w.coin_total, w.sales))
        elif close.get("status") == "finalized":
            if not w.sales or close.get("tx") != w.sales[0]:
                faults.append("window %s finalized with tx %r, sales %r"
                              % (wid, close.get("tx"), w.sales))
            elif self.txs[w.sales[0]].get("amount") != w.coin_total:
                faults.append("window %s sold for %s centavos, its coins hold %d"
                              % (wid, self.txs[w.sales[0]].get("amount"), w.coin_total))
            elif self.credits.get(w.sales[0], 0) != 1:
                faults.append("window %s sold by tx %s with %d session credits"
                              % (wid, w.sales[0], self.credits.get(w.sales[0], 0)))
        else:
            faults.append("window %s closed as %r" % (wid, close.get("status")))
        return faults

    def summary(self):
        closes = [w.closes[0] for w in self.windows.values() if w.closes]
        recovered = [c for c in closes if c.get("reason") == "recovered_after_restart"]
        return {
            "coins": len(self.coins),
            "windows": len(self.windows),
            "sold": sum(1 for c in closes if c.get("status") == "finalized"),
            "cancelled": sum(1 for c in closes if c.get("status") == "cancelled"),
            "recovered": len(recovered),
            "recovered_sold": sum(1 for c in recovered if c.get("status") == "finalized"),
            "late": sum(1 for w in self.windows.values() if w.late),
            "journal_bytes": self.offset,
        }


class Window:
    __slots__ = ("mac", "late", "closes", "sales", "coin_total")

    def __init__(self):
        self.mac = None  # set by its window_open
        self.late = False  # opened by a coin just after a sale, not by a phone
        self.closes = []  # window_close records
        self.sales = []  # ids of the transactions keyed to it
        self.coin_total = 0  # centavos of the accepted coins recorded for it


def _file_sig(path):
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return None
    return (st.st_mtime_ns, st.st_size, st.st_ino)


# ---- the loop ----


def steady_ports(n):
    """`n` distinct loopback ports, free now, from below the system's range of ephemeral ports.
    The daemon is dead for a moment at every kill: a port from that range could meanwhile go to
    any outgoing connection on the machine, or to another test's free_port(), and the restarted
    daemon would then wait (retrying every 5 s) for it to be released."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    pick = random.SystemRandom()
    ports = []
    while len(ports) < n:
        port = pick.randrange(max(1024, low - 12000), low)
        if port in ports:
            continue
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        ports.append(port)
    return ports


class KillLoop:
    """Runs rounds against the daemon at `binary` on one data directory, or on a new one every
    `epoch` rounds (each closed with a last start and a clean stop): the journal grows with every
    coin, since no daemon lives the hour after which it would compact, so long runs start over now
    and then to keep each start quick. Each round may first kill a daemon during its start (with
    the probability `startup_kills`, at a moment up to half a second after it), then starts one
    that must answer, lets it trade for a random while within `life` seconds and kills it. `hold`
    is how long a phone keeps its window open, `depth` how many coins the box has in flight at
    most."""

    def __init__(self, binary, seed, life=(0.05, 1.0), hold=(0.05, 0.6), depth=2,
                 startup_kills=0.2, epoch=0, log=None):
        self.rng = random.Random(seed)
        self.seed = seed
        self.binary = binary
        self.life = life
        self.depth = depth
        self.startup_kills = startup_kills
        self.epoch = epoch
        self.log = log or (lambda text: None)
        self.phones = Phones(random.Random(self.rng.random()), hold, None)
        self.failures = []
        self.rounds = 0
        self.epochs = 0
        self.kills = 0
        self.startup_kills_done = 0
        self.kills_in_window = 0
        self.kills_before_ack = 0
        self.recorded_unacked = 0  # coins found recorded but not yet ACKed at a kill
        self.seconds = 0.0
        self.done = {}  # the figures of the data directories finished before this one
        self.daemon = None
        self.new_data_dir()

    def new_data_dir(self):
        """A fresh data directory with a newly paired box: a new device, as far as the daemon
        can tell."""
        self.port, portal, admin = steady_ports(3)
        self.daemon = Daemon(self.binary, env={
            "KAVRO_COIN_BOX": "wifi",
            "KAVRO_COINBOX_LISTEN": "127.0.0.1:%d" % self.port,
            "KAVRO_PORTAL_LISTEN": "127.0.0.1:%d" % portal,
            "KAVRO_ADMIN_LISTEN": "127.0.0.1:%d" % admin,
        })
        self.daemon.portal_port, self.daemon.admin_port = portal, admin
        key = random_key()
        write_bindings(self.daemon.data_dir, {CHIP: key})
        self.box = Firmware(CHIP, key, random.Random(self.rng.random()), self.depth)
        self.phones.box = self.box
        self.ledger = Ledger(self.daemon.data_dir)
        self.pending = set()  # windows open at a kill and not yet seen settled
        self.acked_checked = 0  # how much of the box's ACK log the ledger was checked against
        self.events_seen = 0
        self.epochs += 1

    def figures(self):
        """Counts over every data directory so far."""
        s = self.ledger.summary()
        s.update(produced=self.box.seq, acked=len(self.box.acked), resent=self.box.resent)
        return {k: v + self.done.get(k, 0) for k, v in s.items()}

    def close(self, keep=False):
        d = self.daemon
        if d.proc is not None and d.proc.poll() is None:
            d.stop()
        if not keep:
            shutil.rmtree(d.tmp, ignore_errors=True)

    def run(self, rounds, progress_every=0):
        """Runs up to `rounds` rounds, stopping at the first round with a failure, then a last
        start and a clean stop. Returns the failures."""
        begun = time.monotonic()
        try:
            for _ in range(rounds):
                if self.epoch and self.rounds and self.rounds % self.epoch == 0:
                    self.finish()
                    if self.failures:
                        break
                    self.done = self.figures()
                    self.close()
                    self.new_data_dir()
                self.round()
                self.rounds += 1
                self.seconds = time.monotonic() - begun
                if progress_every and self.rounds % progress_every == 0:
                    self.log(self.summary())
                if self.failures:
                    break
            if not self.failures:
                self.finish()
        except Failure as e:
            self.fail(str(e))
        finally:
            self.seconds = time.monotonic() - begun
        return self.failures

    def fail(self, *faults):
        for f in faults:
            self.failures.append("round %d: %s" % (self.rounds + 1, f))

    def round(self):
        if self.rng.random() < self.startup_kills:
            self.startup_kills_done += 1
            self.life_once(kill_at=self.rng.uniform(0, 0.5))
        if not self.failures:
            self.life_once(kill_at=None)

    def life_once(self, kill_at):
        """One daemon from start to SIGKILL: killed `kill_at` seconds after its start, or (None)
        once it answers and has traded for a while. The box and the phones work all along."""
        d = self.daemon
        stop = threading.Event()
        self.box.feeding = False  # the last customer went away with the last daemon
        d.start()
        started = time.monotonic()
        workers = [
            threading.Thread(target=self.box.run, args=(("127.0.0.1", self.port), stop)),
            threading.Thread(target=self.phones.run, args=(d.portal_port, stop)),
        ]
        for w in workers:
            w.daemon = True
            w.start()
        try:
            if kill_at is not None:
                time.sleep(max(0.0, started + kill_at - time.monotonic()))
            else:
                self.wait_answer()
                self.check_started()
                time.sleep(self.rng.uniform(*self.life))
        finally:
            if d.proc.poll() is None:
                d.proc.kill()
                self.kills += 1
            code = d.wait_exit(timeout=30)
            stop.set()
            for w in workers:
                w.join(timeout=30)
        self.check_killed(code)

    def wait_answer(self):
        d = self.daemon
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            if d.proc.poll() is not None:
                d.wait_exit()
                raise Failure("the daemon exited with %s instead of starting; stderr: %s"
                              % (d.proc.returncode, d.stderr[-2000:]))
            try:
                status, doc = portal_request(d.portal_port, "GET", STATUS, timeout=5)
            except (OSError, http.client.HTTPException) as e:
                if time.monotonic() > deadline:
                    raise Failure("no answer on %s within %d s of the start (%s); events since: %s"
                                  % (STATUS, START_TIMEOUT, e, self.life_events()))
                time.sleep(0.01)
                continue
            if status != 200:
                raise Failure("%s answered %s %r" % (STATUS, status, doc))
            return doc

    def life_events(self):
        """The log events of the daemon since its start, in short."""
        out = []
        for e in self.daemon.events[self.events_seen:]:
            extra = {k: v for k, v in e.items() if k not in ("time", "level", "msg")}
            out.append("%s %s" % (e.get("msg"), extra) if extra else str(e.get("msg")))
        return "; ".join(out[-40:])

    def check_ledger(self):
        acked = self.box.acked_since(self.acked_checked)
        self.ledger.refresh()
        faults = self.ledger.check(CHIP, self.box.pulses_copy(), acked)
        self.acked_checked += len(acked)
        return faults

    def check_started(self):
        """The restarted daemon answers, so its recovery is done: every window open at a kill
        must be settled now."""
        faults = self.check_ledger()
        for wid in sorted(self.pending):
            if self.ledger.recovered(wid) is None:
                faults.append("window %s, open at a kill, was not recovered (closes %r)"
                              % (wid, self.ledger.windows[wid].closes))
        self.pending = set()
        self.fail(*faults)

    def check_killed(self, code):
        d = self.daemon
        faults = []
        if code != -9:
            faults.append("the daemon ended with %s before its kill; stderr: %s"
                          % (code, d.stderr[-2000:]))
        elif d.stderr:
            faults.append("stderr: %s" % d.stderr[-2000:])
        for e in d.events[self.events_seen:]:
            if e.get("level") == "ERROR" or e.get("msg") == "ledger.journal_damaged":
                faults.append("event %r" % e)
        self.events_seen = len(d.events)
        for worker in (self.box, self.phones):
            faults.extend(worker.faults)
            worker.faults.clear()
        faults.extend(self.check_ledger())
        self.fail(*faults)
        opened = self.ledger.open_windows()
        if opened:
            self.kills_in_window += 1
        self.pending |= opened
        recorded = sum(1 for seq in self.box.unacked if (CHIP, seq) in self.ledger.coins)
        if recorded:
            self.kills_before_ack += 1
            self.recorded_unacked += recorded

    def finish(self):
        """A last start that must answer and settle what the last kill left; the box collects
        its last ACKs; then a clean stop (status 0, nothing on stderr)."""
        d = self.daemon
        stop = threading.Event()
        self.box.producing = False
        d.start()
        worker = threading.Thread(target=self.box.run, args=(("127.0.0.1", self.port), stop),
                                  daemon=True)
        worker.start()
        try:
            self.wait_answer()
            self.check_started()
            deadline = time.monotonic() + 30
            while self.box.owes() and time.monotonic() < deadline:
                time.sleep(0.01)
            if self.box.owes():
                self.fail("coins %r still not ACKed at the end" % self.box.unacked)
        finally:
            stop.set()
            worker.join(timeout=30)
            d.signal()
            code = d.wait_exit(timeout=30)
        faults = self.box.faults + self.check_ledger()
        if code != 0 or d.stderr:
            faults.append("the clean stop ended with %s; stderr: %s" % (code, d.stderr[-2000:]))
        self.fail(*faults)

    def summary(self):
        s = self.figures()
        return "\n".join([
            "rounds %d in %.1f s (%d data directories): %d kills (%d during start-up, %d with a "
            "window open, %d between a coin's write and its ACK)"
            % (self.rounds, self.seconds, self.epochs, self.kills, self.startup_kills_done,
               self.kills_in_window, self.kills_before_ack),
            "  coins: produced %d, ACKed %d, in the ledger %d, re-sent after a kill %d (%d of "
            "them already recorded)"
            % (s["produced"], s["acked"], s["coins"], s["resent"], self.recorded_unacked),
            "  windows: %d (%d opened by phones, %d late); sold %d, cancelled %d; recovered after "
            "restart %d (%d sold, %d cancelled)"
            % (s["windows"], s["windows"] - s["late"], s["late"], s["sold"], s["cancelled"],
               s["recovered"], s["recovered_sold"], s["recovered"] - s["recovered_sold"]),
            "  phones: opened %d, finished %d, finished a late window %d; journal %d bytes"
            % (self.phones.opened, self.phones.finished, self.phones.late_finished,
               s["journal_bytes"]),
        ])


def _seed(text):
    if text == "random":
        return random.SystemRandom().randrange(1 << 32)
    return int(text)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("kavrod")
    p.add_argument("--rounds", type=int, default=20)
    p.add_argument("--seed", type=_seed, default=DEFAULT_SEED,
                   help="random seed (default %(default)s); --seed random picks a new one")
    p.add_argument("--depth", type=int, default=2, help="coins in flight before the box waits")
    p.add_argument("--life-max", type=float, default=1.0,
                   help="longest time a daemon trades before its kill, in seconds")
    p.add_argument("--startup-kills", type=float, default=0.2,
                   help="share of rounds that first kill a daemon during its start")
    p.add_argument("--epoch", type=int, default=0,
                   help="start over on a new data directory every N rounds (default: never)")
    p.add_argument("--keep", action="store_true", help="keep the last data directory")
    p.add_argument("--progress", type=int, default=50, help="a status line every N rounds")
    a = p.parse_args(argv)
    seed = a.seed
    print("kill loop: seed %d (replay with --seed %d)" % (seed, seed), flush=True)
    loop = KillLoop(os.path.abspath(a.kavrod), seed, life=(0.05, a.life_max), depth=a.depth,
                    startup_kills=a.startup_kills, epoch=a.epoch,
                    log=lambda text: print(text, flush=True))
    try:
        failures = loop.run(a.rounds, progress_every=a.progress)
    finally:
        loop.close(keep=a.keep)
    if a.keep:
        print("data directory: %s" % loop.daemon.data_dir)
    print(loop.summary())
    for f in failures:
        print("FAIL " + f)
    print("failures: %d" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
