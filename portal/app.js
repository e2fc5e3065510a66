// The customer page: shows the phone's time, sells time through the coin slot, vouchers and
// online payments, and follows the vendo's status document. Plain ES2015 without modules, so the
// small browsers that phones open for a captive portal run it too.
(function () {
  "use strict";

  var TEXTS = window.KAVRO_TEXTS;
  var LANG_KEY = "kavroLang";

  // Status polls per minute stay far below the vendo's 120 a minute for each phone, even with a
  // few extra polls after the customer's actions.
  var POLL_IDLE_MS = 10000;
  var POLL_WINDOW_MS = 2000;
  var POLL_BUSY_MS = 5000;
  var POLL_WAITING_MS = 3000;
  var POLL_HIDDEN_MS = 30000;
  var POLL_ERROR_MS = 5000;
  var POLL_LIMITED_MS = 30000;
  var PAY_POLL_MS = 4000;
  var PAY_FOLLOW_MS = 15 * 60 * 1000;
  var PAID_WAIT_MS = 2 * 60 * 1000;

  // The vendo takes voucher codes of 6 to 20 bytes; spaces and dashes are only for reading.
  var VOUCHER_MIN_BYTES = 6;
  var VOUCHER_MAX_BYTES = 20;
  var VOUCHER_SEPARATORS = /[\s\-\u2010-\u2015]/g;

  var PAY_ID = /^[0-9a-f-]{36}$/;
  var COLOR = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i;
  var PAID = ["paid", "succeeded", "success", "completed", "complete", "credited", "settled"];
  var ENDED = ["failed", "expired", "cancelled", "canceled", "voided", "rejected"];

  var doc = null; // the last status document
  var docAt = 0; // when it arrived (monotonic ms)
  var lang = "en";
  var userChoseLang = false;
  var notice = null; // {key, vars, ok, fromPoll}
  var lastRef; // reference of the last transaction seen; undefined before the first status
  var busyUntil = 0; // from a refused coin window: when the other customer's window closes
  var pay = null; // the online payment being followed
  var acting = false; // a POST is under way; buttons wait for it
  var pollTimer = null;
  var polling = false;
  var pollAgain = false; // asked for while a poll was under way: its answer may predate an action
  var zeroRefreshed = false;
  var pauseOff = false; // the vendo answered that customers may not pause here

  function $(id) {
    return document.getElementById(id);
  }

  function now() {
    return window.performance && performance.now ? performance.now() : Date.now();
  }

  // ---- texts ----

  function t(key, vars) {
    var table = TEXTS[lang] || TEXTS.en;
    var text = table[key];
    if (text === undefined) text = TEXTS.en[key];
    if (text === undefined) return key;
    return text.replace(/\{(\w+)\}/g, function (all, name) {
      return vars && vars[name] !== undefined ? String(vars[name]) : all;
    });
  }

  function money(centavos) {
    var pesos = centavos / 100;
    return "₱" + (centavos % 100 === 0 ? String(pesos) : pesos.toFixed(2));
  }

  // "2 hr 30 min": the two largest units that are not zero.
  function duration(sec) {
    sec = Math.max(0, Math.floor(sec));
    var parts = [];
    var d = Math.floor(sec / 86400);
    var h = Math.floor((sec % 86400) / 3600);
    var m = Math.floor((sec % 3600) / 60);
    var s = sec % 60;
    if (d) parts.push(t(d === 1 ? "day" : "days", { n: d }));
    if (h) parts.push(t("hr", { n: h }));
    if (m) parts.push(t("min", { n: m }));
    if (s || !parts.length) parts.push(t("sec", { n: s }));
    return parts.slice(0, 2).join(" ");
  }

  function pad(n) {
    return n < 10 ? "0" + n : String(n);
  }

  function clock(sec) {
    sec = Math.max(0, Math.floor(sec));
    var h = Math.floor(sec / 3600);
    var m = Math.floor((sec % 3600) / 60);
    var s = sec % 60;
    return (h ? h + ":" + pad(m) : pad(m)) + ":" + pad(s);
  }

  function speed(kbps) {
    return kbps >= 1000 ? Math.round(kbps / 100) / 10 + " Mbps" : kbps + " kbps";
  }

  function errorKey(code) {
    return TEXTS.en["err_" + code] !== undefined ? "err_" + code : "err_unknown";
  }

  function showNotice(key, vars, ok) {
    notice = { key: key, vars: vars || {}, ok: !!ok, fromPoll: false };
    renderNotice();
  }

  function showError(code) {
    showNotice(errorKey(code), { code: code });
  }

  // ---- the portal API ----

  function api(method, path, body) {
    return new Promise(function (resolve) {
      var x = new XMLHttpRequest();
      x.open(method, path, true);
      x.timeout = 20000;
      if (method === "POST") x.setRequestHeader("x-kavro-portal", "1");
      if (body !== undefined) x.setRequestHeader("content-type", "application/json");
      x.onload = function () {
        var data = null;
        try {
          data = JSON.parse(x.responseText);
        } catch (e) {
          data = null;
        }
        resolve({ status: x.status, data: data });
      };
      x.onerror = x.ontimeout = x.onabort = function () {
        resolve({ status: 0, data: null });
      };
      x.send(body === undefined ? null : JSON.stringify(body));
    });
  }

  function codeOf(res) {
    if (res.status === 0) return "no_answer";
    var e = res.data && res.data.error;
    if (e && typeof e.code === "string") return e.code;
    return "HTTP " + res.status;
  }

  // A POST with the buttons held until it is answered.
  function act(path, body) {
    acting = true;
    render();
    return api("POST", path, body).then(function (res) {
      acting = false;
      return res;
    });
  }

  // ---- the status document ----

  function schedule(ms) {
    clearTimeout(pollTimer);
    pollTimer = setTimeout(refresh, ms);
  }

  function pollDelay() {
    if (document.hidden) return POLL_HIDDEN_MS;
    if (!doc) return POLL_ERROR_MS;
    var state = doc.slot && doc.slot.state;
    if (state === "mine") return POLL_WINDOW_MS;
    var paidWait = pay && pay.state === "paid" && now() - pay.paidAt < PAID_WAIT_MS;
    if (doc.pendingCredit || paidWait) return POLL_WAITING_MS;
    if (state === "busy") return POLL_BUSY_MS;
    return POLL_IDLE_MS;
  }

  function refresh() {
    if (polling) {
      pollAgain = true;
      return;
    }
    polling = true;
    pollAgain = false;
    clearTimeout(pollTimer);
    api("GET", "/api/portal/status").then(function (res) {
      polling = false;
      if (pollAgain) {
        refresh();
        return;
      }
      if (res.status === 200 && res.data && res.data.slot) {
        if (notice && notice.fromPoll) notice = null;
        applyDoc(res.data, false);
        schedule(pollDelay());
        return;
      }
      var code = codeOf(res);
      // A failed poll speaks only when nothing else is being said; the next good one clears it.
      if (!notice || notice.fromPoll) {
        notice = { key: errorKey(code), vars: { code: code }, ok: false, fromPoll: true };
        renderNotice();
      }
      schedule(code === "rate_limited" ? POLL_LIMITED_MS : POLL_ERROR_MS);
    });
  }

  // Takes a new status document; `quiet` when the caller tells the customer about the change.
  function applyDoc(d, quiet) {
    var before = doc;
    doc = d;
    docAt = now();
    zeroRefreshed = false;
    if (!userChoseLang) setLang(langFrom(d.business && d.business.defaultLanguage), false);

    var tx = d.lastTransaction;
    var ref = tx ? tx.ref : null;
    if (lastRef !== undefined && ref && ref !== lastRef && !quiet) {
      showNotice(tx.amountCentavos > 0 ? "added" : "addedTime", {
        time: duration(tx.seconds),
        amount: money(tx.amountCentavos),
      }, true);
      if (pay && tx.kind === "payment_credit") pay = null;
    } else if (before && before.slot.state === "mine" && d.slot.state !== "mine" && !quiet) {
      if (ref === lastRef) showNotice("nothingCounted", {}, true);
    }
    lastRef = ref;
    if (d.slot.state !== "busy") busyUntil = 0;
    render();
  }

  // ---- language ----

  function langFrom(code) {
    code = String(code || "").toLowerCase();
    var filipino = code.indexOf("fil") === 0 || code.indexOf("tl") === 0 || code === "tagalog";
    return filipino ? "fil" : "en";
  }

  function setLang(next, chosen) {
    if (!TEXTS[next]) next = "en";
    if (chosen) {
      userChoseLang = true;
      try {
        window.localStorage.setItem(LANG_KEY, next);
      } catch (e) {
        // Some captive-portal browsers keep no storage; the choice then lasts for this page.
      }
    }
    if (next === lang && document.documentElement.lang === next) return;
    lang = next;
    document.documentElement.lang = next;
    renderTexts();
    render();
  }

  function storedLang() {
    try {
      var v = window.localStorage.getItem(LANG_KEY);
      return v && TEXTS[v] ? v : null;
    } catch (e) {
      return null;
    }
  }

  // ---- rendering ----

  function show(id, visible) {
    $(id).hidden = !visible;
  }

  function setText(id, text) {
    var el = $(id);
    if (el.textContent !== text) el.textContent = text;
  }

  function setSrc(el, src) {
    if (el.getAttribute("src") !== src) el.setAttribute("src", src);
  }

  function isWebURL(u) {
    return typeof u === "string" && /^https?:\/\//i.test(u);
  }

  function renderTexts() {
    var els = document.querySelectorAll("[data-t]");
    for (var i = 0; i < els.length; i++) els[i].textContent = t(els[i].getAttribute("data-t"));
    $("lang").textContent = t("switchTo");
    $("voucher-code").setAttribute("placeholder", t("voucherPlaceholder"));
    $("voucher-code").setAttribute("aria-label", t("voucherPlaceholder"));
    $("notice-close").setAttribute("aria-label", t("dismiss"));
    renderNotice();
  }

  function renderNotice() {
    show("notice", !!notice);
    if (!notice) return;
    setText("notice-text", t(notice.key, notice.vars));
    $("notice").className = notice.ok ? "notice ok" : "notice";
  }

  function renderBusiness(b) {
    b = b || {};
    var name = b.businessName || "WiFi";
    setText("biz", name);
    if (document.title !== name) document.title = name;
    var root = document.documentElement;
    if (COLOR.test(b.accentColor || "")) {
      root.style.setProperty("--accent", b.accentColor);
      root.style.setProperty("--on-accent", lightColor(b.accentColor) ? "#111" : "#fff");
    }
    if (b.theme === "dark") {
      root.setAttribute("data-theme", "dark");
    } else {
      root.removeAttribute("data-theme");
    }
    show("support", !!b.supportContact);
    if (b.supportContact) setText("support", t("support", { contact: b.supportContact }));
    show("terms", !!b.termsText);
    if (b.termsText) setText("terms-text", b.termsText);
  }

  // Whether dark text reads better than white on the colour.
  function lightColor(hex) {
    var h = hex.slice(1);
    if (h.length === 3) h = h[0] + h[0] + h[1] + h[1] + h[2] + h[2];
    var r = parseInt(h.slice(0, 2), 16);
    var g = parseInt(h.slice(2, 4), 16);
    var b = parseInt(h.slice(4, 6), 16);
    return 0.299 * r + 0.587 * g + 0.114 * b > 170;
  }

  // Whether the session's time stands still: the vendo's outage or the customer's own pause.
  function stopped(s) {
    return !!(s && (s.paused || s.pausedByCustomer));
  }

  function sessionLeft() {
    var s = doc && doc.session;
    if (!s) return 0;
    if (stopped(s)) return s.remainingSeconds;
    return Math.max(0, s.remainingSeconds - Math.floor((now() - docAt) / 1000));
  }

  function windowLeft() {
    if (!doc) return 0;
    return Math.max(0, doc.slot.secondsLeft - Math.floor((now() - docAt) / 1000));
  }

  function busyLeft() {
    var fromSlot = doc && doc.slot.state === "busy" ? windowLeft() : 0;
    var fromRefusal = busyUntil ? Math.ceil((busyUntil - now()) / 1000) : 0;
    return Math.max(0, fromSlot, fromRefusal);
  }

  function renderTime() {
    var s = doc.session;
    var left = sessionLeft();
    setText("clock", clock(left));
    var note = "noTime";
    if (s && s.pausedByCustomer) {
      note = "pausedMine";
    } else if (s && s.paused) {
      note = "paused";
    } else if (doc.pendingCredit) {
      note = "pending";
    } else if (s && left > 0) {
      note = s.routerAuthorized ? "running" : "connecting";
    }
    show("paused-tag", stopped(s));
    renderHold(s, left);
    setText("time-note", t(note));
    // After a purchase the customer learns where to come back to: a captive portal's window
    // closes once the phone is online, and nothing else shows the time left.
    show("come-back", !!doc.lastTransaction);
    var home = location.protocol + "//" + location.host + "/";
    setText("come-back-link", home);
    var link = $("come-back-link");
    if (link.getAttribute("href") !== home) link.setAttribute("href", home);
  }

  function renderHold(s, left) {
    var mine = !!(s && s.pausedByCustomer);
    var hold = $("hold");
    show("hold", mine || (!!s && left > 0 && !pauseOff));
    var label = t(mine ? "resume" : "pause");
    if (hold.textContent !== label) hold.textContent = label;
    hold.disabled = acting;
  }

  function renderCoins() {
    var slot = doc.slot;
    var state = slot.state;
    if (state !== "mine" && state !== "busy" && state !== "offline") state = "idle";
    show("coin-idle", state === "idle");
    show("coin-mine", state === "mine");
    show("coin-busy", state === "busy");
    show("coin-offline", state === "offline");
    $("open").disabled = acting;
    $("done").disabled = acting;
    if (state === "mine") {
      setText("win-left", String(windowLeft()));
      setText("win-total", money(slot.totalCentavos));
      var coinKey = slot.coinCount === 1 ? "coinCount" : "coinsCount";
      setText("win-coins", t(coinKey, { n: slot.coinCount }));
      show("test-coins", !!slot.testCoins);
      var coins = document.querySelectorAll("[data-pulses]");
      for (var i = 0; i < coins.length; i++) coins[i].disabled = acting;
    }
    if (state === "busy") {
      var wait = busyLeft();
      setText("busy-wait", wait > 0 ? t("busyWait", { s: wait }) : t("busyReady"));
      $("retry").disabled = acting || wait > 0;
    }
  }

  function renderPrices() {
    var p = doc.pricing || {};
    var list = $("rates");
    var rates = (p.rates || []).slice().sort(function (a, b) {
      return a.amountCentavos - b.amountCentavos;
    });
    var labels = rates.map(rateLabel);
    if (list.getAttribute("data-labels") !== labels.join("\n")) {
      list.setAttribute("data-labels", labels.join("\n"));
      list.textContent = "";
      labels.forEach(function (label) {
        var li = document.createElement("li");
        li.textContent = label;
        list.appendChild(li);
      });
    }
    var bw = p.bandwidth;
    var hasSpeed = !!(bw && (bw.downKbps > 0 || bw.upKbps > 0));
    show("speed", hasSpeed);
    if (hasSpeed) setText("speed", t("speed", { down: speed(bw.downKbps), up: speed(bw.upKbps) }));
  }

  function rateLabel(r) {
    return r.label || money(r.amountCentavos) + " = " + duration(r.seconds);
  }

  function renderPayments() {
    var available = !!(doc.payments && doc.payments.available);
    show("pay-card", available || !!pay);
    if (!available && !pay) return;
    show("pay-choose", !pay);
    show("pay-follow", !!pay);
    if (!pay) {
      var box = $("pay-packages");
      var rates = (doc.pricing && doc.pricing.rates) || [];
      var key = rates.map(rateLabel).join("\n");
      if (box.getAttribute("data-labels") !== key) {
        box.setAttribute("data-labels", key);
        box.textContent = "";
        rates.forEach(function (r) {
          var b = document.createElement("button");
          b.type = "button";
          b.className = "btn";
          b.textContent = rateLabel(r);
          b.setAttribute("data-amount", String(r.amountCentavos));
          box.appendChild(b);
        });
      }
      var buttons = box.querySelectorAll("button");
      for (var i = 0; i < buttons.length; i++) buttons[i].disabled = acting;
      return;
    }
    var text;
    if (pay.state === "starting") text = t("payStarting");
    else if (pay.state === "paid") text = t("payPaid");
    else if (pay.state === "ended") text = t("payEnded", { status: pay.status });
    else text = t("payWaiting", { amount: money(pay.amount) });
    if (pay.state === "waiting" && pay.lookupFailed) {
      text += " " + t("err_payment_status_unavailable");
    }
    setText("pay-state", text);
    show("pay-link", pay.state === "waiting" && isWebURL(pay.url));
    if (isWebURL(pay.url)) $("pay-link").setAttribute("href", pay.url);
    show("pay-qr", pay.state === "waiting" && !!pay.qr);
    if (pay.qr) setSrc($("pay-qr"), pay.qr);
    show("pay-close", pay.state === "ended" || pay.state === "paid");
  }

  function renderVoucher() {
    show("voucher-card", !!(doc.vouchers && doc.vouchers.available));
    $("voucher-use").disabled = acting;
  }

  // Whether this page has shown a setup code: when the code goes away the vendo was claimed,
  // and the card says so instead of vanishing.
  var setupSeen = false;

  function renderSetup() {
    var s = doc.setup;
    if (s) setupSeen = true;
    var claimed = !s && setupSeen;
    show("setup-card", !!s || claimed);
    show("setup-pending", !!s);
    show("setup-done", claimed);
    $("setup-card").className = claimed ? "card setup done" : "card setup";
    if (!s) return;
    setText("setup-code", s.code || "");
    var qrOK = typeof s.qr === "string" && s.qr.indexOf("/api/portal/") === 0;
    show("setup-qr", qrOK);
    // The image's address changes with the code, so a new code never shows an old image.
    if (qrOK) setSrc($("setup-qr"), s.qr + "?code=" + encodeURIComponent(s.code || ""));
    var link = $("setup-link");
    link.hidden = !isWebURL(s.claimUrl);
    if (isWebURL(s.claimUrl)) {
      link.setAttribute("href", s.claimUrl);
      setText("setup-link", s.claimUrl);
    }
    $("setup-online").disabled = acting;
  }

  function renderLast() {
    var tx = doc.lastTransaction;
    show("last-card", !!tx);
    if (!tx) return;
    setText("last-ref", tx.ref);
    var parts = [t("kind_" + tx.kind)];
    if (tx.amountCentavos > 0) parts.push(money(tx.amountCentavos));
    parts.push(duration(tx.seconds));
    parts.push(t("tx_" + tx.status));
    setText("last-detail", parts.join(" · "));
  }

  function renderPhone() {
    var c = doc.client || {};
    show("phone", !!c.macHint);
    if (c.macHint) setText("phone", t("thisPhone", { hint: c.macHint }));
    show("private-mac", !!c.randomizedMac);
    if (!c.known && (!notice || notice.fromPoll)) {
      notice = { key: "err_client_not_found", vars: {}, ok: false, fromPoll: true };
    }
  }

  function render() {
    if (!doc) return;
    renderBusiness(doc.business);
    renderSetup();
    renderTime();
    renderCoins();
    renderPayments();
    renderVoucher();
    renderPrices();
    renderLast();
    renderPhone();
    renderNotice();
  }

  // Once a second: the countdowns move between polls, and their ends bring a fresh status.
  function tick() {
    if (!doc) return;
    renderTime();
    renderCoins();
    // Only a countdown that ran out here counts: a document that already says 0 is not asked for
    // again and again.
    var s = doc.session;
    var slot = doc.slot;
    var ended = (s && !stopped(s) && s.remainingSeconds > 0 && sessionLeft() === 0) ||
      (slot.state === "mine" && slot.secondsLeft > 0 && windowLeft() === 0) ||
      (slot.state === "busy" && (slot.secondsLeft > 0 || busyUntil) && busyLeft() === 0);
    if (ended && !zeroRefreshed) {
      zeroRefreshed = true;
      refresh();
    }
  }

  // ---- the customer's actions ----

  function openWindow() {
    notice = null;
    act("/api/portal/coin-window").then(function (res) {
      if (res.status !== 200) {
        var code = codeOf(res);
        var retry = res.data && res.data.retryInSeconds;
        if (code === "busy" && retry > 0) busyUntil = now() + retry * 1000;
        // The coin card itself says "busy" and "offline"; the others need a message.
        if (code !== "busy" && code !== "coin_reader_offline") showError(code);
      }
      refresh();
    });
  }

  function finishWindow() {
    notice = null;
    act("/api/portal/coin-window/done").then(function (res) {
      if (res.status === 200 && res.data && res.data.slot) {
        applyDoc(res.data, false);
        schedule(pollDelay());
        return;
      }
      showError(codeOf(res));
      refresh();
    });
  }

  function testCoin(pulses) {
    act("/api/portal/dev/coin", { pulses: pulses }).then(function (res) {
      if (res.status !== 200) {
        showError(res.data && res.data.accepted === false ? "coin_refused" : codeOf(res));
      }
      refresh();
    });
  }

  function redeemVoucher(e) {
    e.preventDefault();
    var input = $("voucher-code");
    var code = input.value.replace(VOUCHER_SEPARATORS, "");
    // The vendo refuses such codes without looking them up; asking would still use up one of
    // the few tries a phone has.
    var bytes = utf8Length(code);
    if (bytes < VOUCHER_MIN_BYTES) {
      showError("invalid_voucher");
      return;
    }
    if (bytes > VOUCHER_MAX_BYTES) {
      showError("voucher_too_long");
      return;
    }
    notice = null;
    act("/api/portal/voucher", { code: code }).then(function (res) {
      if (res.status === 200 && res.data && res.data.ok) {
        input.value = "";
        if (res.data.alreadyRedeemed) {
          showNotice("voucherAgain", {}, true);
        } else {
          showNotice("voucherOk", { time: duration(res.data.seconds) }, true);
        }
        if (res.data.status && res.data.status.slot) applyDoc(res.data.status, true);
        schedule(pollDelay());
        return;
      }
      var code = codeOf(res);
      // This limit counts a phone's voucher tries over ten minutes, not its requests a minute.
      showError(code === "rate_limited" ? "voucher_rate_limited" : code);
      render();
    });
  }

  function utf8Length(s) {
    return encodeURIComponent(s).replace(/%[0-9A-F]{2}/g, "x").length;
  }

  function payStatusOf(data) {
    var s = String((data && data.status) || "").toLowerCase();
    if (PAID.indexOf(s) >= 0) return "paid";
    if (ENDED.indexOf(s) >= 0) return "ended";
    return "waiting";
  }

  function payURLOf(data, fallback) {
    var keys = ["checkoutUrl", "paymentUrl", "payUrl", "url"];
    for (var i = 0; i < keys.length; i++) if (isWebURL(data[keys[i]])) return data[keys[i]];
    return fallback;
  }

  function payQROf(data, fallback) {
    var q = data.qrImage || data.qr;
    return typeof q === "string" && q.indexOf("data:image/") === 0 ? q : fallback;
  }

  function startPayment(amount) {
    notice = null;
    pay = { state: "starting", amount: amount, id: "", url: "", qr: "", status: "", since: now() };
    act("/api/portal/payments", { amountCentavos: amount }).then(function (res) {
      if (res.status !== 201 || !res.data) {
        pay = null;
        showError(codeOf(res));
        render();
        return;
      }
      var d = res.data;
      pay.id = typeof d.paymentId === "string" ? d.paymentId : "";
      pay.url = payURLOf(d, "");
      pay.qr = payQROf(d, "");
      pay.state = payStatusOf(d);
      pay.status = String(d.status || "");
      if (pay.state === "paid") pay.paidAt = now();
      render();
      if (PAY_ID.test(pay.id)) setTimeout(followPayment.bind(null, pay), PAY_POLL_MS);
    });
  }

  function followPayment(p) {
    if (pay !== p || p.state !== "waiting") return;
    if (now() - p.since > PAY_FOLLOW_MS) {
      p.state = "ended";
      p.status = "expired";
      render();
      return;
    }
    api("GET", "/api/portal/payments/" + p.id).then(function (res) {
      if (pay !== p) return;
      if (res.status === 200 && res.data) {
        p.lookupFailed = false;
        p.state = payStatusOf(res.data);
        p.status = String(res.data.status || "");
        p.url = payURLOf(res.data, p.url);
        p.qr = payQROf(res.data, p.qr);
        if (p.state === "paid") {
          p.paidAt = now();
          refresh();
        }
      } else if (res.status === 404) {
        // The vendo no longer knows the payment (it restarted): following it is over.
        p.state = "ended";
        p.status = codeOf(res);
      } else {
        p.lookupFailed = true;
      }
      render();
      if (p.state === "waiting") setTimeout(followPayment.bind(null, p), PAY_POLL_MS);
    });
  }

  // Pauses the customer's time, or resumes it; the answer is the status after the change.
  function holdSession() {
    var resume = !!(doc && doc.session && doc.session.pausedByCustomer);
    notice = null;
    act(resume ? "/api/portal/session/resume" : "/api/portal/session/pause").then(function (res) {
      if (res.status === 200 && res.data && res.data.slot) {
        applyDoc(res.data, true);
        return;
      }
      var code = codeOf(res);
      if (code === "pause_disabled") pauseOff = true;
      showError(code);
      render(); // the button goes now, not when the next status arrives
      refresh();
    });
  }

  function setupOnline() {
    notice = null;
    act("/api/portal/setup/online").then(function (res) {
      if (res.status === 200 && res.data && res.data.ok) {
        showNotice("setupOnlineOk", { time: duration(res.data.seconds) }, true);
      } else {
        showError(codeOf(res));
      }
      refresh();
    });
  }

  // ---- start ----

  function wire() {
    $("lang").addEventListener("click", function () {
      setLang(lang === "en" ? "fil" : "en", true);
    });
    $("notice-close").addEventListener("click", function () {
      notice = null;
      renderNotice();
    });
    $("open").addEventListener("click", openWindow);
    $("retry").addEventListener("click", openWindow);
    $("done").addEventListener("click", finishWindow);
    $("test-coins").addEventListener("click", function (e) {
      var pulses = e.target.getAttribute && e.target.getAttribute("data-pulses");
      if (pulses && !acting) testCoin(parseInt(pulses, 10));
    });
    $("voucher-form").addEventListener("submit", redeemVoucher);
    $("pay-packages").addEventListener("click", function (e) {
      var amount = e.target.getAttribute && e.target.getAttribute("data-amount");
      if (amount && !acting) startPayment(parseInt(amount, 10));
    });
    $("pay-close").addEventListener("click", function () {
      pay = null;
      render();
    });
    $("setup-online").addEventListener("click", setupOnline);
    $("hold").addEventListener("click", function () {
      if (!acting) holdSession();
    });
    document.addEventListener("visibilitychange", function () {
      if (!document.hidden) refresh();
    });
  }

  function start() {
    var stored = storedLang();
    if (stored) userChoseLang = true;
    lang = stored || "en";
    document.documentElement.lang = lang;
    renderTexts();
    setText("time-note", t("loading"));
    wire();
    refresh();
    setInterval(tick, 1000);
  }

  start();
})();
