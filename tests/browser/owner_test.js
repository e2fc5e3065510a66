// Drives the owner page in headless Chromium against two running kavrod processes. Started by
// run_owner_test.py, which gives their addresses in the environment:
//   KAVRO_ADMIN_PORT        the admin handler on 127.0.0.1 of the daemon with a coin box server
//   KAVRO_RESET_FLAG        that daemon's reset flag file, written here as the button would
//   KAVRO_CONTROL_PORT      the runner's control server: POST /pair and /sell move the scripted box
//   KAVRO_CHIP              the scripted box's chip id
//   KAVRO_COINBOX_SSID/PSK  the coin box WiFi settings of that daemon
//   KAVRO_PASSWORDS         JSON list of the owner passwords to set, in order
//   KAVRO_PLAIN_ADMIN_PORT  the admin handler of a daemon without coin box WiFi
//   KAVRO_PLAIN_ADMIN_TOKEN its admin token
//   KAVRO_SCREENSHOT_DIR    where the screenshots of the main states go
"use strict";

const assert = require("node:assert/strict");
const fs = require("node:fs");
const http = require("node:http");
const net = require("node:net");
const path = require("node:path");
const { test, before, after } = require("node:test");
const { chromium } = require("playwright-core");
const { sleep, until } = require("./page_helpers");

const ENV = process.env;
const PORT = Number(ENV.KAVRO_ADMIN_PORT);
const PLAIN_PORT = Number(ENV.KAVRO_PLAIN_ADMIN_PORT);
const CHIP = ENV.KAVRO_CHIP;
const [FIRST_PW, SECOND_PW, THIRD_PW] = JSON.parse(ENV.KAVRO_PASSWORDS || "[]");
const SHOTS = ENV.KAVRO_SCREENSHOT_DIR;
const WIDTH = 360;
const PHONE = { viewport: { width: WIDTH, height: 760 }, isMobile: true, hasTouch: true };
const CSP = "default-src 'self'; style-src 'unsafe-inline'; frame-ancestors 'none'";
const LIGHT_BG = "rgb(238, 241, 245)";
const DARK_BG = "rgb(17, 22, 29)";
const HEALTH_LABELS = [
  "Status",
  "Internet",
  "Coin box",
  "Active customers",
  "Cloud",
  "Waiting to sync",
  "Configuration",
  "Software",
];

let browser;
let relay;
let owner; // the owner's phone at 127.0.0.1
let other; // a second phone, reaching the router from 127.0.0.2 through the relay
const windows = [];

// ---- helpers ----

const textOf = async (page, sel) => (await page.locator(sel).textContent()).trim();
const shown = (page, sel) => page.locator(sel).isVisible();

async function untilShown(page, sel, ms) {
  return until(() => shown(page, sel), `${sel} to be shown`, ms);
}

async function untilTextMatches(page, sel, re, ms) {
  return until(async () => re.test(await textOf(page, sel)), `${sel} to match ${re}`, ms);
}

// The one card the page shows: exactly one of login, reset and app is visible at a time.
async function card(page) {
  const visible = [];
  for (const id of ["login", "reset", "app"]) if (await shown(page, "#" + id)) visible.push(id);
  assert.ok(visible.length <= 1, `several cards shown: ${visible}`);
  return visible[0] || "";
}

// The open page learns that its session ended from its 5-second refresh: a page without that
// refresh would never leave the app card, so any bound proves it. Two refreshes and more, since a
// loaded test machine runs the sanitizer-built daemon slowly.
const REFRESH_NOTICED_MS = 12000;

async function untilCard(page, want, ms) {
  return until(async () => (await card(page)) === want, `the ${want} card`, ms);
}

// Clicks `sel` and returns the text of the alert that follows it.
async function clickForAlert(win, sel, re) {
  const before = win.alerts.length;
  await win.page.click(sel);
  const said = await until(() => win.alerts[before], `an alert after clicking ${sel}`);
  if (re) assert.match(said, re);
  return said;
}

// The page's label/value lines of a <dl> as [label, value, class] triples.
function lines(page, sel) {
  return page.locator(sel).evaluate((dl) =>
    [...dl.querySelectorAll("dt")].map((dt) => {
      const dd = dt.nextElementSibling;
      return [dt.textContent, dd.textContent, dd.className];
    }),
  );
}

