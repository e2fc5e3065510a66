// The owner page: log in, set a password through the reset button, pair a coin box, read the
// coin box WiFi details, the router's health and its sales, see and serve the customers online,
// make vouchers and set the shop's prices and portal. It talks only to /local/api on the router
// that served it and inserts every text from a reply escaped. Voucher codes live only in the
// sheet made from the reply that created them, and leave with the session.
"use strict";

// Fixed by the coin box firmware in use; the offline help shows them to the owner.
const COINBOX_AP_PREFIX = "KAVRO-COIN-";
const COINBOX_SETUP_ADDRESS = "192.168.4.1";

const TEXTS = {
  en: {
    pwTitle: "Owner login",
    open: "Open",
    forgot: "Forgot password",
    firstTitle: "Set the owner password",
    newTitle: "Set a new password",
    step1: "Press and hold the router's reset button for 3 to 8 seconds, then let go.",
    step1b: "A quick tap restarts the router; 9 seconds or more erases everything.",
    step2: "Then enter the new password here within 10 minutes.",
    waiting: "Waiting for the reset button…",
    open1: "Reset button pressed: {n} min left to save.",
    newPh: "New password (8+ characters)",
    savePw: "Save password",
    back: "Back",
    kept: "Sales, sessions, the cloud link and the coin box are kept.",
    coinBox: "Coin box",
    pair: "Pair a coin box (open for 2 minutes)",
    pairHint: "Tap, then power on the new coin box.",
    coinWifi: "Coin box WiFi",
    showPw: "Show password",
    offlineHow:
      "To set up a new coin box without internet: join its own setup WiFi (named " +
      COINBOX_AP_PREFIX + "xxxx, the last four characters are its own) with the setup password " +
      "on its label, open " + COINBOX_SETUP_ADDRESS + " in the browser, enter the WiFi details " +
      "above, then tap Pair.",
    status: "Status",
    changePw: "Change password",
    change: "Change",
    logout: "Log out",
    paired: "Paired",
    connected: "Connected",
    unpaired: "Not paired yet",
    none: "none",
    pairing: "Pairing is open",
    wifiName: "Network name (hidden)",
    password: "Password",
    routerIp: "Router IP",
    noWifi: "This router has no coin box WiFi set up.",
    st: "Status",
    net: "Internet",
    paused: " (customer time paused)",
    coin: "Coin box",
    sessions: "Active customers",
    cloud: "Cloud",
    pending: "Waiting to sync",
    dropped: "Events never sent (storage full)",
    config: "Configuration",
    version: "Software",
    saved: "Password saved.",
    changed: "Password changed.",
    sales: "Sales",
    today: "Today",
    yesterday: "Yesterday",
    last7: "7 days",
    last30: "30 days",
    coins: "Coins",
    coinSales: "Coin sales",
    vouchers: "Vouchers",
    payments: "Online payments",
    total: "Total",
    adjustments: "Time given free",
    timeSold: "Time sold",
    customers: "Sessions started",
    phones: "Phones (each counted once)",
    lastCoin: "Last coin: {t}",
    noCoin: "No coin yet.",
    customersTitle: "Customers online",
    noCustomers: "No one is online.",
    left: "{t} left",
    pausedTag: "paused",
    minutes: "Minutes",
    addTime: "Add time",
    end: "End",
    endAsk: "End the time of {mac} now? The phone is cut off at once.",
    ended: "Session ended.",
    timeAdded: "{t} added.",
    vouchersTitle: "Vouchers",
    vCount: "How many",
    vPrice: "Price (₱)",
    vTime: "Time each",
    vDays: "Days valid (0: no expiry)",
    uMin: "min",
    uHr: "hr",
    uDay: "day",
    vMake: "Make vouchers",
    vBatches: "Batches",
    vNoBatches: "No vouchers made here yet.",
    vUnused: "{u} of {n} unused",
    vUntil: "use by {d}",
    vNoExpiry: "no expiry",
    revoke: "Revoke unused",
    revokeAsk: "Revoke every unused code of this batch? They stop working at once.",
    revoked: "{n} unused codes revoked.",
    sheetTitle: "Voucher sheet",
    sheetNote: "The codes are shown only now: print them before leaving this page.",
    portalAddr: "Portal address on the sheet",
    paper: "Paper",
    paperA4: "A4 sheet",
    paper58: "58 mm receipt",
    print: "Print",
    sheetClose: "Close the sheet",
    tCode: "Code",
    tHow: "Join the WiFi, open {a} and enter the code.",
    shopTitle: "Prices and portal",
    cloudManaged: "This router is managed by its cloud: change these settings there.",
    ratesTitle: "Prices",
    rPrice: "₱",
    rMinutes: "Minutes",
    rLabel: "Label",
    rateAdd: "Add a price",
    removeRate: "Remove",
    speedTitle: "Speed per customer (kbps, empty: no limit)",
    down: "Download",
    up: "Upload",
    slotTitle: "Coin slot",
    window: "Window (seconds)",
    idle: "After last coin (s)",
    pulse: "One pulse (₱)",
    counts: "Valid pulse counts",
    outage: "When the internet is down",
    outagePause: "Pause customers' time",
    outageContinue: "Keep time running",
    customerPause: "Customers may pause their own time",
    portalTitle: "Portal",
    bizName: "Shop name",
    contact: "Contact for help",
    terms: "Terms",
    portalLang: "Language",
    colour: "Colour",
    previewTitle: "Preview",
    configSave: "Save prices and portal",
    configSaved: "Saved. Customers see the new prices now.",
    e_managed_by_cloud: "This router is managed by its cloud: change these settings there.",
    e_validation_failed: "Check the values: 1 to 200 codes, 1 minute to 30 days each, ₱0 to ₱10,000, 0 to 365 days.",
    e_no_session: "That customer is no longer online.",
    e_pulse_counts: "Valid pulse counts are whole numbers from 1 to 1000, separated by commas.",
    "e_invalid coin settings": "The window is 10 to 300 seconds, the time after the last coin 5 to 120, and a pulse is worth more than ₱0.",
    "e_invalid rate": "Each price is ₱0.01 to ₱10,000 and buys at least one second.",
    "e_duplicate rate amount": "Two prices have the same amount.",
    "e_pricing needs 1..30 rates": "Keep 1 to 30 prices.",
    "e_invalid MAC": "That is not a phone's address.",
    e_invalid_password: "Wrong password.",
    e_rate_limited: "Too many tries. Wait 15 minutes.",
    e_password_too_short: "The password needs at least 8 characters.",
    e_press_reset_button: "Hold the router's reset button for 3 to 8 seconds first.",
  },
  fil: {
    pwTitle: "Login ng may-ari",
    open: "Buksan",
    forgot: "Nakalimutan ang password",
    firstTitle: "Itakda ang password ng may-ari",
    newTitle: "Magtakda ng bagong password",
    step1: "Pindutin nang matagal ang reset button ng router nang 3 hanggang 8 segundo, saka bitawan.",
    step1b: "Nagre-restart ang router sa mabilis na pindot; binubura ang lahat kapag 9 segundo o higit pa.",
    step2: "Pagkatapos, ilagay dito ang bagong password sa loob ng 10 minuto.",
    waiting: "Hinihintay ang reset button…",
    open1: "Napindot na ang reset button: {n} min pa para mag-save.",
    newPh: "Bagong password (8+ character)",
    savePw: "I-save ang password",
    back: "Bumalik",
    kept: "Mananatili ang benta, mga session, ang koneksyon sa cloud at ang coin box.",
    coinBox: "Coin box",
    pair: "Mag-pair ng coin box (bukas nang 2 minuto)",
    pairHint: "I-tap, saka buksan ang bagong coin box.",
    coinWifi: "WiFi ng coin box",
    showPw: "Ipakita ang password",
    offlineHow:
      "Para mag-setup ng bagong coin box nang walang internet: kumonekta sa sarili nitong setup " +
      "WiFi (" + COINBOX_AP_PREFIX + "xxxx, sarili nito ang huling apat na character) gamit ang " +
      "setup password sa label nito, buksan ang " + COINBOX_SETUP_ADDRESS + " sa browser, " +
      "ilagay ang mga detalye ng WiFi sa itaas, saka i-tap ang Pair.",
    status: "Kalagayan",
    changePw: "Palitan ang password",
    change: "Palitan",
    logout: "Mag-log out",
    paired: "Naka-pair",
    connected: "Nakakonekta",
    unpaired: "Hindi pa naka-pair",
    none: "wala",
    pairing: "Bukas ang pag-pair",
    wifiName: "Pangalan ng network (nakatago)",
    password: "Password",
    routerIp: "IP ng router",
    noWifi: "Walang WiFi ng coin box ang router na ito.",
    st: "Kalagayan",
    net: "Internet",
    paused: " (nakahinto ang oras ng customer)",
    coin: "Coin box",
    sessions: "Aktibong customer",
    cloud: "Cloud",
    pending: "Naghihintay i-sync",
    dropped: "Event na hindi naipadala (puno ang storage)",
    config: "Configuration",
    version: "Software",
    saved: "Na-save ang password.",
    changed: "Napalitan ang password.",
    sales: "Benta",
    today: "Ngayon",
    yesterday: "Kahapon",
    last7: "7 araw",
    last30: "30 araw",
    coins: "Barya",
    coinSales: "Benta sa barya",
    vouchers: "Voucher",
    payments: "Online na bayad",
    total: "Kabuuan",
    adjustments: "Libreng oras",
    timeSold: "Oras na nabenta",
    customers: "Mga session na nagsimula",
    phones: "Mga phone (isang bilang bawat isa)",
    lastCoin: "Huling barya: {t}",
    noCoin: "Wala pang barya.",
    customersTitle: "Mga customer na online",
    noCustomers: "Walang online.",
    left: "{t} pa",
    pausedTag: "naka-pause",
    minutes: "Minuto",
    addTime: "Dagdag oras",
    end: "Tapusin",
    endAsk: "Tapusin na ang oras ng {mac}? Mapuputol agad ang phone.",
    ended: "Natapos ang session.",
    timeAdded: "Nadagdagan ng {t}.",
    vouchersTitle: "Mga voucher",
    vCount: "Ilan",
    vPrice: "Presyo (₱)",
    vTime: "Oras bawat isa",
    vDays: "Ilang araw (0: walang expiry)",
    uMin: "min",
    uHr: "oras",
    uDay: "araw",
    vMake: "Gumawa ng voucher",
    vBatches: "Mga batch",
    vNoBatches: "Wala pang voucher na ginawa rito.",
    vUnused: "{u} sa {n} ang hindi pa gamit",
    vUntil: "gamitin bago {d}",
    vNoExpiry: "walang expiry",
    revoke: "Bawiin ang hindi pa gamit",
    revokeAsk: "Bawiin ang lahat ng hindi pa nagamit na code ng batch na ito? Hihinto agad ang mga ito.",
    revoked: "{n} code na hindi pa gamit ang binawi.",
    sheetTitle: "Papel ng voucher",
    sheetNote: "Ngayon lang ipapakita ang mga code: i-print bago umalis sa page na ito.",
    portalAddr: "Address ng portal sa papel",
    paper: "Papel",
    paperA4: "A4 na papel",
    paper58: "58 mm na resibo",
    print: "I-print",
    sheetClose: "Isara ang papel",
    tCode: "Code",
    tHow: "Kumonekta sa WiFi, buksan ang {a} at ilagay ang code.",
    shopTitle: "Presyo at portal",
    cloudManaged: "Cloud ang namamahala sa router na ito: doon palitan ang mga setting na ito.",
    ratesTitle: "Presyo",
    rPrice: "₱",
    rMinutes: "Minuto",
    rLabel: "Label",
    rateAdd: "Magdagdag ng presyo",
    removeRate: "Alisin",
    speedTitle: "Bilis bawat customer (kbps, blangko: walang limit)",
    down: "Download",
    up: "Upload",
    slotTitle: "Hulugan ng barya",
    window: "Bukas nang (segundo)",
    idle: "Pagkahulog (segundo)",
    pulse: "Isang pulse (₱)",
    counts: "Tamang bilang ng pulse",
    outage: "Kapag walang internet",
    outagePause: "I-pause ang oras ng customer",
    outageContinue: "Tuloy ang oras",
    customerPause: "Pwedeng i-pause ng customer ang sariling oras",
    portalTitle: "Portal",
    bizName: "Pangalan ng tindahan",
    contact: "Contact para sa tulong",
    terms: "Mga patakaran",
    portalLang: "Wika",
    colour: "Kulay",
    previewTitle: "Silip",
    configSave: "I-save ang presyo at portal",
    configSaved: "Na-save. Bagong presyo na ang nakikita ng customer.",
    e_managed_by_cloud: "Cloud ang namamahala sa router na ito: doon palitan ang mga setting na ito.",
    e_validation_failed: "Tingnan ang mga halaga: 1 hanggang 200 code, 1 minuto hanggang 30 araw bawat isa, ₱0 hanggang ₱10,000, 0 hanggang 365 araw.",
    e_no_session: "Wala nang online na ganyang customer.",
    e_pulse_counts: "Buong numero mula 1 hanggang 1000 ang bilang ng pulse, hiwalay sa kuwit.",
    "e_invalid coin settings": "10 hanggang 300 segundo ang bukas, 5 hanggang 120 pagkahulog, at higit sa ₱0 ang isang pulse.",
    "e_invalid rate": "₱0.01 hanggang ₱10,000 ang bawat presyo at hindi bababa sa isang segundo ang bili nito.",
    "e_duplicate rate amount": "Magkapareho ang halaga ng dalawang presyo.",
    "e_pricing needs 1..30 rates": "Panatilihin ang 1 hanggang 30 presyo.",
    "e_invalid MAC": "Hindi iyan address ng phone.",
    e_invalid_password: "Mali ang password.",
    e_rate_limited: "Sobrang daming subok. Maghintay ng 15 minuto.",
    e_password_too_short: "Kailangan ng hindi bababa sa 8 character ang password.",
    e_press_reset_button: "Pindutin muna nang 3 hanggang 8 segundo ang reset button ng router.",
  },
};

