#!/usr/bin/env python3
"""Status latency while 500 connections each hold half a request header open. Every stalled
connection is opened again as soon as the daemon closes it, so the flood lasts the whole run.
Phones poll GET /api/portal/status from their own loopback addresses, first without the flood
(baseline), then under it. Prints the phones' p50/p95/p99/max in both phases and how long the
daemon let each stalled connection live (its header deadline is 5 s).

By default each poll uses a fresh connection. With --keep-alive every phone holds one, and the
flood plus the phones pass the portal's cap of 512 open connections: a connection beyond the cap
is closed at accept, which shows in the phases' errors.

Usage: bench/slowloris.py [--stalled 500] [--phones 20] [--seconds 30] [--keep-alive]
                          [--binary PATH]
"""

import asyncio
import multiprocessing
import random

import loadlib

HALF_HEADER = b"GET /api/portal/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "


class Flood:
    """`count` connections that each send half a header and wait for the daemon to close them."""

    def __init__(self, port, count):
        self.port = port
        self.count = count
        self.lifetimes = []  # seconds from connect to the daemon's close
        self.failed_connects = 0
        self.refused_at_once = 0  # closed within 0.5 s: dropped at accept, over the connection cap

    async def _hold(self, until):
        loop = asyncio.get_running_loop()
        while loop.time() < until:
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", self.port)
            except OSError:
                self.failed_connects += 1
                await asyncio.sleep(0.1)
                continue
            opened = loop.time()
            try:
                writer.write(HALF_HEADER)
                await writer.drain()
                # Nothing comes back until the daemon gives up on the header.
                await asyncio.wait_for(reader.read(), max(0.01, until - loop.time()))
            except asyncio.TimeoutError:
                continue  # the run is over with this one still held
            except OSError:
                pass  # a reset is a close as well
            finally:
                writer.close()
            lived = loop.time() - opened
            self.lifetimes.append(lived)
            if lived < 0.5:
                self.refused_at_once += 1
                await asyncio.sleep(0.1)

    async def run(self, until):
        await asyncio.gather(*(self._hold(until) for _ in range(self.count)))


async def poll(port, phones, interval, seconds, keep_alive, first_phone=0):
    loop = asyncio.get_running_loop()
    clients = [loadlib.Phone(port, loadlib.phone_address(first_phone + i), keep_alive=keep_alive)
               for i in range(phones)]
    start = loop.time() + 0.2
    until = start + seconds
    await asyncio.gather(*(c.poll(start + random.uniform(0, interval), interval, until)
                           for c in clients))
    return clients


def run_flood(port, count, seconds, results):
    """The flood in a process of its own, so that its bursts of reconnects do not delay the
    phones' event loop and show up as their latency."""
    flood = Flood(port, count)

    async def go():
        await flood.run(asyncio.get_running_loop().time() + seconds)

    asyncio.run(go())
    results.send((flood.lifetimes, flood.refused_at_once, flood.failed_connects))


async def measure(port, args):
    baseline = await poll(port, args.phones, args.interval, args.baseline_seconds,
                          args.keep_alive)
    ctx = multiprocessing.get_context("spawn")
    receive, send = ctx.Pipe(duplex=False)
    process = ctx.Process(target=run_flood, args=(port, args.stalled, args.seconds + 2.0, send))
    process.start()
    # The flood has taken its places before the phones begin; distinct phones from the baseline
    # keep the rate limit out of the figures.
    await asyncio.sleep(2.0)
    stalled = await poll(port, args.phones, args.interval, args.seconds, args.keep_alive,
                         first_phone=args.phones)
    flood_results = await asyncio.to_thread(receive.recv)
    await asyncio.to_thread(process.join)
    return baseline, stalled, flood_results


def report(label, clients):
    latencies, statuses, errors, connects = loadlib.summarize_phones(clients)
    print(loadlib.latency_line(label, latencies))
    print("  statuses: %s; errors: %s; connections opened: %d"
          % (dict(sorted(statuses.items())), errors or "none", connects))
    return latencies


def main():
    parser = loadlib.common_args(__doc__.splitlines()[0])
    parser.add_argument("--stalled", type=int, default=500)
    parser.add_argument("--phones", type=int, default=20)
    parser.add_argument("--interval", type=float, default=1.0, help="seconds between polls")
    parser.add_argument("--seconds", type=float, default=30.0, help="length of the flood")
    parser.add_argument("--baseline-seconds", type=float, default=15.0)
    parser.add_argument("--keep-alive", action="store_true",
                        help="phones keep their connection (each holds a connection place)")
    args = parser.parse_args()
    if args.phones * 2 > 253:
        parser.error("at most 126 phones (each phase uses its own addresses)")

    binary = loadlib.binary_from(args)
    d = loadlib.start_daemon(binary)
    try:
        before = loadlib.machine_load()
        baseline, stalled, flood = asyncio.run(measure(d.portal_port, args))
        after = loadlib.machine_load()
    finally:
        loadlib.stop_daemon(d)

    print("== slowloris: %d half-header connections held for %.0f s; %d phones, one poll each "
          "%.1f s, %s connections" % (args.stalled, args.seconds, args.phones, args.interval,
                                      "kept-alive" if args.keep_alive else "fresh"))
    print("binary: %s" % binary)
    print("machine: before %s; after %s" % (before, after))
    report("baseline GET /api/portal/status", baseline)
    report("under the flood GET /api/portal/status", stalled)
    lifetimes, refused_at_once, failed_connects = flood
    lives = sorted(lifetimes)
    if lives:
        print("stalled connections closed by the daemon: %d; lived p50=%.2f s min=%.2f s "
              "max=%.2f s; dropped at once: %d; failed connects: %d"
              % (len(lives), loadlib.percentile(lives, 50), lives[0], lives[-1],
                 refused_at_once, failed_connects))
    else:
        print("no stalled connection was closed by the daemon during the run")


if __name__ == "__main__":
    main()
