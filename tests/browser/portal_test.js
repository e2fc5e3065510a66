// Drives the customer page in headless Chromium against a running kavrod (simulated coin box,
// mock router). Started by run_portal_test.py, which gives the daemon's address in the
// environment:
//   KAVRO_PORTAL_PORT     the portal's port on 127.0.0.1
//   KAVRO_TEST_VOUCHER    an active voucher code the daemon's store holds
//   KAVRO_VOUCHER_SECONDS the seconds it grants
//   KAVRO_SCREENSHOT_DIR  where the screenshots of the main states go
"use strict";

const assert = require("node:assert/strict");
const http = require("node:http");
const net = require("node:net");
const { test, before, after } = require("node:test");
const { chromium } = require("playwright-core");
const { sleep, until, shot } = require("./page_helpers");

const PORT = Number(process.env.KAVRO_PORTAL_PORT);
const VOUCHER = process.env.KAVRO_TEST_VOUCHER;
const VOUCHER_SECONDS = Number(process.env.KAVRO_VOUCHER_SECONDS);
const CHROMIUM = process.env.KAVRO_CHROMIUM || "/usr/bin/chromium";
const WIDTH = 360;

let browser;
let relay;
let phone1; // 127.0.0.1
let phone2; // 127.0.0.2, through the relay
const phones = [];

// ---- helpers ----

async function text(page, selector) {
  return (await page.locator(selector).textContent()).trim();
}

async function visible(page, selector) {
  return page.locator(selector).isVisible();
}

async function untilText(page, selector, re, timeout) {
  return until(async () => {
    const t = await text(page, selector);
    return re.test(t) ? t : false;
  }, `${selector} to match ${re} (is "${await text(page, selector).catch(() => "?")}")`, timeout);
}

async function untilVisible(page, selector, timeout) {
  return until(() => visible(page, selector), `${selector} to be visible`, timeout);
}

// Clicks `selector` and waits for the page's message to show text matching `re`. A message
// already on screen is closed first, so an old one that happens to match does not count.
async function clickForNotice(page, selector, re, timeout) {
  if (await visible(page, "#notice")) await page.click("#notice-close");
  await page.click(selector);
  return until(async () => {
    if (!(await visible(page, "#notice"))) return false;
    const t = await text(page, "#notice-text");
    return re.test(t) ? t : false;
  }, `a message matching ${re} after clicking ${selector}`, timeout);
}

// The page asks for a fresh status when it becomes visible; the tests use that instead of
// waiting for the next regular poll.
async function poke(page) {
  await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
}

// "1:09:58" or "09:58" as seconds.
function clockSeconds(t) {
  const parts = t.split(":").map(Number);
  return parts.reduce((acc, n) => acc * 60 + n, 0);
}

// Answers an intercepted request with a JSON body.
function replyJSON(route, status, body) {
  return route.fulfill({ status, contentType: "application/json", body: JSON.stringify(body) });
}

function errorBody(code) {
  return { error: { code, message: code } };
}