// The few customer page texts the portal preview shows, in the portal's own language.
const PREVIEW = {
  en: {time: "Your internet time", insert: "Insert coins", prices: "Prices",
       help: "Need help? {c}", terms: "Terms"},
  fil: {time: "Oras ng internet mo", insert: "Maghulog ng barya", prices: "Presyo",
        help: "Kailangan ng tulong? {c}", terms: "Mga patakaran"},
};
const COLOUR = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i;
const DEFAULT_ACCENT = "#2a8bdf";

const $ = (id) => document.getElementById(id);

function load(key) {
  try { return window.localStorage.getItem(key); } catch (e) { return null; }
}
function store(key, value) {
  try { window.localStorage.setItem(key, value); } catch (e) { /* the page works unremembered */ }
}
// The session token, where the browser refuses session storage (which otherwise holds it, so
// that it lasts across reloads).
let heldToken = "";
function token() {
  try {
    const stored = window.sessionStorage.getItem("jt");
    if (stored !== null) return stored;
  } catch (e) { /* refused: the held one */ }
  return heldToken;
}
function setToken(t) {
  heldToken = t;
  try { window.sessionStorage.setItem("jt", t); } catch (e) { /* held in memory only */ }
}
function dropToken() {
  heldToken = "";
  try { window.sessionStorage.removeItem("jt"); } catch (e) { /* nothing stored */ }
}

