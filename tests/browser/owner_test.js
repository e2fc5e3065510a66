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
//   KAVRO_PLAIN_PORTAL_PORT its customer portal, where a phone redeems a voucher made on the page
//   KAVRO_CODES_FILE        where the voucher codes the page showed are written, for the runner to
//                           look for in the daemon's log and files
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
const PLAIN_PORTAL = Number(ENV.KAVRO_PLAIN_PORTAL_PORT);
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
function call(port, method, urlPath, { body, bearer, from, portal } = {}) {
  const data = body === undefined ? undefined : JSON.stringify(body);
  const headers = { "content-type": "application/json" };
  if (portal) headers["x-kavro-portal"] = "1";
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
  const ended = await storedToken(page);
  const sinceLogout = owner.requests.length;
  await page.click("#logout");
  await untilCard(page, "login");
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
  // Log-out ends the session at the router too, and the app view's refresh stopped with it.
  await sleep(loggedOut + 5500 - Date.now());
  const sent = new Set(owner.requests.slice(sinceLogout));
  assert.deepEqual([...sent], ["POST /local/api/owner/logout", "POST /local/api/owner/login"]);
  const withEnded = await call(PORT, "GET", "/local/api/health", { bearer: ended });
  assert.equal(withEnded.status, 401, "the router still takes the token of a logged-out page");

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
    answers["GET /config"] = fake.config;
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
        ledger: { droppedEvents: 0 },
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
        ledger: { droppedEvents: 19900 },
      },
      [
        ["degraded", "bad"],
        ["no_internet (customer time paused)", "bad"],
        ["offline", "bad"],
        ["-", ""],
        ["cloud (offline)", ""],
        ["12", ""],
        ["19900", "bad"],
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

test("a router managed by its cloud shows its prices but takes no change", async () => {
  const { page } = faked;
  await logInFaked();
  for (const card of ["#customers-card", "#vouchers-card", "#config-card"]) {
    assert.equal(await shown(page, card), false, `${card} of a router that cannot answer for it`);
  }
  const config = (await shopCall("GET", "/config")).json.config;
  fake.config = { config, managedBy: "cloud" };
  await page.reload();
  await untilCard(page, "app");
  await untilShown(page, "#config-card");
  assert.equal(
    await textOf(page, "#cloud-managed"),
    "This router is managed by its cloud: change these settings there.",
  );
  for (const sel of ["#config-save", "#rate-add", "#c-name", "#rate-rows .r-amount >> nth=0"]) {
    assert.equal(await page.isDisabled(sel), true, sel);
  }
  assert.equal(await page.inputValue("#c-name"), config.settings.portal.businessName);
  await shot(page, "21-managed-by-cloud");
  assert.equal(fake.asked["PUT /config"], undefined);
  fake.config = undefined;
});

// Makes every storage of `page` throw, as a browser that refuses storage does.
function refuseStorage(page) {
  return page.addInitScript(() => {
    for (const name of ["localStorage", "sessionStorage"]) {
      Object.defineProperty(window, name, {
        get() {
          throw new DOMException("refused", "SecurityError");
        },
      });
    }
  });
}

test("a browser that refuses storage still gets a working page", async () => {
  const win = await openWindow("no storage", `http://127.0.0.1:${PLAIN_PORT}`);
  const { page } = win;
  await refuseStorage(page);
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

test("a browser that refuses storage still logs in and stays logged in", async () => {
  // Through the relay: logins from 127.0.0.1 are still throttled by the wrong passwords above.
  const win = await openWindow("no storage, logged in", `http://127.0.0.1:${relay.address().port}`);
  const { page } = win;
  await refuseStorage(page);
  await page.goto("/");
  await untilCard(page, "login");
  await page.fill("#login-pw", THIRD_PW);
  await page.click("#login-open");
  await untilCard(page, "app");
  // The refresh five seconds on still carries the token.
  const since = win.requests.length;
  await until(
    () => win.requests.slice(since).includes("GET /local/api/health"),
    "a refresh",
    REFRESH_NOTICED_MS,
  );
  await sleep(500);
  assert.equal(await card(page), "app");
  assert.deepEqual(win.alerts, []);
  await page.click("#logout");
  await untilCard(page, "login");
  await win.context.close();
});

// ---- the shop: prices and portal, vouchers, customers online (the daemon without coin box WiFi) ----

let shop; // a window logged in to that daemon with its admin token
const shopCall = (method, urlPath, body) =>
  call(PLAIN_PORT, method, "/local/api" + urlPath, { body, bearer: ENV.KAVRO_PLAIN_ADMIN_TOKEN });
const formValues = (page, ids) => Promise.all(ids.map((id) => page.inputValue("#" + id)));
const rateRows = (page) =>
  page.$$eval("#rate-rows .rate", (rows) =>
    rows.map((r) => [...r.querySelectorAll("input")].map((i) => i.value)),
  );

async function openShop() {
  await shop.page.reload();
  await untilCard(shop.page, "app");
  await untilShown(shop.page, "#config-card");
}

test("the owner edits prices, speed, coin slot and portal, sees the look first, then saves", async () => {
  shop = await openWindow("shop", `http://127.0.0.1:${PLAIN_PORT}`);
  const { page } = shop;
  await page.goto("/");
  await page.evaluate((t) => sessionStorage.setItem("jt", t), ENV.KAVRO_PLAIN_ADMIN_TOKEN);
  await openShop();
  const before = (await shopCall("GET", "/config")).json;
  assert.equal(before.managedBy, "local");
  assert.equal(await shown(page, "#cloud-managed"), false);
  assert.deepEqual(await rateRows(page), [
    ["1", "10", "₱1 = 10 min"],
    ["5", "60", "₱5 = 1 hr"],
    ["10", "150", "₱10 = 2.5 hrs"],
    ["20", "360", "₱20 = 6 hrs"],
  ]);
  const ids = ["c-down", "c-up", "c-window", "c-idle", "c-pulse", "c-counts", "c-name", "c-colour"];
  assert.deepEqual(await formValues(page, ids), [
    "5000", "2000", "45", "20", "1", "1, 5, 10, 20", "KAVRO WiFi", "#2a8bdf",
  ]);
  assert.equal(await page.isChecked("#c-pause"), true, "customers may pause unless set off");

  await page.click("#rate-rows .rate:nth-child(4) .x");
  await page.click("#rate-add");
  const added = page.locator("#rate-rows .rate:nth-child(4)");
  await added.locator(".r-amount").fill("15");
  await added.locator(".r-minutes").fill("240");
  await added.locator(".r-label").fill("₱15 = 4 hrs");
  const edits = [
    ["#c-down", "3000"],
    ["#c-up", "1000"],
    ["#c-window", "60"],
    ["#c-idle", "15"],
    ["#c-counts", "1 5,10"],
    ["#c-name", "Aling Nena <WiFi>"],
    ["#c-contact", "Text 0917 555 0101"],
    ["#c-terms", "Walang refund."],
    ["#c-colour", "#e4572e"],
  ];
  for (const [sel, value] of edits) await page.fill(sel, value);
  await page.selectOption("#c-outage", "continue");
  await page.selectOption("#c-lang", "fil");
  await page.uncheck("#c-pause");

  // The preview follows the form, in the portal's language, before anything reaches the router.
  const preview = await page.locator("#preview").evaluate((pv) => ({
    top: pv.querySelector(".pv-top").textContent,
    colour: getComputedStyle(pv.querySelector(".pv-top")).backgroundColor,
    button: pv.querySelector(".pv-btn").textContent,
    prices: [...pv.querySelectorAll("li")].map((li) => li.textContent),
    help: pv.querySelector(".pv-help").textContent,
  }));
  assert.deepEqual(preview, {
    top: "Aling Nena <WiFi>",
    colour: "rgb(228, 87, 46)",
    button: "Maghulog ng barya",
    prices: ["₱1 = 10 min", "₱5 = 1 hr", "₱10 = 2.5 hrs", "₱15 = 4 hrs"],
    help: "Kailangan ng tulong? Text 0917 555 0101",
  });
  assert.deepEqual((await shopCall("GET", "/config")).json, before, "nothing saved yet");
  await fitsScreen(page);
  await page.locator("#config-card").screenshot({ path: path.join(SHOTS, "owner-17-prices.png") });

  await clickForAlert(shop, "#config-save", /^Saved\./);
  const after = (await shopCall("GET", "/config")).json.config;
  assert.equal(after.configVersion, before.config.configVersion + 1);
  assert.equal(after.issuer, "local");
  assert.equal(after.pricing.version, before.config.pricing.version + 1, "new prices, new version");
  assert.deepEqual(after.pricing.rates.map((r) => [r.amountCentavos, r.seconds, r.label]), [
    [100, 600, "₱1 = 10 min"],
    [500, 3600, "₱5 = 1 hr"],
    [1000, 9000, "₱10 = 2.5 hrs"],
    [1500, 14400, "₱15 = 4 hrs"],
  ]);
  assert.deepEqual(after.pricing.bandwidth, { downKbps: 3000, upKbps: 1000 });
  const st = after.settings;
  assert.deepEqual(
    [st.coinWindowSeconds, st.coinIdleSeconds, st.centavosPerPulse, st.validPulseCounts],
    [60, 15, 100, [1, 5, 10]],
  );
  assert.deepEqual([st.outagePolicy, st.customerPause, st.timezone], ["continue", "off", "Asia/Manila"]);
  assert.deepEqual(st.portal, {
    ...before.config.settings.portal,
    businessName: "Aling Nena <WiFi>",
    supportContact: "Text 0917 555 0101",
    termsText: "Walang refund.",
    defaultLanguage: "fil",
    accentColor: "#e4572e",
  });
  const portal = await call(PLAIN_PORTAL, "GET", "/api/portal/status");
  assert.equal(portal.json.business.businessName, "Aling Nena <WiFi>", "the portal shows it at once");

  // A reload shows what the router keeps; the customers' pause goes back on for the tests below.
  await openShop();
  assert.equal(await page.isChecked("#c-pause"), false);
  assert.equal(await page.inputValue("#c-outage"), "continue");
  await page.check("#c-pause");
  await clickForAlert(shop, "#config-save", /^Saved\./);
  const allowed = (await shopCall("GET", "/config")).json.config.settings.customerPause;
  assert.equal(allowed ?? "", "", "an empty setting, left out of the JSON, allows it");
});

test("a form the router refuses is told in the page's words and changes nothing", async () => {
  const { page } = shop;
  const cases = [
    ["two prices of one amount", () => page.fill("#rate-rows .rate:nth-child(2) .r-amount", "1"),
     "Two prices have the same amount."],
    ["a window too short", () => page.fill("#c-window", "5"), /^The window is 10 to 300 seconds/],
    ["a free price", () => page.fill("#rate-rows .rate:nth-child(1) .r-amount", "0"),
     /^Each price is ₱0\.01 to ₱10,000/],
    ["a pulse count that is no number", () => page.fill("#c-counts", "1, five"),
     /^Valid pulse counts are whole numbers/],
    ["no price at all", async () => {
      while (await page.locator("#rate-rows .x").count()) await page.click("#rate-rows .x");
    }, "Keep 1 to 30 prices."],
  ];
  const kept = (await shopCall("GET", "/config")).json;
  for (const [what, change, said] of cases) {
    await openShop();
    await change();
    const told = await clickForAlert(shop, "#config-save");
    if (typeof said === "string") assert.equal(told, said, what);
    else assert.match(told, said, what);
  }
  assert.deepEqual((await shopCall("GET", "/config")).json, kept);
  await page.click("#lang-fil");
  await openShop();
  await page.fill("#c-window", "301");
  await clickForAlert(shop, "#config-save", /^10 hanggang 300 segundo/);
  await fitsScreen(page);
  await page.click("#lang-en");
});

let codes = [];

test("vouchers: a batch, its printable sheet for A4 and 58 mm paper, the list, a revoke", async () => {
  const { page } = shop;
  await openShop();
  assert.equal(await textOf(page, "#no-batches"), "No vouchers made here yet.");
  await page.fill("#v-count", "201");
  await clickForAlert(shop, "#v-make", /^Check the values: 1 to 200 codes/);
  assert.equal(await shown(page, "#sheet-card"), false);
  await page.fill("#v-count", "3");
  await page.fill("#v-price", "5");
  await page.fill("#v-time", "2");
  await page.selectOption("#v-unit", "3600");
  await page.fill("#v-days", "7");
  await page.click("#v-make");
  await untilShown(page, "#sheet-card");
  await page.fill("#portal-addr", "http://10.0.0.1/");
  const tickets = await page.$$eval("#sheet .ticket", (els) =>
    els.map((el) => [...el.querySelectorAll("p")].map((p) => p.textContent)),
  );
  codes = tickets.map((ticket) => ticket[2]);
  fs.writeFileSync(ENV.KAVRO_CODES_FILE, JSON.stringify(codes));
  assert.equal(new Set(codes).size, 3);
  for (const [i, ticket] of tickets.entries()) {
    assert.match(codes[i], /^[0-9A-Z]{10}$/);
    assert.equal(ticket[0], "Aling Nena <WiFi>");
    assert.equal(ticket[1], "Code");
    assert.match(ticket[3], /^2h 0m · ₱5\.00 · use by \S+/);
    assert.equal(ticket[4], "Join the WiFi, open http://10.0.0.1/ and enter the code.");
  }
  await untilTextMatches(page, "#batches", /3 of 3 unused/, REFRESH_NOTICED_MS);
  const listed = (await shopCall("GET", "/vouchers")).json;
  assert.equal(listed.batches.length, 1);
  for (const code of codes) assert.ok(!JSON.stringify(listed).includes(code), "a listed code");
  const stored = await page.evaluate(() => JSON.stringify({ ...localStorage, ...sessionStorage }));
  for (const code of codes) assert.ok(!stored.includes(code), "a code kept in the browser");
  await fitsScreen(page);
  await shot(page, "18-voucher-sheet");

  // Printed, the sheet is all there is, on the paper chosen.
  for (const [paper, rule, columns] of [
    ["r58", /size: 58mm/, 1],
    ["a4", /size: A4/, 3],
  ]) {
    await page.emulateMedia({ media: "screen" });
    await page.selectOption("#paper", paper);
    await page.emulateMedia({ media: "print" });
    assert.match(await textOf(page, "#page-size"), rule);
    const seen = await page.evaluate(() => ({
      others: [...document.querySelectorAll("header, section")]
        .filter((el) => el.id !== "sheet-card" && el.getBoundingClientRect().height > 0)
        .map((el) => el.tagName + "#" + el.id),
      tickets: [...document.querySelectorAll(".ticket")].filter((el) => el.offsetHeight).length,
      lefts: new Set([...document.querySelectorAll(".ticket")].map((el) => el.offsetLeft)).size,
    }));
    assert.deepEqual(seen, { others: [], tickets: 3, lefts: columns }, paper);
    await shot(page, `19-print-${paper}`);
  }
  await page.emulateMedia({ media: "screen" });

  // A phone redeems one code on the portal; the list counts it, and revoking takes the other two.
  const redeemed = await call(PLAIN_PORTAL, "POST", "/api/portal/voucher", {
    body: { code: codes[0] },
    portal: true,
  });
  assert.equal(redeemed.status, 200, JSON.stringify(redeemed.json));
  await untilTextMatches(page, "#batches", /2 of 3 unused/, REFRESH_NOTICED_MS);
  await clickForAlert(shop, "#batches .revoke", /^Revoke every unused code of this batch\?/);
  await until(() => shop.alerts.at(-1) === "2 unused codes revoked.", "the revoke told");
  await untilTextMatches(page, "#batches", /0 of 3 unused/);
  assert.equal(await page.isDisabled("#batches .revoke"), true);
  const late = await call(PLAIN_PORTAL, "POST", "/api/portal/voucher", {
    body: { code: codes[1] },
    portal: true,
    from: "127.0.0.4",
  });
  assert.deepEqual([late.status, late.json.error.code], [400, "invalid_voucher"], "a revoked code");
});

test("customers online: the countdown, added time, a customer's pause, the end", async () => {
  const { page } = shop;
  const sessions = async () => (await shopCall("GET", "/sessions")).json.sessions;
  const [first] = await sessions();
  assert.ok(first, "the phone that redeemed the voucher is online");
  const row = `#customers li[data-mac="${first.clientMac}"]`;
  await untilShown(page, row, REFRESH_NOTICED_MS);
  assert.equal(await textOf(page, row + " .mac"), first.clientMac);
  const left = async () => (await textOf(page, row + " .left")).replace(" left", "");
  const seconds = (clock) => clock.split(":").reduce((a, b) => a * 60 + Number(b), 0);
  const start = seconds(await left());
  assert.ok(start > 7000 && start <= 7200, `${start} s left of two hours`);
  await until(async () => seconds(await left()) < start, "the countdown to move", 5000);

  await page.fill(row + " .add-min", "30");
  await clickForAlert(shop, row + " .add", /^30m added\.$/);
  const [more] = await sessions();
  assert.equal(more.creditedSeconds, first.creditedSeconds + 1800);
  await until(async () => seconds(await left()) > start, "the added time shown", REFRESH_NOTICED_MS);

  // The customer pauses on the portal: the row says so and its time stands.
  const paused = await call(PLAIN_PORTAL, "POST", "/api/portal/session/pause", { portal: true });
  assert.equal(paused.status, 200, JSON.stringify(paused.json));
  await untilShown(page, row + " .tag", REFRESH_NOTICED_MS);
  assert.equal(await textOf(page, row + " .tag"), "paused");
  const still = await left();
  await sleep(2200);
  assert.equal(await left(), still, "a paused session's time stands");
  await fitsScreen(page);
  await shot(page, "20-customers");

  await clickForAlert(shop, row + " .end", new RegExp("^End the time of " + first.clientMac));
  await until(() => shop.alerts.at(-1) === "Session ended.", "the end told");
  await untilShown(page, "#no-customers");
  assert.equal(await page.locator("#customers li").count(), 0);
  assert.deepEqual(await sessions(), []);
  const again = await call(PLAIN_PORTAL, "POST", "/api/portal/session/resume", { portal: true });
  assert.equal(again.status, 404, "an ended session cannot be resumed");
});

test("the codes leave with the session", async () => {
  const { page } = shop;
  await page.click("#sheet-close");
  assert.equal(await page.locator("#sheet .ticket").count(), 0);
  await page.click("#v-make");
  await untilShown(page, "#sheet-card");
  codes.push(...(await page.$$eval("#sheet .code", (els) => els.map((el) => el.textContent))));
  fs.writeFileSync(ENV.KAVRO_CODES_FILE, JSON.stringify(codes));
  assert.equal(codes.length, 6);
  await page.click("#logout");
  await untilCard(page, "login");
  const html = await page.content();
  for (const code of codes) assert.ok(!html.includes(code));
  assert.equal(await page.locator("#sheet .ticket").count(), 0);
  await shop.context.close();
});

test("no content rule broken, no request leaving the router", () => {
  for (const win of windows) {
    assert.deepEqual(win.problems, [], win.name);
    assert.ok(win.requests.length > 0, `${win.name} made no request at all`);
  }
});