async function shot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, `owner-${name}.png`), fullPage: true });
}

// Nothing on the page is wider than the 360 px screen, and the hints in the shown password
// fields are not cut off.
async function fitsScreen(page) {
  const wide = await page.evaluate(() => {
    const out = [];
    const right = document.documentElement.clientWidth;
    for (const el of document.querySelectorAll("body *")) {
      const r = el.getBoundingClientRect();
      if (r.width > 0 && (r.right > right + 0.5 || r.left < -0.5)) {
        out.push(`${el.tagName}#${el.id} spans ${Math.round(r.left)}..${Math.round(r.right)}`);
      }
    }
    const measure = document.createElement("canvas").getContext("2d");
    for (const input of document.querySelectorAll("input[placeholder]")) {
      if (!input.offsetWidth) continue;
      const style = getComputedStyle(input);
      measure.font = style.font;
      const padding = parseFloat(style.paddingLeft) + parseFloat(style.paddingRight);
      const room = input.clientWidth - padding;
      const need = measure.measureText(input.placeholder).width;
      if (need > room) out.push(`the hint of #${input.id} needs ${Math.ceil(need)} of ${room} px`);
    }
    // A value squeezed by a long label would be broken inside its words.
    for (const dd of document.querySelectorAll("dd")) {
      if (!dd.offsetWidth) continue;
      measure.font = getComputedStyle(dd).font;
      for (const word of dd.textContent.split(/\s+/)) {
        const need = measure.measureText(word).width;
        if (need > dd.clientWidth) out.push(`"${word}" needs ${Math.ceil(need)} of ${dd.clientWidth}`);
      }
    }
    return { scroll: document.documentElement.scrollWidth, out };
  });
  assert.ok(wide.scroll <= WIDTH, `the page is ${wide.scroll} px wide`);
  assert.deepEqual(wide.out, []);
}

// One HTTP request from this process to a loopback address; `from` picks the source address.
function call(port, method, urlPath, { body, bearer, from } = {}) {
  const data = body === undefined ? undefined : JSON.stringify(body);
  const headers = { "content-type": "application/json" };
  if (bearer) headers.authorization = "Bearer " + bearer;
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: "127.0.0.1", port, method, path: urlPath, headers, localAddress: from },
      (res) => {
        let text = "";
        res.setEncoding("utf8");
        res.on("data", (d) => (text += d));
        res.on("end", () => {
          let json = null;
          try {
            json = JSON.parse(text);
          } catch (e) {
            json = text;
          }
          resolve({ status: res.statusCode, json });
        });
      },
    );
    req.on("error", reject);
    req.end(data);
  });
}

// Asks the runner to move the scripted coin box one step ("pair" or "sell").
async function boxStep(step) {
  const reply = await call(Number(ENV.KAVRO_CONTROL_PORT), "POST", "/" + step);
  assert.equal(reply.status, 200, `the box could not ${step}: ${JSON.stringify(reply.json)}`);
  return reply.json;
}

// What the router's reset button handler does: the current Unix time, in decimal, to the flag.
function pressResetButton() {
  const flag = ENV.KAVRO_RESET_FLAG;
  fs.writeFileSync(flag, `${Math.floor(Date.now() / 1000)}\n`, { mode: 0o600 });
}

const storedToken = (page) => page.evaluate(() => sessionStorage.getItem("jt"));

