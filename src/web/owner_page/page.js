// The owner page: log in, set a password through the reset button, pair a coin box, read the
// coin box WiFi details, the router's health and its sales. It talks only to /local/api on the
// router that served it and inserts every text from a reply escaped.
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
    step1b: "A shorter press does nothing; more than 10 seconds erases everything.",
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
    step1b: "Walang mangyayari sa mas maikling pindot; binubura ang lahat kapag lampas 10 segundo.",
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
    e_invalid_password: "Mali ang password.",
    e_rate_limited: "Sobrang daming subok. Maghintay ng 15 minuto.",
    e_password_too_short: "Kailangan ng hindi bababa sa 8 character ang password.",
    e_press_reset_button: "Pindutin muna nang 3 hanggang 8 segundo ang reset button ng router.",
  },
};

const $ = (id) => document.getElementById(id);

function load(key) {
  try { return window.localStorage.getItem(key); } catch (e) { return null; }
}
function store(key, value) {
  try { window.localStorage.setItem(key, value); } catch (e) { /* the page works unremembered */ }
}
function token() {
  try { return window.sessionStorage.getItem("jt") || ""; } catch (e) { return ""; }
}
function setToken(t) {
  try { window.sessionStorage.setItem("jt", t); } catch (e) { /* this tab only */ }
}
function dropToken() {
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
  for (const b of document.querySelectorAll("[data-lang]")) {
    b.setAttribute("aria-pressed", String(b.dataset.lang === lang));
  }
  for (const b of document.querySelectorAll("[data-theme-choice]")) {
    b.setAttribute("aria-pressed", String(b.dataset.themeChoice === theme));
  }
  if (theme === "auto") document.documentElement.removeAttribute("data-theme");
  else document.documentElement.setAttribute("data-theme", theme);
}

async function api(method, path, body) {
  const init = {
    method,
    headers: {"authorization": "Bearer " + token(), "content-type": "application/json"},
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
  $("health").innerHTML =
    line(t("st"), h.status, h.status === "ok" ? "good" : "bad") +
    line(t("net"), netText, netCls) +
    line(t("coin"), online === undefined ? undefined : online ? "online" : "offline",
         online ? "good" : "bad") +
    line(t("sessions"), h.sessions ? h.sessions.active : undefined) +
    line(t("cloud"), cloud) +
    line(t("pending"), sync.queueDepth) +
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
$("change").addEventListener("click", async () => {
  try {
    const reply = await api("POST", "/owner/password", {newPassword: $("change-pw").value});
    enteredToken(reply);
    $("change-pw").value = "";
    window.alert(t("changed"));
  } catch (e) { alertError(e); }
});
$("logout").addEventListener("click", () => {
  endSession();
  show("login");
});
for (const b of document.querySelectorAll("[data-lang]")) {
  b.addEventListener("click", () => {
    lang = b.dataset.lang;
    store("kavro.lang", lang);
    paint();
    const mode = $("reset-title").dataset.mode;
    if (mode) $("reset-title").textContent = t(mode);
    if (!$("reset").hidden) paintResetState();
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
