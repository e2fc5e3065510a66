#!/usr/bin/env python3
"""Status latency with many phones: each phone polls GET /api/portal/status from its own loopback
address (so the daemon's mock router sees a distinct device and each phone has its own rate
limit), within the portal's read limit of 120 a minute. Prints p50/p95/p99/max. Goal: p99 at most
20 ms with 200 phones.

Usage: bench/status_p99.py [--phones 200] [--interval 1] [--seconds 60] [--fresh] [--binary PATH]
"""

import asyncio
import random

import loadlib

GOAL_P99_MS = 20.0


async def measure(port, phones, interval, seconds, keep_alive):
    loop = asyncio.get_running_loop()
    clients = [loadlib.Phone(port, loadlib.phone_address(i), keep_alive=keep_alive)
               for i in range(phones)]
    start = loop.time() + 0.5
    until = start + seconds
    # Phones start spread over one interval, as phones that joined at different times would.
    await asyncio.gather(*(c.poll(start + random.uniform(0, interval), interval, until)
                           for c in clients))
    return clients


def main():
    parser = loadlib.common_args(__doc__.splitlines()[0])
    parser.add_argument("--phones", type=int, default=200)
    parser.add_argument("--interval", type=float, default=1.0, help="seconds between polls")
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--fresh", action="store_true",
                        help="a new connection for every request instead of one kept alive")
    args = parser.parse_args()
    if 60.0 / args.interval > 120:
        parser.error("more than 120 polls a minute per phone would meet the rate limit")

    binary = loadlib.binary_from(args)
    d = loadlib.start_daemon(binary)
    try:
        before = loadlib.machine_load()
        clients = asyncio.run(measure(d.portal_port, args.phones, args.interval, args.seconds,
                                      not args.fresh))
        after = loadlib.machine_load()
    finally:
        loadlib.stop_daemon(d)

    latencies, statuses, errors, connects = loadlib.summarize_phones(clients)
    print("== status_p99: %d phones, one poll each %.1f s for %.0f s, %s connections"
          % (args.phones, args.interval, args.seconds, "fresh" if args.fresh else "kept-alive"))
    print("binary: %s" % binary)
    print("machine: before %s; after %s" % (before, after))
    print(loadlib.latency_line("GET /api/portal/status", latencies))
    print("statuses: %s; errors: %s; connections opened: %d"
          % (dict(sorted(statuses.items())), errors or "none", connects))
    p99_ms = loadlib.percentile(sorted(latencies), 99) * 1000.0
    print("goal p99 <= %.0f ms: %s" % (GOAL_P99_MS, "met" if p99_ms <= GOAL_P99_MS else "MISSED"))


if __name__ == "__main__":
    main()
