#!/usr/bin/env python3
"""Portal static file throughput against nginx: the daemon (simulated coin box, mock router) and
an nginx with a minimal generated configuration serve the same portal/ directory on two loopback
ports; wrk loads each in turn with the same threads, connections and duration. Prints the
requests a second of both and their ratio. Goal: the daemon at least 0.5 x nginx.

The nginx adds the same security headers as the daemon, so both replies are about the same size.
Static files are not rate-limited by the daemon, so one source address is a fair load. The daemon
answers 503 when more requests arrive at once than its worker pool takes (4 running + 16 waiting);
keep --connections at or below 20 to measure serving rather than refusing, and read the non-2xx
count wrk reports.

Usage: bench/static_vs_nginx.py [--path /index.html] [--threads 2] [--connections 16]
                                [--seconds 10] [--rounds 3] [--binary PATH]
"""

import os
import re
import shutil
import statistics
import subprocess
import tempfile
import time

import loadlib

GOAL_RATIO = 0.5

# The daemon's content security policy for portal files.
CSP = ("default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
       "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'")

NGINX_CONF = """\
worker_processes auto;
pid {tmp}/nginx.pid;
error_log {tmp}/error.log warn;
daemon off;
{user}
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {tmp}/body;
  proxy_temp_path {tmp}/proxy;
  fastcgi_temp_path {tmp}/fastcgi;
  uwsgi_temp_path {tmp}/uwsgi;
  scgi_temp_path {tmp}/scgi;
  sendfile on;
  types {{
    text/html html;
    text/javascript js;
    text/css css;
    image/svg+xml svg;
    image/png png;
  }}
  charset utf-8;
  server {{
    listen 127.0.0.1:{port};
    root {root};
    add_header x-content-type-options nosniff;
    add_header x-frame-options DENY;
    add_header referrer-policy no-referrer;
    add_header cache-control no-store;
    add_header content-security-policy "{csp}";
  }}
}}
"""


def nginx_binary():
    return shutil.which("nginx") or "/usr/sbin/nginx"


def start_nginx(tmp, port, root):
    # Run as root, the workers would otherwise switch to an account that may not read the tree.
    user = "user root;" if os.geteuid() == 0 else ""
    conf = os.path.join(tmp, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(tmp=tmp, port=port, root=root, user=user, csp=CSP))
    proc = subprocess.Popen([nginx_binary(), "-p", tmp, "-c", conf], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise SystemExit("nginx did not start: %s" % proc.stderr.read().decode())
        try:
            with open(os.path.join(tmp, "nginx.pid")):
                return proc
        except OSError:
            time.sleep(0.05)
    proc.terminate()
    raise SystemExit("nginx did not start in 10 s")


def stop_nginx(proc):
    if proc.poll() is None:
        proc.terminate()  # a fast shutdown of the master and its workers
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def wrk(url, threads, connections, seconds):
    """(requests a second, non-2xx/3xx replies, socket errors text, latency text) of one run."""
    out = subprocess.run(
        ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % seconds, "--latency", url],
        check=True, capture_output=True, text=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    non2xx = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    errors = re.search(r"Socket errors:[^\n]*", out)
    latency = " ".join(
        "p%s=%s" % (m.group(1), m.group(2))
        for m in re.finditer(r"^\s+(50|90|99)%\s+(\S+)", out, re.M))
    return rps, int(non2xx.group(1)) if non2xx else 0, errors.group(0) if errors else "", latency


def main():
    parser = loadlib.common_args(__doc__.splitlines()[0])
    parser.add_argument("--path", default="/index.html")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--connections", type=int, default=16)
    parser.add_argument("--seconds", type=int, default=10, help="length of each wrk run")
    parser.add_argument("--rounds", type=int, default=3,
                        help="alternating runs of each server; the ratio is their medians'")
    parser.add_argument("--warmup", type=int, default=2)
    args = parser.parse_args()

    loadlib.ensure_tools("wrk", "nginx")
    binary = loadlib.binary_from(args)
    root = os.path.realpath(loadlib.PORTAL_DIR)
    tmp = tempfile.mkdtemp(prefix="kavro-bench-nginx-")
    d = loadlib.start_daemon(binary)
    nginx = None
    runs = {"kavrod": [], "nginx": []}
    try:
        nginx_port = loadlib.free_port()
        nginx = start_nginx(tmp, nginx_port, root)
        urls = {name: "http://127.0.0.1:%d%s" % (port, args.path)
                for name, port in (("kavrod", d.portal_port), ("nginx", nginx_port))}
        before = loadlib.machine_load()
        for url in urls.values():
            wrk(url, args.threads, args.connections, args.warmup)
        # Alternating, so that a change in what else runs on the machine falls on both.
        for _ in range(args.rounds):
            for name, url in urls.items():
                runs[name].append(wrk(url, args.threads, args.connections, args.seconds))
        after = loadlib.machine_load()
    finally:
        if nginx:
            stop_nginx(nginx)
        loadlib.stop_daemon(d)
        shutil.rmtree(tmp, ignore_errors=True)

    print("== static_vs_nginx: GET %s from %s, wrk -t%d -c%d -d%ds, %d rounds"
          % (args.path, root, args.threads, args.connections, args.seconds, args.rounds))
    print("binary: %s" % binary)
    print("machine: before %s; after %s" % (before, after))
    medians = {}
    for name, results in runs.items():
        for rps, non2xx, errors, latency in results:
            print("%-7s %10.0f req/s  non-2xx: %d  %s  latency %s"
                  % (name, rps, non2xx, errors or "no socket errors", latency))
        medians[name] = statistics.median(r[0] for r in results)
    ratio = medians["kavrod"] / medians["nginx"]
    print("median req/s: kavrod %.0f, nginx %.0f; ratio kavrod/nginx: %.2f (goal >= %.1f: %s)"
          % (medians["kavrod"], medians["nginx"], ratio, GOAL_RATIO,
             "met" if ratio >= GOAL_RATIO else "MISSED"))
    if any(r[1] for r in runs["kavrod"]):
        print("note: the daemon refused some requests (503 from a full worker pool); its req/s "
              "counts those fast refusals too")


if __name__ == "__main__":
    main()
