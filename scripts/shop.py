#!/usr/bin/env python3
"""The owner's shop from the command line, through the admin API of a running kavrod (the demo's
by default): set the price of a package, make vouchers and print them as cards.

Usage:
  scripts/shop.py price AMOUNT_CENTAVOS SECONDS [LABEL]    add or change a package
  scripts/shop.py vouchers COUNT SECONDS PRICE_CENTAVOS [VALID_DAYS]
Environment:
  KAVRO_DEMO_ADMIN_PORT     the admin API's port on 127.0.0.1 (default 8081)
  KAVRO_DEMO_PORT           the portal's port, printed on the cards (default 8080)
  KAVRO_LOCAL_ADMIN_TOKEN   the admin token; by default read from the demo's token file
  KAVRO_DEMO_DIR            the demo's data directory, which holds that file (default data/demo)
"""

import json
import os
import sys
import urllib.error
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def token():
    if os.environ.get("KAVRO_LOCAL_ADMIN_TOKEN"):
        return os.environ["KAVRO_LOCAL_ADMIN_TOKEN"]
    data = os.environ.get("KAVRO_DEMO_DIR") or os.path.join(ROOT, "data", "demo")
    with open(os.path.join(data, "admin-token"), encoding="ascii") as f:
        return f.read().strip()


def call(method, path, body=None):
    port = int(os.environ.get("KAVRO_DEMO_ADMIN_PORT") or 8081)
    req = urllib.request.Request(
        "http://127.0.0.1:%d/local/api%s" % (port, path), method=method,
        data=None if body is None else json.dumps(body).encode(),
        headers={"authorization": "Bearer " + token(), "content-type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read())
    except urllib.error.HTTPError as e:
        sys.exit("shop: %s %s: %d %s" % (method, path, e.code, e.read().decode(errors="replace")))


def pesos(centavos):
    return "P%d.%02d" % divmod(centavos, 100)


def duration(seconds):
    if seconds % 86400 == 0:
        return "%d day(s)" % (seconds // 86400)
    if seconds % 3600 == 0:
        return "%d hour(s)" % (seconds // 3600)
    return "%d min" % (seconds // 60)


def set_price(amount, seconds, label=""):
    config = call("GET", "/config")["config"]
    rates = [r for r in config["pricing"]["rates"] if r["amountCentavos"] != amount]
    rate = {"amountCentavos": amount, "seconds": seconds}
    if label:
        rate["label"] = label
    rates.append(rate)
    config["pricing"]["rates"] = sorted(rates, key=lambda r: r["amountCentavos"])
    new = call("PUT", "/config", {"pricing": config["pricing"], "settings": config["settings"]})
    for r in new["config"]["pricing"]["rates"]:
        print("%-10s %-12s %s" % (pesos(r["amountCentavos"]), duration(r["seconds"]),
                                  r.get("label", "")))


def make_vouchers(count, seconds, price, days=0):
    made = call("POST", "/vouchers", {"count": count, "seconds": seconds, "priceCentavos": price,
                                      "validDays": days})
    portal = "http://127.0.0.1:%s/" % (os.environ.get("KAVRO_DEMO_PORT") or 8080)
    expiry = made["expiresAt"][:10] if made["expiresAt"] else "never"
    print("batch %s: %d vouchers, shown only now" % (made["batchId"], len(made["codes"])))
    for code in made["codes"]:
        print("+" + "-" * 30 + "+")
        print("| WiFi voucher  %-15s |" % (code[:5] + "-" + code[5:]))
        print("| %-12s %16s |" % (duration(seconds), pesos(price)))
        print("| expires %-20s |" % expiry)
        print("| %-28s |" % portal)
    print("+" + "-" * 30 + "+")


def main(args):
    try:
        if args[:1] == ["price"] and len(args) in (3, 4):
            return set_price(int(args[1]), int(args[2]), args[3] if len(args) == 4 else "")
        if args[:1] == ["vouchers"] and len(args) in (4, 5):
            return make_vouchers(*map(int, args[1:]))
    except ValueError:
        pass
    sys.exit(__doc__.strip())


if __name__ == "__main__":
    main(sys.argv[1:])