// A TCP relay on 127.0.0.1 whose outgoing side binds 127.0.0.2: the router sees that address.
function startRelay(port) {
  const server = net.createServer((inbound) => {
    const outbound = net.connect({ host: "127.0.0.1", port, localAddress: "127.0.0.2" });
    for (const [a, b] of [
      [inbound, outbound],
      [outbound, inbound],
    ]) {
      a.pipe(b);
      a.on("error", () => b.destroy());
      a.on("close", () => b.destroy());
    }
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// A browser window of its own (storage, cookies) on `baseURL`, recording what the page does.
async function openWindow(name, baseURL) {
  const context = await browser.newContext({ baseURL, ...PHONE });
  context.setDefaultTimeout(10000);
  const page = await context.newPage();
  const win = { name, context, page, origin: new URL(baseURL).origin, problems: [], alerts: [] };
  win.requests = []; // "METHOD /path" of every request, in order
  page.on("console", (m) => {
    if (/Content.Security.Policy|Refused to/i.test(m.text())) win.problems.push(m.text());
  });
  page.on("pageerror", (e) => win.problems.push("page error: " + e.message));
  page.on("request", (r) => {
    win.requests.push(`${r.method()} ${new URL(r.url()).pathname}`);
    if (new URL(r.url()).origin !== win.origin) {
      win.problems.push("request leaving the router: " + r.url());
    }
  });
  page.on("dialog", (d) => {
    win.alerts.push(d.message());
    d.accept().catch(() => {});
  });
  // Violations are also reported to the document itself, where the console may not show them.
  await page.exposeBinding("reportViolation", (_, what) => win.problems.push("CSP: " + what));
  await page.addInitScript(() =>
    document.addEventListener("securitypolicyviolation", (e) =>
      window.reportViolation(`${e.violatedDirective} ${e.blockedURI}`),
    ),
  );
  windows.push(win);
  return win;
}

// ---- the run ----

before(async () => {
  assert.ok(PORT > 0 && PLAIN_PORT > 0, "the daemons' ports are not set");
  assert.ok(THIRD_PW, "KAVRO_PASSWORDS holds fewer than three passwords");
  browser = await chromium.launch({
    executablePath: ENV.KAVRO_CHROMIUM || "/usr/bin/chromium",
    // playwright-core's own switches already keep the browser from reaching out on its own
    // (no background networking, component updates, sync or first-run pages).
    args: ["--disable-gpu"],
  });
  relay = await startRelay(PORT);
  owner = await openWindow("owner", `http://127.0.0.1:${PORT}`);
  other = await openWindow("other address", `http://127.0.0.1:${relay.address().port}`);
});

after(async () => {
  relay?.close();
  await browser?.close();
});

test("a first visit sets the first password through the reset button", async () => {
  const { page } = owner;
  const reply = await page.goto("/");
  assert.equal(reply.headers()["content-security-policy"], CSP);
  assert.equal(await page.title(), "KAVRO Router");
  const switches = await page.evaluate(() =>
    [...document.querySelectorAll("header button")].map((b) => b.title || b.textContent),
  );
  assert.deepEqual(switches, ["EN", "FIL", "Auto", "Light", "Dark"]);
  await untilCard(page, "reset");
  assert.equal(await textOf(page, "#reset-title"), "Set the owner password");
  assert.equal(await shown(page, "#reset-back"), false, "no way back on a first visit");
  await untilTextMatches(page, "#reset-state", /^Waiting for the reset button/);
  await fitsScreen(page);
  await shot(page, "01-first-visit");

  // Without the button nothing is saved, and a short password is refused by the router.
  await page.fill("#reset-pw", FIRST_PW);
  await clickForAlert(owner, "#reset-save", /^Hold the router's reset button for 3 to 8 seconds/);
  assert.equal(await card(page), "reset");

  const pressed = Date.now();
  pressResetButton();
  await untilTextMatches(page, "#reset-state", /^Reset button pressed: 10 min left/, 3000);
  const took = Date.now() - pressed;
  assert.ok(took <= 2500, `the window showed open after ${took} ms`);
  await shot(page, "02-reset-open");

  await page.fill("#reset-pw", "seven77");
  await clickForAlert(owner, "#reset-save", /^The password needs at least 8 characters\.$/);
  await page.fill("#reset-pw", FIRST_PW);
  await clickForAlert(owner, "#reset-save", /^Password saved\.$/);
  await untilCard(page, "app");
  assert.equal(await page.inputValue("#reset-pw"), "");
  assert.match(await storedToken(page), /^[0-9a-f]{48}$/);
  assert.equal(fs.existsSync(ENV.KAVRO_RESET_FLAG), false, "the flag is used up");
  await shot(page, "03-app");
});

test("the health lines follow the router's report", async () => {
  const { page } = owner;
  const report = (await call(PORT, "GET", "/local/api/health", { bearer: await storedToken(page) }))
    .json;
  const got = await lines(page, "#health");
  assert.deepEqual(
    got.map(([label]) => label),
    HEALTH_LABELS,
  );
  const [status, , coin] = got;
  assert.deepEqual(status.slice(1), [report.status, report.status === "ok" ? "good" : "bad"]);
  assert.equal(got[7][1], report.softwareVersion);
  if (report.coinReader) {
    assert.equal(coin[1], report.coinReader.online ? "online" : "offline");
  } else {
    assert.equal(coin[1], "-", "a value the report lacks shows as a dash");
  }
});

test("a coin box pairs while the window is open, connects and sells", async () => {
  const { page } = owner;
  assert.deepEqual(await lines(page, "#coinbox"), [
    ["Paired", "none", ""],
    ["Connected", "-", "bad"],
    ["Not paired yet", "-", ""],
  ]);
  assert.equal(await textOf(page, "#pair"), "Pair a coin box (open for 2 minutes)");
  await page.click("#pair");
  await untilTextMatches(page, "#coinbox", /Pairing is open/, 3000);
  await shot(page, "04-pairing-open");

  assert.deepEqual(await boxStep("pair"), { chip: CHIP });
  const connected = async () => {
    const got = await lines(page, "#coinbox");
    return got[0][1] === CHIP && got[1][1] === CHIP && got[1][2] === "good";
  };
  await until(connected, "the box paired and connected on the card", 7000);

  const sale = await boxStep("sell");
  assert.equal(sale.amountCentavos, 500);
  assert.equal(sale.status, "credited");
  const health = (await call(PORT, "GET", "/local/api/health", { bearer: await storedToken(page) }))
    .json;
  assert.equal(health.status, "ok", "a connected box is an online coin reader");
  await until(async () => (await lines(page, "#health"))[0][1] === "ok", "status ok", 7000);

  // The sales card shows only when the router answers for it.
  const sales = await call(PORT, "GET", "/local/api/sales", { bearer: await storedToken(page) });
  if (sales.status === 200) {
    await untilShown(page, "#sales-card", 7000);
    await untilTextMatches(page, "#sales", /₱5\.00/, 7000);
    // Each row says what it counts: sessions, and phones counted once however often they came.
    const salesText = await textOf(page, "#sales");
    assert.match(salesText, /Sessions started/);
    assert.match(salesText, /Phones \(each counted once\)/);
  } else {
    assert.equal(await shown(page, "#sales-card"), false);
  }
  await fitsScreen(page);
  await shot(page, "05-coin-box-paired");
});

test("the coin box WiFi password shows only when asked", async () => {
  const { page } = owner;
  const wifi = [
    ["Network name (hidden)", ENV.KAVRO_COINBOX_SSID, ""],
    ["Password", "••••••••", ""],
    ["Router IP", "127.0.0.1", ""],
  ];
  assert.deepEqual(await lines(page, "#wifi"), wifi);
  assert.equal(await shown(page, "#no-wifi"), false);
  assert.ok(await shown(page, "#show-pw-row"));
  assert.match(await textOf(page, "#show-pw-row ~ .note"), /KAVRO-COIN-xxxx/);
  await page.check("#show-pw");
  wifi[1][1] = ENV.KAVRO_COINBOX_PSK;
  assert.deepEqual(await lines(page, "#wifi"), wifi);
  await shot(page, "06-wifi-shown");
  // A reload of the lines keeps what the toggle says.
  await sleep(5500);
  assert.deepEqual(await lines(page, "#wifi"), wifi);
  await page.uncheck("#show-pw");
  assert.equal((await lines(page, "#wifi"))[1][1], "••••••••");
});

test("both languages, the stored choice and a fallback for an unknown one", async () => {
  const { page } = owner;
  await page.click("#lang-fil");
  await untilTextMatches(page, "#logout", /^Mag-log out$/);
  assert.equal(await page.getAttribute("html", "lang"), "fil");
  assert.equal(await page.getAttribute("#lang-fil", "aria-pressed"), "true");
  assert.equal((await lines(page, "#health"))[0][0], "Kalagayan");
  assert.equal((await lines(page, "#wifi"))[0][0], "Pangalan ng network (nakatago)");
  const placeholder = await page.getAttribute("#change-pw", "placeholder");
  assert.equal(placeholder, "Bagong password (8+ character)");
  await fitsScreen(page);
  await shot(page, "07-filipino");

  await page.reload();
  await untilCard(page, "app");
  await untilTextMatches(page, "#logout", /^Mag-log out$/);
  assert.equal(await page.getAttribute("html", "lang"), "fil");

  await page.evaluate(() => localStorage.setItem("kavro.lang", "de"));
  await page.reload();
  await untilCard(page, "app");
  await untilTextMatches(page, "#logout", /^Log out$/);
  assert.equal(await page.getAttribute("html", "lang"), "en");
  assert.equal(await page.getAttribute("#lang-en", "aria-pressed"), "true");
});

test("three themes: the root's attribute and the colours it gives", async () => {
  const { page } = owner;
  const state = () =>
    page.evaluate(() => [
      document.documentElement.getAttribute("data-theme"),
      getComputedStyle(document.body).backgroundColor,
    ]);
  const pressed = () =>
    page.evaluate(() =>
      [...document.querySelectorAll("[data-theme-choice]")]
        .filter((b) => b.getAttribute("aria-pressed") === "true")
        .map((b) => b.dataset.themeChoice),
    );
  assert.deepEqual(await pressed(), ["auto"]);
  for (const [scheme, colour] of [
    ["light", LIGHT_BG],
    ["dark", DARK_BG],
  ]) {
    await page.emulateMedia({ colorScheme: scheme });
    assert.deepEqual(await state(), [null, colour], `auto under a ${scheme} system`);
  }
  await shot(page, "08-auto-dark-system");
  const cases = [
    ["light", "light", LIGHT_BG],
    ["dark", "light", DARK_BG],
    ["auto", "light", LIGHT_BG],
  ];
  // The dark system preference must not tint the light theme.
  cases.push(["light", "dark", LIGHT_BG]);
  for (const [choice, scheme, colour] of cases) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.click(`#theme-${choice}`);
    assert.deepEqual(await state(), [choice === "auto" ? null : choice, colour], choice);
    assert.deepEqual(await pressed(), [choice]);
    assert.equal(await page.evaluate(() => localStorage.getItem("kavro.theme")), choice);
    await fitsScreen(page);
  }
  await page.click("#theme-dark");
  await page.reload();
  await untilCard(page, "app");
  assert.deepEqual(await state(), ["dark", DARK_BG], "the theme survives a reload");
  await shot(page, "09-dark");
  await page.click("#theme-auto");
  await page.emulateMedia({ colorScheme: "light" });
});

test("log out, wrong passwords until throttled, the right one from another address", async () => {
  const { page } = owner;
  const loggedOut = Date.now();
  await page.click("#logout");
  await untilCard(page, "login");
  const sinceLogout = owner.requests.length;
  assert.equal(await storedToken(page), null);
  assert.equal(await shown(page, "#show-pw-row"), false, "the WiFi card left with the app view");
  await fitsScreen(page);
  await shot(page, "10-login");

  const said = [];
  for (let i = 0; i < 12 && !/Too many tries/.test(said.at(-1) || ""); i++) {
    await page.fill("#login-pw", "not the password " + i);
    said.push(await clickForAlert(owner, "#login-open"));
    assert.equal(await card(page), "login");
  }
  assert.deepEqual(said, [...Array(8).fill("Wrong password."), "Too many tries. Wait 15 minutes."]);
  await page.fill("#login-pw", FIRST_PW);
  await clickForAlert(owner, "#login-open", /^Too many tries/);
  assert.equal(await storedToken(page), null);
  await shot(page, "11-throttled");
  // Log-out tells the router nothing, and the app view's refresh stopped with it.
  await sleep(loggedOut + 5500 - Date.now());
  const sent = new Set(owner.requests.slice(sinceLogout));
  assert.deepEqual([...sent], ["POST /local/api/owner/login"]);

  const p2 = other.page;
  await p2.goto("/local/");
  await untilCard(p2, "login");
  await p2.fill("#login-pw", FIRST_PW);
  await p2.click("#login-open");
  await untilCard(p2, "app");
  assert.equal(await p2.inputValue("#login-pw"), "");
  assert.match(await storedToken(p2), /^[0-9a-f]{48}$/);
});

test("the forgot button shows the reset card with a way back", async () => {
  const { page } = owner;
  await page.click("#login-forgot");
  await untilCard(page, "reset");
  assert.equal(await textOf(page, "#reset-title"), "Set a new password");
  assert.ok(await shown(page, "#reset-back"));
  await untilTextMatches(page, "#reset-state", /^Waiting for the reset button/);
  await fitsScreen(page);
  await shot(page, "12-forgot");
  await page.click("#reset-back");
  await untilCard(page, "login");
  const polls = (from) =>
    owner.requests.slice(from).filter((r) => r === "GET /local/api/owner/state").length;
  const left = owner.requests.length;
  await sleep(2500);
  assert.equal(polls(left), 0, "the reset card's polling stopped with it");
});

test("a logged-in owner changes the password without the button", async () => {
  const win = other;
  const { page } = win;
  await page.fill("#change-pw", "short");
  await clickForAlert(win, "#change", /^The password needs at least 8 characters\.$/);
  await page.fill("#change-pw", SECOND_PW);
  await clickForAlert(win, "#change", /^Password changed\.$/);
  assert.equal(await page.inputValue("#change-pw"), "");
  assert.equal(await card(page), "app");

  await page.click("#logout");
  await untilCard(page, "login");
  await page.fill("#login-pw", FIRST_PW);
  await clickForAlert(win, "#login-open", /^Wrong password\.$/);
  await page.fill("#login-pw", SECOND_PW);
  await page.click("#login-open");
  await untilCard(page, "app");
});

test("a wrong or expired token leads back to the login card", async () => {
  const { page } = other;
  const bad = "0".repeat(48);
  await page.evaluate((t) => sessionStorage.setItem("jt", t), bad);
  await untilCard(page, "login", REFRESH_NOTICED_MS);
  assert.equal(await storedToken(page), null, "a token that failed is forgotten");

  await page.evaluate((t) => sessionStorage.setItem("jt", t), bad);
  await page.reload();
  await untilCard(page, "login");
  assert.equal(await storedToken(page), null);

  // A password set through the reset button ends every session: the open page notices.
  await page.fill("#login-pw", SECOND_PW);
  await page.click("#login-open");
  await untilCard(page, "app");
  pressResetButton();
  const set = await call(PORT, "POST", "/local/api/owner/password", {
    body: { newPassword: THIRD_PW },
    from: "127.0.0.3",
  });
  assert.equal(set.status, 200, JSON.stringify(set.json));
  assert.equal(set.json.viaButton, true);
  await untilCard(page, "login", REFRESH_NOTICED_MS);
  await shot(page, "13-session-ended");
  await page.fill("#login-pw", THIRD_PW);
  await page.click("#login-open");
  await untilCard(page, "app");
});

test("a router without coin box WiFi says so and offers no toggle", async () => {
  const win = await openWindow("no coin box WiFi", `http://127.0.0.1:${PLAIN_PORT}`);
  const { page } = win;
  await page.goto("/local");
  await untilCard(page, "reset");
  // The admin token opens the app view like an owner session.
  await page.evaluate((t) => sessionStorage.setItem("jt", t), ENV.KAVRO_PLAIN_ADMIN_TOKEN);
  await page.reload();
  await untilCard(page, "app");
  await untilShown(page, "#no-wifi");
  assert.equal(await textOf(page, "#no-wifi"), "This router has no coin box WiFi set up.");
  assert.equal(await shown(page, "#show-pw-row"), false);
  assert.deepEqual(await lines(page, "#wifi"), []);
  assert.deepEqual(await lines(page, "#coinbox"), [
    ["Paired", "none", ""],
    ["Connected", "-", "bad"],
    ["Not paired yet", "-", ""],
  ]);
  await fitsScreen(page);
  await shot(page, "14-no-coin-box-wifi");
  await win.context.close();
});

// ---- states the daemons here do not reach, from answers given to the page ----

function replyJSON(route, status, body) {
  return route.fulfill({ status, contentType: "application/json", body: JSON.stringify(body) });
}

// Answers every /local/api call of `page` from `fake`: `refuse` makes the routes that need a
// session answer 401, `held[key]` is a promise the route "METHOD /path" waits for, and
// `asked[key]` counts the calls.
async function fakeRouter(page, fake) {
  Object.assign(fake, { refuse: false, held: {}, asked: {} });
  await page.route("**/local/api/**", async (route) => {
    const req = route.request();
    const key = req.method() + " " + new URL(req.url()).pathname.slice("/local/api".length);
    fake.asked[key] = (fake.asked[key] || 0) + 1;
    if (fake.held[key]) await fake.held[key];
    const open = {
      "GET /owner/state": fake.state,
      "POST /owner/login": { token: "f".repeat(48) },
    };
    if (open[key]) return replyJSON(route, 200, open[key]);
    if (fake.refuse) return replyJSON(route, 401, { error: { code: "unauthorized" } });
    const answers = { "GET /health": fake.health, "GET /coinbox": fake.coinbox };
    answers["GET /coinbox/wifi"] = fake.wifi;
    if (answers[key]) return replyJSON(route, 200, answers[key]);
    if (key === "POST /coinbox/pair" && fake.pair) return route.fulfill(fake.pair);
    return replyJSON(route, 404, { error: { code: "not_found" } });
  });
}

// Holds the answers to `key` until the returned function is called.
function hold(fake, key) {
  let release;
  fake.held[key] = new Promise((resolve) => (release = resolve));
  return () => {
    delete fake.held[key];
    release();
  };
}

let faked; // a window whose API answers come from `fake`
const fake = {
  state: { passwordSet: true, resetWindowSeconds: 0, minPasswordLength: 8 },
  coinbox: { bound: [], unpaired: [], active: "", pairingOpen: false },
  wifi: { ssid: "boxes", psk: "12345678", routerIp: "10.0.0.1" },
};

async function logInFaked() {
  const { page } = faked;
  await page.fill("#login-pw", "any password");
  await page.click("#login-open");
  await untilCard(page, "app");
}

test("health lines for reports of every kind", async () => {
  faked = await openWindow("faked answers", `http://127.0.0.1:${PORT}`);
  const { page } = faked;
  await fakeRouter(page, fake);
  const cases = [
    [
      {
        status: "ok",
        network: { verdict: "ok", timePaused: false },
        coinReader: { online: true },
        sessions: { active: 3 },
        sync: { mode: "online", cloudReachable: true, queueDepth: 0 },
        config: { version: 7 },
        softwareVersion: "1.2.3",
      },
      [
        ["ok", "good"],
        ["ok", "good"],
        ["online", "good"],
        ["3", ""],
        ["online", ""],
        ["0", ""],
        ["v7", ""],
        ["1.2.3", ""],
      ],
    ],
    [
      {
        status: "degraded",
        network: { verdict: "no_internet", timePaused: true },
        coinReader: { online: false },
        sync: { mode: "cloud", cloudReachable: false, queueDepth: 12 },
      },
      [
        ["degraded", "bad"],
        ["no_internet (customer time paused)", "bad"],
        ["offline", "bad"],
        ["-", ""],
        ["cloud (offline)", ""],
        ["12", ""],
        ["-", ""],
        ["-", ""],
      ],
    ],
    [{ status: "ok", network: { verdict: "not_monitored" } }, null],
  ];
  fake.health = cases[0][0];
  await page.goto("/");
  await logInFaked();
  for (const [report, want] of cases) {
    fake.health = report;
    await page.click("#lang-en"); // a language button loads the app view again
    const values = async () => (await lines(page, "#health")).map(([, v, c]) => [v, c]);
    if (want) {
      const json = JSON.stringify(want);
      await until(async () => JSON.stringify(await values()) === json, json);
    } else {
      const neutral = async () => (await values())[1][0] === "not_monitored";
      await until(neutral, "the not_monitored line");
      assert.equal((await values())[1][1], "", "not monitored is neither good nor bad");
    }
  }
  await fitsScreen(page);
  await shot(page, "15-health-degraded");
});

test("texts from the router's answers are shown as text, never as markup", async () => {
  const { page } = faked;
  fake.coinbox = {
    bound: ['<img id="x1" src="/none">', "b&b"],
    unpaired: ["<b id=x2>u</b>"],
    active: 'a"b',
    pairingOpen: true,
  };
  fake.health = { status: "<i id=x3>ok</i>", softwareVersion: "1 & 2" };
  await page.click("#lang-en");
  await untilTextMatches(page, "#coinbox", /b&b/);
  assert.deepEqual(await lines(page, "#coinbox"), [
    ["Paired", '<img id="x1" src="/none">, b&b', ""],
    ["Connected", 'a"b', "good"],
    ["Not paired yet", "<b id=x2>u</b>", ""],
    ["", "Pairing is open", "good"],
  ]);
  const health = await lines(page, "#health");
  assert.deepEqual([health[0][1], health[7][1]], ["<i id=x3>ok</i>", "1 & 2"]);
  assert.equal(await page.locator("#x1, #x2, #x3").count(), 0);
  await shot(page, "16-markup-as-text");
});

test("errors are told in the page's words, unknown ones by their code", async () => {
  const cases = [
    [
      { status: 429, json: { error: { code: "rate_limited" } } },
      "Too many tries. Wait 15 minutes.",
    ],
    [{ status: 500, json: { error: { code: "unbind_failed" } } }, "Error: unbind_failed"],
    [{ status: 502, contentType: "text/html", body: "<h1>bad gateway</h1>" }, "Error: 502"],
    [{ status: 401, json: {} }, "Error: 401"],
  ];
  for (const [reply, said] of cases) {
    fake.pair = reply;
    assert.equal(await clickForAlert(faked, "#pair"), said);
  }
  fake.pair = null;
  assert.equal(await clickForAlert(faked, "#pair"), "Error: not_found");
  assert.equal(await card(faked.page), "app", "a refused pairing keeps the app view");
});

test("an answer that arrives after log-out does not bring the app view back", async () => {
  const { page } = faked;
  const before = fake.asked["GET /health"];
  const release = hold(fake, "GET /health");
  await page.click("#lang-en");
  await until(() => fake.asked["GET /health"] > before, "a load in flight");
  await page.click("#logout");
  await untilCard(page, "login");
  release();
  await sleep(1000);
  assert.equal(await card(page), "login");
  assert.equal(await storedToken(page), null);
});

test("a session that ends by itself takes the shown WiFi password with it", async () => {
  const { page } = faked;
  await page.evaluate(() => sessionStorage.clear());
  await page.reload();
  await untilCard(page, "login");
  await logInFaked();
  await untilShown(page, "#show-pw-row");
  await page.check("#show-pw");
  assert.equal((await lines(page, "#wifi"))[1][1], fake.wifi.psk);
  fake.refuse = true;
  await untilCard(page, "login", REFRESH_NOTICED_MS);
  fake.refuse = false;
  await logInFaked();
  await untilShown(page, "#show-pw-row");
  assert.equal(await page.isChecked("#show-pw"), false);
  assert.equal((await lines(page, "#wifi"))[1][1], "••••••••");
});

test("the reset card's state line changes language at once", async () => {
  const { page } = faked;
  await page.click("#logout");
  fake.state = { ...fake.state, resetWindowSeconds: 299 };
  await page.click("#login-forgot");
  await untilTextMatches(page, "#reset-state", /^Reset button pressed: 5 min left/);
  const release = hold(fake, "GET /owner/state");
  await page.click("#lang-fil");
  assert.match(await textOf(page, "#reset-state"), /^Napindot na ang reset button: 5 min/);
  await page.click("#lang-en");
  assert.match(await textOf(page, "#reset-state"), /^Reset button pressed: 5 min left/);
  release();
  await page.click("#reset-back");
  await untilCard(page, "login");
});

test("a browser that refuses storage still gets a working page", async () => {
  const win = await openWindow("no storage", `http://127.0.0.1:${PLAIN_PORT}`);
  const { page } = win;
  await page.addInitScript(() => {
    for (const name of ["localStorage", "sessionStorage"]) {
      Object.defineProperty(window, name, {
        get() {
          throw new DOMException("refused", "SecurityError");
        },
      });
    }
  });
  await page.goto("/");
  await untilCard(page, "reset");
  await page.click("#lang-fil");
  assert.equal(await textOf(page, "#reset-title"), "Itakda ang password ng may-ari");
  await page.click("#theme-dark");
  assert.equal(await page.getAttribute("html", "data-theme"), "dark");
  await page.reload();
  await untilCard(page, "reset");
  assert.equal(await textOf(page, "#reset-title"), "Set the owner password", "nothing remembered");
  await win.context.close();
});

test("no content rule broken, no request leaving the router", () => {
  for (const win of windows) {
    assert.deepEqual(win.problems, [], win.name);
    assert.ok(win.requests.length > 0, `${win.name} made no request at all`);
  }
});