// A TCP relay whose connections reach the portal from 127.0.0.2: to the mock router that is a
// second phone. Browsers cannot choose their source address, so the second phone's page is
// opened through this relay.
function startRelay(port) {
  return new Promise((resolve) => {
    const server = net.createServer((inbound) => {
      const outbound = net.connect({ host: "127.0.0.1", port, localAddress: "127.0.0.2" });
      inbound.pipe(outbound);
      outbound.pipe(inbound);
      const close = () => {
        inbound.destroy();
        outbound.destroy();
      };
      inbound.on("error", close);
      outbound.on("error", close);
      inbound.on("close", close);
      outbound.on("close", close);
    });
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
}

// The status document as the daemon gives it to 127.0.0.1.
function fetchStatus() {
  return new Promise((resolve, reject) => {
    http
      .get({ host: "127.0.0.1", port: PORT, path: "/api/portal/status" }, (res) => {
        let body = "";
        res.setEncoding("utf8");
        res.on("data", (d) => (body += d));
        res.on("end", () => {
          try {
            resolve(JSON.parse(body));
          } catch (e) {
            reject(e);
          }
        });
      })
      .on("error", reject);
  });
}

async function newPhone(name, baseURL) {
  const context = await browser.newContext({
    baseURL,
    viewport: { width: WIDTH, height: 760 },
    isMobile: true,
    hasTouch: true,
    locale: "en-PH",
  });
  context.setDefaultTimeout(10000);
  const page = await context.newPage();
  const phone = {
    name,
    context,
    page,
    baseURL,
    problems: [],
    statusTimes: [],
    posts: [],
    voucherCodes: [],
  };
  const origin = new URL(baseURL).origin;
  page.on("console", (m) => {
    if (/Content.Security.Policy|Refused to/i.test(m.text())) phone.problems.push(m.text());
  });
  page.on("pageerror", (e) => phone.problems.push("page error: " + e.message));
  page.on("request", (r) => {
    const url = new URL(r.url());
    if (url.protocol !== "data:" && url.origin !== origin) {
      phone.problems.push("request outside the vendo: " + r.url());
    }
    if (url.pathname === "/api/portal/status") phone.statusTimes.push(Date.now());
    if (r.method() === "POST") phone.posts.push(url.pathname);
    if (url.pathname === "/api/portal/voucher") phone.voucherCodes.push(r.postDataJSON().code);
  });
  phones.push(phone);
  return phone;
}

// Nothing is wider than the screen, and every control can be hit with a thumb.
async function checkLayout(page) {
  const report = await page.evaluate(() => {
    const small = [];
    for (const el of document.querySelectorAll("button, input, a.btn, summary")) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue; // hidden
      const name = el.id || el.textContent.trim();
      if (r.height < 44) small.push(`${name} is ${Math.round(r.height)} px high`);
    }
    return { width: document.documentElement.scrollWidth, small };
  });
  assert.ok(report.width <= WIDTH, `page is ${report.width} px wide`);
  assert.deepEqual(report.small, []);
}

// ---- the run ----

before(async () => {
  assert.ok(PORT > 0, "KAVRO_PORTAL_PORT is not set");
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  relay = await startRelay(PORT);
  phone1 = await newPhone("phone 1", `http://127.0.0.1:${PORT}`);
  phone2 = await newPhone("phone 2", `http://127.0.0.1:${relay.address().port}`);
});

after(async () => {
  if (browser) await browser.close();
  if (relay) relay.close();
});

test("a first visit shows the business, the prices and no time", async () => {
  const page = phone1.page;
  const reply = await page.goto("/");
  // The page is tested under the policy the vendo serves it with.
  assert.match(reply.headers()["content-security-policy"], /script-src 'self'; style-src 'self';/);
  await until(async () => (await page.locator("#rates li").count()) === 4, "four prices");
  assert.deepEqual(await page.locator("#rates li").allTextContents(), [
    "₱1 = 10 min",
    "₱5 = 1 hr",
    "₱10 = 2.5 hrs",
    "₱20 = 6 hrs",
  ]);
  assert.equal(await text(page, "#biz"), "KAVRO WiFi");
  assert.equal(await page.title(), "KAVRO WiFi");
  assert.equal(await text(page, "#clock"), "00:00");
  assert.match(await text(page, "#time-note"), /No time yet/);
  assert.match(await text(page, "#speed"), /5 Mbps down, 2 Mbps up/);
  assert.ok(await visible(page, "#coin-idle"));
  assert.ok(await visible(page, "#voucher-card"), "the daemon holds an active voucher");
  assert.equal(await visible(page, "#pay-card"), false);
  assert.equal(await visible(page, "#setup-card"), false);
  assert.equal(await visible(page, "#last-card"), false);
  assert.equal(await text(page, "#phone"), "This phone: …00:01");
  assert.equal(await visible(page, "#come-back"), false, "nothing bought yet");
  assert.equal(await page.locator("#no-script").count(), 0);
  await checkLayout(page);
  await shot(page, "01-first-visit");
});

test("the page loads at deeper paths, and says what to do without JavaScript", async () => {
  const page = phone1.page;
  for (const deep of ["/pay/done", "/a/b", "/a/b/c.html"]) {
    await page.goto(deep);
    await until(async () => (await page.locator("#rates li").count()) === 4, `prices at ${deep}`);
    await untilText(page, "#time-note", /No time yet/);
  }
  await shot(page, "01b-deep-path");
  await page.goto("/");

  const context = await browser.newContext({
    javaScriptEnabled: false,
    viewport: { width: WIDTH, height: 760 },
    isMobile: true,
  });
  const bare = await context.newPage();
  await bare.goto(`http://127.0.0.1:${PORT}/`);
  assert.ok(await visible(bare, "#no-script"));
  assert.match(await text(bare, "#no-script"), /needs JavaScript[\s\S]*Kailangan/);
  assert.equal(await visible(bare, "#time-card"), false, "no empty cards around the message");
  assert.equal(await visible(bare, "#lang"), false);
  await shot(bare, "01c-no-javascript");
  await context.close();
});

test("test coins buy time, a second phone meanwhile sees busy, the time counts down", async () => {
  const p1 = phone1.page;
  const p2 = phone2.page;
  await p2.goto("/");
  await untilVisible(p2, "#coin-idle");
  assert.equal(await text(p2, "#phone"), "This phone: …00:02");

  await p1.click("#open");
  await untilVisible(p1, "#coin-mine");
  const left = Number(await text(p1, "#win-left"));
  assert.ok(left > 30 && left <= 45, `window closes in ${left} s`);
  assert.ok(await visible(p1, "#test-coins"));
  await p1.click('[data-pulses="5"]');
  await untilText(p1, "#win-total", /^₱5$/);
  assert.equal(await text(p1, "#win-coins"), "1 coin");
  await p1.click('[data-pulses="1"]');
  await untilText(p1, "#win-total", /^₱6$/);
  assert.equal(await text(p1, "#win-coins"), "2 coins");
  await checkLayout(p1);
  await shot(p1, "02-coin-window");

  // The second phone still shows the slot as free and tries to open it.
  await p2.click("#open");
  await untilVisible(p2, "#coin-busy");
  const wait = await untilText(p2, "#busy-wait", /try again in \d+ s/);
  assert.ok(Number(wait.match(/\d+/)[0]) > 0);
  assert.ok(await p2.locator("#retry").isDisabled());
  await checkLayout(p2);
  await shot(p2, "03-busy");

  // While the window is open the page asks more often, but still far below the limit.
  const from = Date.now();
  await sleep(6500);
  const asked = phone1.statusTimes.filter((t) => t >= from).length;
  assert.ok(asked >= 2 && asked <= 5, `${asked} status polls in 6.5 s with the window open`);

  await clickForNotice(p1, "#done", /Thank you! .* added \(₱6\)\./);
  await untilVisible(p1, "#coin-idle");
  const doc = await fetchStatus();
  assert.equal(doc.lastTransaction.amountCentavos, 600);
  assert.equal(await text(p1, "#last-ref"), doc.lastTransaction.ref);
  assert.match(doc.lastTransaction.ref, /^TX-[0-9A-F]{8}$/);
  assert.match(await text(p1, "#last-detail"), /^Coins · ₱6 · .* · Added$/);
  // The customer learns where to come back to see the time left.
  const home = `http://127.0.0.1:${PORT}/`;
  assert.ok(await visible(p1, "#come-back"));
  assert.match(await text(p1, "#come-back"), /open this page again/);
  assert.equal(await text(p1, "#come-back-link"), home);
  assert.equal(await p1.getAttribute("#come-back-link", "href"), home);

  const start = clockSeconds(await text(p1, "#clock"));
  assert.ok(Math.abs(start - doc.session.remainingSeconds) <= 3, `clock ${start} s`);
  assert.match(await text(p1, "#time-note"), /You are online/);
  const running = async () => clockSeconds(await text(p1, "#clock")) <= start - 2;
  await until(running, "the clock to run", 6000);
  await shot(p1, "04-time-running");

  // Once the first phone is done, the second one sees the slot free again.
  await untilVisible(p2, "#coin-idle", 12000);
});

test("vouchers: a short or wrong code is refused, a good one adds time once", async () => {
  const page = phone1.page;
  const before = phone1.posts.length;
  await page.fill("#voucher-code", "ABC");
  await clickForNotice(page, "#voucher-use", /voucher code is not valid/);
  assert.equal(phone1.posts.length, before, "a code too short to be valid is not sent");
  await page.fill("#voucher-code", "- A B -");
  await clickForNotice(page, "#voucher-use", /voucher code is not valid/);
  assert.equal(phone1.posts.length, before, "spaces and dashes do not count");
  await page.fill("#voucher-code", "ABCD-EFGH-IJKL-MNOP-QRSTU");
  await clickForNotice(page, "#voucher-use", /at most 20 letters and digits/);
  assert.equal(phone1.posts.length, before, "a code too long to be valid is not sent");

  await page.fill("#voucher-code", "WRONG-CODE-9");
  await clickForNotice(page, "#voucher-use", /voucher code is not valid/);
  assert.equal(phone1.posts.length, before + 1);
  assert.ok(!(await page.locator("#notice").getAttribute("class")).includes("ok"));
  await checkLayout(page);
  await shot(page, "05-voucher-refused");

  const clockBefore = clockSeconds(await text(page, "#clock"));
  // Typed as read from a printed card: spaces and dashes are left out of what is sent.
  await page.fill("#voucher-code", " " + VOUCHER.toLowerCase().replace(/-/g, " - ") + " ");
  await clickForNotice(page, "#voucher-use", /Voucher accepted: 30 min added\./);
  assert.equal(phone1.voucherCodes.at(-1), VOUCHER.toLowerCase().replace(/-/g, ""));
  assert.equal(await page.inputValue("#voucher-code"), "");
  const clockAfter = clockSeconds(await text(page, "#clock"));
  const gained = clockAfter - clockBefore;
  assert.ok(gained > VOUCHER_SECONDS - 10, `clock ${clockBefore} -> ${clockAfter}`);
  assert.match(await text(page, "#last-detail"), /^Voucher · ₱10 · 30 min · Added$/);

  await page.fill("#voucher-code", VOUCHER);
  await clickForNotice(page, "#voucher-use", /already used on this phone/);

  const p2 = phone2.page;
  await until(() => visible(p2, "#voucher-card"), "voucher card on phone 2");
  await p2.fill("#voucher-code", VOUCHER);
  await clickForNotice(p2, "#voucher-use", /already used on another phone/);
});

test("the language switch turns the page into Filipino and back, and is remembered", async () => {
  const page = phone1.page;
  await page.click("#lang");
  await untilText(page, "#time-card h2", /^Oras ng internet mo$/);
  assert.equal(await text(page, "#lang"), "English");
  assert.equal(await page.getAttribute("html", "lang"), "fil");
  assert.equal(await text(page, "#open"), "Maghulog ng barya");
  assert.match(await text(page, "#notice-text"), /Nagamit na ang voucher/);
  assert.match(await text(page, "#last-detail"), /^Voucher · ₱10 · 30 minuto · Naidagdag na$/);
  await checkLayout(page);
  await shot(page, "06-filipino");

  await page.reload();
  await untilText(page, "#time-note", /Online ka na/);
  assert.equal(await text(page, "#lang"), "English");

  await page.click("#lang");
  await untilText(page, "#time-card h2", /^Your internet time$/);
  assert.equal(await page.getAttribute("html", "lang"), "en");
});

test("the customer pauses the time beside the countdown and resumes it, in both languages", async () => {
  const page = phone1.page;
  await untilVisible(page, "#hold");
  assert.equal(await text(page, "#hold"), "Pause");
  const [clockBox, holdBox] = await Promise.all(
    ["#clock", "#hold"].map((sel) => page.locator(sel).boundingBox()),
  );
  const middle = holdBox.y + holdBox.height / 2;
  assert.ok(middle > clockBox.y && middle < clockBox.y + clockBox.height, "beside the countdown");

  await page.click("#hold");
  await untilText(page, "#hold", /^Resume$/);
  const doc = await fetchStatus();
  assert.equal(doc.session.pausedByCustomer, true);
  assert.ok(await visible(page, "#paused-tag"));
  assert.match(await text(page, "#time-note"), /^Paused\. Your time is kept/);
  const held = await text(page, "#clock");
  assert.equal(clockSeconds(held), doc.session.remainingSeconds);
  await sleep(2200);
  assert.equal(await text(page, "#clock"), held, "a paused clock stands");
  await checkLayout(page);
  await shot(page, "06b-paused-by-customer");

  await page.click("#lang");
  await untilText(page, "#hold", /^Ituloy$/);
  assert.match(await text(page, "#time-note"), /^Naka-pause\. Nakatabi ang oras mo/);
  await checkLayout(page);
  await page.click("#lang");
  await untilText(page, "#hold", /^Resume$/);

  await page.click("#hold");
  await untilText(page, "#hold", /^Pause$/);
  assert.equal((await fetchStatus()).session.pausedByCustomer, false);
  await until(async () => clockSeconds(await text(page, "#clock")) < clockSeconds(held), "the clock to run", 6000);

  // A vendo where the owner turned pausing off says so, and the button goes.
  await page.route("**/api/portal/session/pause", (route) =>
    replyJSON(route, 403, errorBody("pause_disabled")),
  );
  await clickForNotice(page, "#hold", /^Pausing is turned off on this vendo\.$/);
  assert.equal(await visible(page, "#hold"), false);
  await page.unroute("**/api/portal/session/pause");
  await page.reload();
  await untilVisible(page, "#hold");
});

test("states the simulated vendo does not reach, from documents given to the page", async () => {
  const base = await fetchStatus();
  const phone = await newPhone("phone 3", `http://127.0.0.1:${PORT}`);
  const page = phone.page;
  let fake = JSON.parse(JSON.stringify(base));
  let statusReply = null; // {status, body} instead of the fake document, when set
  await page.route("**/api/portal/status", (route) =>
    statusReply
      ? replyJSON(route, statusReply.status, statusReply.body)
      : replyJSON(route, 200, fake),
  );
  // A stand-in for the setup QR code: any PNG will do for the page, so a blocky pattern is drawn.
  const scratch = await browser.newPage();
  await scratch.setContent("<canvas width=174 height=174></canvas>");
  await scratch.evaluate(() => {
    const g = document.querySelector("canvas").getContext("2d");
    g.fillStyle = "#fff";
    g.fillRect(0, 0, 174, 174);
    g.fillStyle = "#000";
    for (let y = 0; y < 29; y++) {
      for (let x = 0; x < 29; x++) {
        if ((x * 7 + y * 13 + x * y) % 3 === 0) g.fillRect(x * 6, y * 6, 6, 6);
      }
    }
  });
  const png = await scratch.locator("canvas").screenshot();
  await scratch.close();
  await page.route("**/api/portal/setup/qr.png*", (route) =>
    route.fulfill({ status: 200, contentType: "image/png", body: png }),
  );

  // Setup in progress, a paused session, the coin reader offline, the owner's texts in Filipino.
  fake.business = {
    businessName: "Aling Nena Piso WiFi",
    supportContact: "Text 0917 555 0101",
    termsText: "Walang refund ang nahulog na barya.\nBawal ang pag-download ng malalaking file.",
    defaultLanguage: "fil",
    accentColor: "#E4572E",
  };
  fake.session = { ...base.session, paused: true, remainingSeconds: 1234 };
  fake.slot = { ...base.slot, state: "offline", testCoins: false };
  fake.setup = {
    code: "K7P-42QX",
    claimUrl: "https://cloud.invalid/claim/K7P42QX",
    qr: "/api/portal/setup/qr.png",
  };
  await page.goto("/");
  await untilText(page, "#biz", /^Aling Nena Piso WiFi$/);
  assert.equal(await page.getAttribute("html", "lang"), "fil");
  const header = await page.locator(".top").evaluate((el) => getComputedStyle(el).backgroundColor);
  assert.equal(header, "rgb(228, 87, 46)");
  assert.ok(await visible(page, "#paused-tag"));
  assert.equal(await text(page, "#paused-tag"), "NAKA-PAUSE");
  assert.match(await text(page, "#time-note"), /^Naka-pause/);
  assert.equal(await text(page, "#clock"), "20:34");
  assert.ok(await visible(page, "#coin-offline"));
  assert.equal(await text(page, "#setup-code"), "K7P-42QX");
  assert.equal(
    await text(page, "#setup-online"),
    "Ikonekta sa internet ang phone na ito para sa setup",
  );
  assert.equal(await text(page, "#setup-link"), "https://cloud.invalid/claim/K7P42QX");
  const qrShown = () => page.locator("#setup-qr").evaluate((img) => img.naturalWidth > 0);
  await until(qrShown, "the QR image");
  assert.equal(await text(page, "#support"), "Kailangan ng tulong? Text 0917 555 0101");
  await checkLayout(page);
  await shot(page, "07-setup-paused-offline");
  await sleep(1500);
  assert.equal(await text(page, "#clock"), "20:34", "a paused clock stands still");

  // Asking for setup access: the vendo refuses a sixth phone.
  await page.route("**/api/portal/setup/online", (route) =>
    replyJSON(route, 429, errorBody("setup_limit")),
  );
  await clickForNotice(page, "#setup-online", /Nabigyan na ng setup access ang 5 phone/);

  // Online payment of a package, followed until the cloud says it is paid.
  fake = JSON.parse(JSON.stringify(base));
  fake.payments = { available: true, reason: null };
  fake.session = null;
  fake.lastTransaction = null;
  const payId = "0f8fad5b-d9cb-469f-a165-70867728950e";
  let payState = "pending";
  let payBody = null;
  await page.route("**/api/portal/payments", (route) => {
    payBody = route.request().postDataJSON();
    const checkoutUrl = "https://cloud.invalid/pay/" + payId;
    replyJSON(route, 201, { paymentId: payId, status: "pending", checkoutUrl });
  });
  await page.route("**/api/portal/payments/" + payId, (route) =>
    replyJSON(route, 200, { paymentId: payId, status: payState }),
  );
  await page.click("#notice-close");
  await page.click("#lang"); // to English, chosen by the customer from now on
  await poke(page);
  await untilVisible(page, "#pay-card");
  // The setup went away while the page was open: the card says the vendo was claimed.
  assert.equal(await visible(page, "#setup-pending"), false);
  assert.ok(await visible(page, "#setup-done"));
  await page.click('#pay-packages [data-amount="500"]');
  await untilText(page, "#pay-state", /Waiting for your payment of ₱5/);
  assert.deepEqual(payBody, { amountCentavos: 500 });
  assert.equal(await page.getAttribute("#pay-link", "href"), "https://cloud.invalid/pay/" + payId);
  await checkLayout(page);
  await shot(page, "08-payment-waiting");
  payState = "paid";
  await untilText(page, "#pay-state", /Payment received!/, 10000);
  assert.equal(await visible(page, "#pay-link"), false);

  // The time bought online arrives: the page tells so and forgets the payment.
  fake = JSON.parse(JSON.stringify(fake));
  fake.session = { ...base.session, remainingSeconds: 3600, paused: false, routerAuthorized: true };
  fake.lastTransaction = {
    ...base.lastTransaction,
    ref: "TX-0F8FAD5B",
    kind: "payment_credit",
    amountCentavos: 500,
    seconds: 3600,
    status: "credited",
  };
  await untilText(page, "#notice-text", /Thank you! 1 hr added \(₱5\)\./, 10000);
  assert.equal(await visible(page, "#pay-follow"), false);
  assert.match(await text(page, "#last-detail"), /^Online payment · ₱5 · 1 hr · Added$/);

  // Refused coin windows and polls: each error code gets its own words.
  fake.slot = { ...base.slot, state: "idle" };
  await poke(page);
  await untilVisible(page, "#coin-idle");
  const openReplies = [
    [503, "storage_full", /storage is full/],
    [503, "coin_reader_offline", null], // the coin card itself says offline
    [404, "client_not_found", /cannot see your phone/],
    [429, "rate_limited", /Too many requests/],
    [503, "server_busy", /The vendo is busy/],
    [503, "something_new", /Something went wrong \(something_new\)/],
  ];
  for (const [status, code, re] of openReplies) {
    await page.unroute("**/api/portal/coin-window");
    await page.route("**/api/portal/coin-window", (route) =>
      replyJSON(route, status, { ...errorBody(code), retryInSeconds: 0 }),
    );
    if (re) {
      await clickForNotice(page, "#open", re);
    } else {
      fake.slot = { ...base.slot, state: "offline" };
      await page.click("#open");
      await untilVisible(page, "#coin-offline");
      fake.slot = { ...base.slot, state: "idle" };
      await poke(page);
      await untilVisible(page, "#coin-idle");
    }
    if (code === "storage_full") await shot(page, "09-storage-full");
  }

  // A phone out of voucher tries is told how long it must wait, in either language.
  await page.route("**/api/portal/voucher", (route) =>
    replyJSON(route, 429, errorBody("rate_limited")),
  );
  fake.vouchers = { available: true };
  await poke(page);
  await untilVisible(page, "#voucher-card");
  await page.fill("#voucher-code", "ABCD-1234");
  await clickForNotice(page, "#voucher-use", /Please wait 10 minutes/);
  await shot(page, "10-voucher-wait");
  await page.click("#lang");
  await untilText(page, "#notice-text", /Maghintay ng 10 minuto/);
  await page.click("#lang");
  await untilText(page, "#time-card h2", /^Your internet time$/);

  // A refused status poll shows until a poll succeeds; an unknown phone is told what to do.
  statusReply = { status: 429, body: errorBody("rate_limited") };
  await page.reload();
  await untilText(page, "#notice-text", /Too many requests/);
  statusReply = null;
  fake.client = { known: false, macHint: null, randomizedMac: false };
  await poke(page);
  await untilText(page, "#notice-text", /cannot see your phone/);
  assert.equal(await visible(page, "#phone"), false);
  await phone.context.close();
});

test("the page broke no content rule, reached nothing outside the vendo and polled gently", () => {
  for (const phone of phones) {
    assert.deepEqual(phone.problems, [], phone.name);
    // Polls in any 60 s stretch, against the vendo's 120 a minute.
    let most = 0;
    for (let i = 0; i < phone.statusTimes.length; i++) {
      const from = phone.statusTimes[i];
      const within = phone.statusTimes.filter((t) => t >= from && t < from + 60000);
      most = Math.max(most, within.length);
    }
    assert.ok(most <= 60, `${phone.name}: ${most} status polls within 60 s`);
  }
});