let lang = load("kavro.lang") === "fil" ? "fil" : "en";
let theme = ["light", "dark"].includes(load("kavro.theme")) ? load("kavro.theme") : "auto";
let wifi = null;        // the coin box WiFi object, fetched once per log-in
let wifiFetched = false;
let resetTimer = 0;
let resetLeft = 0;      // seconds of reset window the router last reported
let appTimer = 0;
// Counts ended sessions: an answer that arrives after its session ended must not bring the app
// view back, nor end the session that followed.
let sessionCount = 0;
let shop = null;        // {config, managedBy} as the router last gave it; the form edits a copy
let customers = [];     // the active sessions of the last load
let customersAt = 0;    // when they were read, for the countdown between loads
let customerTimer = 0;
let sheet = null;       // the batch just made: its codes exist nowhere else

function t(key, vars) {
  let s = (TEXTS[lang] && TEXTS[lang][key]) || TEXTS.en[key] || key;
  if (vars) s = s.replace(/\{(\w+)\}/g, (m, k) => (k in vars ? String(vars[k]) : m));
  return s;
}

function esc(v) {
  return String(v).replace(/[&<>"]/g, (c) => ({"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;"}[c]));
}

function paint() {
  document.documentElement.lang = lang === "fil" ? "fil" : "en";
  for (const el of document.querySelectorAll("[data-t]")) el.textContent = t(el.dataset.t);
  $("reset-pw").placeholder = t("newPh");
  $("change-pw").placeholder = t("newPh");
  for (const b of document.querySelectorAll("#rate-rows .x")) b.setAttribute("aria-label", t("removeRate"));
  for (const [id, key] of [["r-amount", "rPrice"], ["r-minutes", "rMinutes"], ["r-label", "rLabel"]]) {
    for (const el of document.querySelectorAll("#rate-rows ." + id)) el.setAttribute("aria-label", t(key));
  }
  for (const b of document.querySelectorAll("[data-lang]")) {
    b.setAttribute("aria-pressed", String(b.dataset.lang === lang));
  }
  for (const b of document.querySelectorAll("[data-theme-choice]")) {
    b.setAttribute("aria-pressed", String(b.dataset.themeChoice === theme));
  }
  if (theme === "auto") document.documentElement.removeAttribute("data-theme");
  else document.documentElement.setAttribute("data-theme", theme);
}

async function api(method, path, body, bearer) {
  const init = {
    method,
    headers: {
      "authorization": "Bearer " + (bearer === undefined ? token() : bearer),
      "content-type": "application/json",
    },
  };
  if (body !== undefined) init.body = JSON.stringify(body);
  const res = await fetch("/local/api" + path, init);
  let data = null;
  try { data = await res.json(); } catch (e) { data = null; }
  if (!res.ok) {
    const code = data && data.error && data.error.code;
    throw new Error(code || String(res.status));
  }
  return data;
}

function alertError(err) {
  const code = err && err.message ? err.message : String(err);
  window.alert(("e_" + code) in TEXTS.en ? t("e_" + code) : "Error: " + code);
}

function show(which) {
  $("login").hidden = which !== "login";
  $("reset").hidden = which !== "reset";
  $("app").hidden = which !== "app";
  if (which !== "reset" && resetTimer) { clearInterval(resetTimer); resetTimer = 0; }
  if (which !== "app" && appTimer) { clearInterval(appTimer); appTimer = 0; }
  if (which !== "app" && customerTimer) { clearInterval(customerTimer); customerTimer = 0; }
}

function line(label, value, cls) {
  const shown = value === undefined || value === null || value === "" ? "-" : value;
  return "<dt>" + esc(label) + "</dt><dd" + (cls ? ' class="' + cls + '"' : "") + ">" +
    esc(shown) + "</dd>";
}

function paintHealth(h) {
  const net = h.network || {};
  const sync = h.sync || {};
  const verdict = net.verdict;
  let netText = verdict;
  if (verdict !== undefined && net.timePaused === true) netText = verdict + t("paused");
  const netCls = verdict === "ok" ? "good" : verdict === "not_monitored" ? "" : "bad";
  const online = h.coinReader ? h.coinReader.online : undefined;
  let cloud = sync.mode;
  if (cloud !== undefined && sync.cloudReachable === false) cloud += " (offline)";
  const config = h.config && h.config.version !== undefined ? "v" + h.config.version : undefined;
  // Shown only once the ledger had to drop events: the sales they were about stay in the totals,
  // but the cloud will never receive their detail.
  const dropped = h.ledger ? Number(h.ledger.droppedEvents) || 0 : 0;
  $("health").innerHTML =
    line(t("st"), h.status, h.status === "ok" ? "good" : "bad") +
    line(t("net"), netText, netCls) +
    line(t("coin"), online === undefined ? undefined : online ? "online" : "offline",
         online ? "good" : "bad") +
    line(t("sessions"), h.sessions ? h.sessions.active : undefined) +
    line(t("cloud"), cloud) +
    line(t("pending"), sync.queueDepth) +
    (dropped > 0 ? line(t("dropped"), dropped, "bad") : "") +
    line(t("config"), config) +
    line(t("version"), h.softwareVersion);
}

function paintCoinbox(c) {
  const joined = (list, empty) => (Array.isArray(list) && list.length ? list.join(", ") : empty);
  let html = line(t("paired"), joined(c.bound, t("none"))) +
    line(t("connected"), c.active || "-", c.active ? "good" : "bad") +
    line(t("unpaired"), joined(c.unpaired, "-"));
  if (c.pairingOpen === true) html += '<dt></dt><dd class="good">' + esc(t("pairing")) + "</dd>";
  $("coinbox").innerHTML = html;
}

function paintWifi() {
  const shown = !!wifi;
  $("no-wifi").hidden = shown;
  $("show-pw-row").hidden = !shown;
  if (!shown) { $("wifi").innerHTML = ""; return; }
  const psk = $("show-pw").checked ? wifi.psk : "••••••••";
  $("wifi").innerHTML = line(t("wifiName"), wifi.ssid) + line(t("password"), psk) +
    line(t("routerIp"), wifi.routerIp);
}

function pesos(centavos) {
  const c = Number(centavos) || 0;
  return "₱" + (c / 100).toFixed(2);
}

function duration(seconds) {
  const s = Math.max(0, Number(seconds) || 0);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h ? h + "h " + m + "m" : m + "m";
}

function paintSales(s) {
  const periods = ["today", "yesterday", "last7", "last30"].filter((k) => s && s[k]);
  const rows = [
    ["coins", (p) => String(p.coins || 0)],
    ["coinSales", (p) => pesos(p.coinCentavos)],
    ["vouchers", (p) => pesos(p.voucherCentavos)],
    ["payments", (p) => pesos(p.paymentCentavos)],
    ["total", (p) => pesos(p.totalCentavos)],
    ["timeSold", (p) => duration(p.secondsSold)],
    ["adjustments", (p) => duration(p.adjustmentSeconds)],
    ["customers", (p) => String(p.customers || 0)],
    ["phones", (p) => String(p.phones || 0)],
  ];
  let html = "<table><tr><th></th>" +
    periods.map((k) => "<th>" + esc(t(k)) + "</th>").join("") + "</tr>";
  for (const [key, fmt] of rows) {
    html += "<tr><td>" + esc(t(key)) + "</td>" +
      periods.map((k) => "<td>" + esc(fmt(s[k])) + "</td>").join("") + "</tr>";
  }
  $("sales").innerHTML = html + "</table>";
  $("last-coin").textContent =
    s && s.lastCoinAt ? t("lastCoin", {t: new Date(s.lastCoinAt).toLocaleString()}) : t("noCoin");
}

function num(id) {
  const v = parseFloat($(id).value);
  return Number.isFinite(v) ? v : 0;
}
const whole = (v) => Math.round(Number(v) || 0);
const rid = () => Array.from(crypto.getRandomValues(new Uint8Array(12)),
                             (b) => b.toString(16).padStart(2, "0")).join("");

function clockText(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600);
  const mm = String(Math.floor((s % 3600) / 60)).padStart(2, "0");
  const ss = String(s % 60).padStart(2, "0");
  return h + ":" + mm + ":" + ss;
}

function dayText(iso) {
  const d = new Date(iso);
  return isNaN(d) ? String(iso) : d.toLocaleDateString(lang === "fil" ? "fil-PH" : "en-PH");
}

// ---- customers online ----

// Seconds left of `c` now: a running session counts down between loads, a paused one stands.
function leftOf(c) {
  const run = c.pausedByCustomer ? 0 : Math.floor((Date.now() - customersAt) / 1000);
  return Math.max(0, (Number(c.remainingSeconds) || 0) - run);
}

// Rows are kept by MAC and updated in place, so a load never takes away minutes being typed.
function paintCustomers(list) {
  customers = Array.isArray(list) ? list : [];
  customersAt = Date.now();
  const ul = $("customers");
  const rows = new Map([...ul.children].map((li) => [li.dataset.mac, li]));
  for (const c of customers) {
    let li = rows.get(c.clientMac);
    rows.delete(c.clientMac);
    if (!li) {
      li = document.createElement("li");
      li.className = "item";
      li.dataset.mac = c.clientMac;
      li.innerHTML = '<div class="head"><b class="mac"></b><span class="tag" hidden></span>' +
        '<span class="big left"></span></div><div class="acts">' +
        '<input class="add-min" type="number" min="1" max="10080" value="30" inputmode="numeric">' +
        '<button class="btn add" type="button"></button>' +
        '<button class="btn second end" type="button"></button></div>';
    }
    ul.appendChild(li);
    li.querySelector(".mac").textContent = c.clientMac;
    li.querySelector(".tag").textContent = t("pausedTag");
    li.querySelector(".tag").hidden = !c.pausedByCustomer;
    li.querySelector(".add-min").setAttribute("aria-label", t("minutes"));
    li.querySelector(".add").textContent = t("addTime");
    li.querySelector(".end").textContent = t("end");
  }
  for (const li of rows.values()) li.remove();
  $("no-customers").hidden = customers.length > 0;
  tickCustomers();
  if (!customerTimer && customers.length) customerTimer = setInterval(tickCustomers, 1000);
}

function tickCustomers() {
  for (const c of customers) {
    const li = $("customers").querySelector(`li[data-mac="${CSS.escape(c.clientMac)}"]`);
    if (li) li.querySelector(".left").textContent = t("left", {t: clockText(leftOf(c))});
  }
}

async function addTime(li) {
  const minutes = whole(li.querySelector(".add-min").value);
  const seconds = minutes * 60;
  const reply = await api("POST", "/adjustments", {
    clientMac: li.dataset.mac, seconds, reason: "added by the owner", idempotencyKey: rid(),
  });
  window.alert(t("timeAdded", {t: duration(seconds)}));
  return reply;
}

async function endCustomer(li) {
  if (!window.confirm(t("endAsk", {mac: li.dataset.mac}))) return;
  await api("POST", "/sessions/end", {clientMac: li.dataset.mac, reason: "ended_by_owner"});
  window.alert(t("ended"));
}

// ---- vouchers ----

function paintBatches(reply) {
  const batches = reply && Array.isArray(reply.batches) ? reply.batches : [];
  $("no-batches").hidden = batches.length > 0;
  $("batches").innerHTML = batches.map((b) => {
    const expiry = b.expiresAt ? t("vUntil", {d: dayText(b.expiresAt)}) : t("vNoExpiry");
    return '<li class="item" data-batch="' + esc(b.batchId) + '"><div class="head"><b>' +
      esc(dayText(b.createdAt)) + "</b><span>" + esc(t("vUnused", {u: b.unused, n: b.count})) +
      '</span></div><p class="note">' + esc(duration(b.seconds) + " · " +
      pesos(b.priceCentavos) + " · " + expiry) + "</p>" +
      '<button class="btn second revoke" type="button"' + (b.unused > 0 ? "" : " disabled") + ">" +
      esc(t("revoke")) + "</button></li>";
  }).join("");
}

function portalAddress() {
  return $("portal-addr").value.trim() || location.protocol + "//" + location.hostname + "/";
}

function paintSheet() {
  $("sheet-card").hidden = !sheet;
  if (!sheet) { $("sheet").innerHTML = ""; return; }
  const paper = $("paper").value === "r58" ? "r58" : "a4";
  $("sheet").className = "sheet " + paper;
  $("page-size").textContent = paper === "r58"
    ? "@page { size: 58mm 90mm; margin: 3mm; }"
    : "@page { size: A4; margin: 10mm; }";
  const biz = shop && shop.config ? shop.config.settings.portal.businessName : "";
  const expiry = sheet.expiresAt ? t("vUntil", {d: dayText(sheet.expiresAt)}) : t("vNoExpiry");
  const facts = duration(sheet.seconds) + " · " + pesos(sheet.priceCentavos) + " · " + expiry;
  const how = t("tHow", {a: portalAddress()});
  $("sheet").innerHTML = sheet.codes.map((code) =>
    '<div class="ticket">' + (biz ? '<p class="biz">' + esc(biz) + "</p>" : "") +
    "<p>" + esc(t("tCode")) + '</p><p class="code">' + esc(code) + "</p><p>" + esc(facts) +
    "</p><p>" + esc(how) + "</p></div>").join("");
}

async function makeVouchers() {
  const seconds = Math.round(num("v-time") * Number($("v-unit").value));
  const priceCentavos = Math.round(num("v-price") * 100);
  const reply = await api("POST", "/vouchers", {
    count: whole($("v-count").value), seconds, priceCentavos, validDays: whole($("v-days").value),
  });
  sheet = {codes: reply.codes || [], seconds, priceCentavos, expiresAt: reply.expiresAt || ""};
  paintSheet();
  $("sheet-card").scrollIntoView();
}

async function revokeBatch(li) {
  if (!window.confirm(t("revokeAsk"))) return;
  const reply = await api("DELETE", "/vouchers/" + encodeURIComponent(li.dataset.batch));
  window.alert(t("revoked", {n: reply.revoked}));
}

// ---- prices and portal ----

function rateRow(r) {
  const row = document.createElement("div");
  row.className = "rate";
  row.innerHTML = '<input class="r-amount" type="number" min="0.01" step="0.01" inputmode="decimal">' +
    '<input class="r-minutes" type="number" min="1" step="any" inputmode="decimal">' +
    '<input class="r-label" type="text" maxlength="40">' +
    '<button class="x" type="button">×</button>';
  row.querySelector(".r-amount").value = r ? (Number(r.amountCentavos) || 0) / 100 : "";
  row.querySelector(".r-minutes").value = r ? Math.round((Number(r.seconds) || 0) / 6) / 10 : "";
  row.querySelector(".r-label").value = r && r.label ? r.label : "";
  $("rate-rows").appendChild(row);
  return row;
}

function formRates() {
  return [...$("rate-rows").children].map((row) => {
    const rate = {
      amountCentavos: Math.round((parseFloat(row.querySelector(".r-amount").value) || 0) * 100),
      seconds: Math.round((parseFloat(row.querySelector(".r-minutes").value) || 0) * 60),
    };
    const label = row.querySelector(".r-label").value.trim();
    if (label) rate.label = label;
    return rate;
  });
}

// The colour as an <input type=color> takes it: six lower-case digits.
function colourValue(c) {
  if (!COLOUR.test(c || "")) return DEFAULT_ACCENT;
  let h = c.slice(1).toLowerCase();
  if (h.length === 3) h = h[0] + h[0] + h[1] + h[1] + h[2] + h[2];
  return "#" + h;
}

function fillConfig(reply) {
  shop = reply;
  const cfg = reply.config;
  const st = cfg.settings || {};
  const portal = st.portal || {};
  const bw = cfg.pricing && cfg.pricing.bandwidth;
  $("rate-rows").innerHTML = "";
  for (const r of (cfg.pricing && cfg.pricing.rates) || []) rateRow(r);
  $("c-down").value = bw ? bw.downKbps : "";
  $("c-up").value = bw ? bw.upKbps : "";
  $("c-window").value = st.coinWindowSeconds || "";
  $("c-idle").value = st.coinIdleSeconds || "";
  $("c-pulse").value = st.centavosPerPulse ? st.centavosPerPulse / 100 : "";
  $("c-counts").value = (st.validPulseCounts || []).join(", ");
  $("c-outage").value = st.outagePolicy === "continue" ? "continue" : "";
  $("c-pause").checked = st.customerPause !== "off";
  $("c-name").value = portal.businessName || "";
  $("c-contact").value = portal.supportContact || "";
  $("c-terms").value = portal.termsText || "";
  $("c-lang").value = String(portal.defaultLanguage || "").startsWith("fil") ? "fil" : "en";
  $("c-colour").value = colourValue(portal.accentColor);
  const cloud = reply.managedBy === "cloud";
  $("cloud-managed").hidden = !cloud;
  $("config-form").disabled = cloud;
  $("config-card").hidden = false;
  paint();
  paintPreview();
}

// The configuration the form describes; what it does not show is kept as the router gave it.
function formConfig() {
  const cfg = shop.config;
  const st = cfg.settings || {};
  const counts = $("c-counts").value.split(/[\s,]+/).filter(Boolean).map(Number);
  if (counts.some((n) => !Number.isInteger(n) || n < 1 || n > 1000)) {
    throw new Error("pulse_counts");
  }
  const pricing = {...cfg.pricing, rates: formRates()};
  delete pricing.bandwidth;
  if ($("c-down").value !== "" || $("c-up").value !== "") {
    pricing.bandwidth = {downKbps: whole(num("c-down")), upKbps: whole(num("c-up"))};
  }
  const colour = $("c-colour").value;
  const oldColour = (st.portal && st.portal.accentColor) || "";
  const settings = {
    ...st,
    coinWindowSeconds: whole(num("c-window")),
    coinIdleSeconds: whole(num("c-idle")),
    outagePolicy: $("c-outage").value,
    customerPause: $("c-pause").checked ? (st.customerPause === "off" ? "" : st.customerPause || "") : "off",
    centavosPerPulse: Math.round(num("c-pulse") * 100),
    validPulseCounts: counts,
    portal: {
      ...(st.portal || {}),
      businessName: $("c-name").value.trim(),
      supportContact: $("c-contact").value.trim(),
      termsText: $("c-terms").value.trim(),
      defaultLanguage: $("c-lang").value,
      accentColor: colourValue(oldColour) === colour ? oldColour : colour,
    },
  };
  return {pricing, settings};
}

// The customer page's look with the form's values, in the portal's own language.
function paintPreview() {
  if (!shop) return;
  const words = PREVIEW[$("c-lang").value] || PREVIEW.en;
  const colour = $("c-colour").value || DEFAULT_ACCENT;
  const h = colour.slice(1);
  const light = 0.299 * parseInt(h.slice(0, 2), 16) + 0.587 * parseInt(h.slice(2, 4), 16) +
    0.114 * parseInt(h.slice(4, 6), 16) > 170;
  const onAccent = light ? "#111" : "#fff";
  const rates = formRates().filter((r) => r.amountCentavos > 0 && r.seconds > 0)
    .sort((a, b) => a.amountCentavos - b.amountCentavos)
    .map((r) => "<li>" + esc(r.label || pesos(r.amountCentavos) + " = " + duration(r.seconds)) + "</li>");
  const name = $("c-name").value.trim() || "WiFi";
  const contact = $("c-contact").value.trim();
  const terms = $("c-terms").value.trim();
  const pv = $("preview");
  pv.innerHTML = '<div class="pv-top"></div><div class="pv-body"><p>' + esc(words.time) +
    '</p><p class="pv-clock">0:00:00</p><div class="pv-btn">' + esc(words.insert) +
    "</div><p><b>" + esc(words.prices) + "</b></p><ul>" + rates.join("") + "</ul>" +
    (contact ? '<p class="pv-help">' + esc(words.help.replace("{c}", contact)) + "</p>" : "") +
    (terms ? '<p class="pv-terms"><b>' + esc(words.terms) + "</b>\n" + esc(terms) + "</p>" : "") +
    "</div>";
  const top = pv.querySelector(".pv-top");
  top.textContent = name;
  for (const el of [top, pv.querySelector(".pv-btn")]) {
    el.style.background = colour;
    el.style.color = onAccent;
  }
}

async function saveConfig() {
  const reply = await api("PUT", "/config", formConfig());
  fillConfig({config: reply.config, managedBy: shop.managedBy});
  window.alert(t("configSaved"));
}

// Runs a button's action: its error is told, and the app view is loaded again after it either way.
function act(fn) {
  return async (...args) => {
    try { await fn(...args); } catch (e) { alertError(e); }
    refresh();
  };
}

async function loadApp() {
  const session = sessionCount;
  const current = () => session === sessionCount;
  const [health, coinbox] = await Promise.all([api("GET", "/health"), api("GET", "/coinbox")]);
  if (!current()) return;
  show("app");
  paintHealth(health || {});
  paintCoinbox(coinbox || {});
  if (!wifiFetched) {
    wifiFetched = true;
    const fetched = await api("GET", "/coinbox/wifi").catch(() => null);
    if (!current()) return;
    wifi = fetched;
  }
  paintWifi();
  // The sales card is extra: a router that cannot answer it still shows everything else.
  const sales = await api("GET", "/sales").catch(() => null);
  if (!current()) return;
  if (sales) paintSales(sales);
  $("sales-card").hidden = !sales;
  // The shop's cards are extra in the same way, each on its own.
  const [online, vouchers] = await Promise.all([
    api("GET", "/sessions").catch(() => null),
    api("GET", "/vouchers").catch(() => null),
  ]);
  if (!current()) return;
  $("customers-card").hidden = !online;
  paintCustomers(online && online.sessions);
  $("vouchers-card").hidden = !vouchers;
  paintBatches(vouchers);
  if (!shop) {
    const config = await api("GET", "/config").catch(() => null);
    if (!current()) return;
    if (config && config.config && !shop) fillConfig(config);
  }
  if (!appTimer) appTimer = setInterval(refresh, 5000);
}

// Loads the app view again; a failure (an expired or refused token) ends the session it was
// made for and starts over, which leads to the login card.
function refresh() {
  const session = sessionCount;
  loadApp().catch(() => {
    if (session === sessionCount) restart();
  });
}

function endSession() {
  dropToken();
  sessionCount++;
  wifi = null;
  wifiFetched = false;
  $("show-pw").checked = false;
  // Nothing of the shop stays on the page for whoever logs in next, the codes least of all.
  sheet = null;
  paintSheet();
  shop = null;
  $("config-card").hidden = true;
  $("rate-rows").innerHTML = "";
  paintCustomers([]);
  paintBatches(null);
}

function restart() {
  endSession();
  start();
}

function paintResetState() {
  $("reset-state").textContent =
    resetLeft > 0 ? t("open1", {n: Math.ceil(resetLeft / 60)}) : t("waiting");
}

async function pollReset() {
  try {
    const st = await api("GET", "/owner/state");
    resetLeft = Number(st.resetWindowSeconds) || 0;
  } catch (e) {
    resetLeft = 0;
  }
  paintResetState();
}

function showReset(first) {
  show("reset");
  $("reset-title").textContent = t(first ? "firstTitle" : "newTitle");
  $("reset-title").dataset.mode = first ? "firstTitle" : "newTitle";
  $("reset-back").hidden = first;
  pollReset();
  if (!resetTimer) resetTimer = setInterval(pollReset, 2000);
}

async function start() {
  paint();
  if (token()) {
    try { await loadApp(); return; } catch (e) { dropToken(); }
  }
  try {
    const st = await api("GET", "/owner/state");
    if (st.passwordSet === false) showReset(true);
    else show("login");
  } catch (e) {
    show("login");
  }
}

function enteredToken(reply) {
  if (reply && reply.token) setToken(reply.token);
}

$("login-open").addEventListener("click", async () => {
  try {
    const reply = await api("POST", "/owner/login", {password: $("login-pw").value});
    enteredToken(reply);
    $("login-pw").value = "";
    await loadApp();
  } catch (e) { alertError(e); }
});
$("login-forgot").addEventListener("click", () => showReset(false));
$("reset-back").addEventListener("click", () => show("login"));
$("reset-save").addEventListener("click", async () => {
  try {
    const reply = await api("POST", "/owner/password", {newPassword: $("reset-pw").value});
    enteredToken(reply);
    $("reset-pw").value = "";
    window.alert(t("saved"));
    await loadApp();
  } catch (e) { alertError(e); }
});
$("pair").addEventListener("click", async () => {
  try { await api("POST", "/coinbox/pair"); await loadApp(); } catch (e) { alertError(e); }
});
$("show-pw").addEventListener("change", paintWifi);
$("customers").addEventListener("click", (e) => {
  const li = e.target.closest("li[data-mac]");
  if (!li) return;
  if (e.target.closest(".add")) act(addTime)(li);
  else if (e.target.closest(".end")) act(endCustomer)(li);
});
$("v-make").addEventListener("click", act(makeVouchers));
$("batches").addEventListener("click", (e) => {
  const li = e.target.closest("li[data-batch]");
  if (li && e.target.closest(".revoke")) act(revokeBatch)(li);
});
$("portal-addr").value = load("kavro.portal") || "";
$("portal-addr").placeholder = location.protocol + "//" + location.hostname + "/";
$("portal-addr").addEventListener("input", () => {
  store("kavro.portal", $("portal-addr").value.trim());
  paintSheet();
});
$("paper").addEventListener("change", paintSheet);
$("print").addEventListener("click", () => window.print());
$("sheet-close").addEventListener("click", () => { sheet = null; paintSheet(); });
$("rate-add").addEventListener("click", () => { rateRow(null).querySelector("input").focus(); paint(); });
$("rate-rows").addEventListener("click", (e) => {
  if (e.target.closest(".x")) { e.target.closest(".rate").remove(); paintPreview(); }
});
$("config-form").addEventListener("input", paintPreview);
$("config-form").addEventListener("change", paintPreview);
$("config-save").addEventListener("click", act(saveConfig));
$("change").addEventListener("click", async () => {
  try {
    const reply = await api("POST", "/owner/password", {newPassword: $("change-pw").value});
    enteredToken(reply);
    $("change-pw").value = "";
    window.alert(t("changed"));
  } catch (e) { alertError(e); }
});
$("logout").addEventListener("click", () => {
  const ended = token();
  endSession();
  show("login");
  // The router ends it too, so a copy of the token left anywhere is worth nothing.
  if (ended) api("POST", "/owner/logout", undefined, ended).catch(() => {});
});
for (const b of document.querySelectorAll("[data-lang]")) {
  b.addEventListener("click", () => {
    lang = b.dataset.lang;
    store("kavro.lang", lang);
    paint();
    const mode = $("reset-title").dataset.mode;
    if (mode) $("reset-title").textContent = t(mode);
    if (!$("reset").hidden) paintResetState();
    paintSheet();
    if (!$("app").hidden) refresh();
  });
}
for (const b of document.querySelectorAll("[data-theme-choice]")) {
  b.addEventListener("click", () => {
    theme = b.dataset.themeChoice;
    store("kavro.theme", theme);
    paint();
  });
}

start();
