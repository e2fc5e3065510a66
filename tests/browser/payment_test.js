// Drives an online payment on the customer page in headless Chromium against a running kavrod
// enrolled at a fake cloud on loopback. Started by run_payment_test.py, which gives in the
// environment:
//   KAVRO_PORTAL_PORT    the portal's port on 127.0.0.1
//   KAVRO_CLOUD_CONTROL  a loopback control address acting on the fake cloud: POST
//                        /pay?id=<payment id>&seconds=<n>, /refuse?code=<code>, /fail, /clear
//   KAVRO_SCREENSHOT_DIR where the screenshots go
"use strict";

const assert = require("node:assert/strict");
const { test, before, after } = require("node:test");
const { chromium } = require("playwright-core");
const { until, shot, httpJSON, openPhonePage } = require("./page_helpers");

const PORT = Number(process.env.KAVRO_PORTAL_PORT);
const CONTROL = process.env.KAVRO_CLOUD_CONTROL;
const CHROMIUM = process.env.KAVRO_CHROMIUM || "/usr/bin/chromium";
const PAY_ID = /^[0-9a-f-]{36}$/;
const START_FAILED = /The payment could not be started\. Please try again in a moment\./;

let browser;

async function control(path) {
  const res = await httpJSON("POST", CONTROL + path);
  assert.equal(res.status, 200, `control ${path}`);
  return res.doc;
}

async function text(page, selector) {
  return (await page.locator(selector).textContent()).trim();
}

function untilText(page, selector, re, timeout) {
  return until(async () => re.test(await text(page, selector)), `${selector} to match ${re}`,
    timeout);
}

// "1:09:58" or "09:58" as seconds.
function clockSeconds(t) {
  return t.split(":").map(Number).reduce((acc, n) => acc * 60 + n, 0);
}

// Chooses the package of `amount` and waits for the page's error text; the payment card offers
// the packages again afterwards.
async function refusedStart(page, amount, name) {
  if (await page.locator("#notice").isVisible()) await page.click("#notice-close");
  await page.click(`#pay-packages [data-amount="${amount}"]`);
  // A closed message keeps its text, so only a visible one counts.
  await until(
    async () =>
      (await page.locator("#notice").isVisible()) &&
      START_FAILED.test(await text(page, "#notice-text")),
    "the error text",
  );
  assert.equal(await page.locator("#pay-follow").isVisible(), false);
  assert.ok(await page.locator("#pay-choose").isVisible());
  await shot(page, name);
}

before(async () => {
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox"] });
});

after(async () => {
  if (browser) await browser.close();
});

test("a package paid online: refused and failed starts, pending, paid, time running", async () => {
  const base = `http://127.0.0.1:${PORT}`;
  // The sync cycle has reached the cloud and learned that payments are available.
  const doc = await until(
    async () => {
      const s = await httpJSON("GET", `${base}/api/portal/status`);
      return s.doc && s.doc.payments && s.doc.payments.available ? s.doc : false;
    },
    "payments to be available",
    30000,
    1000,
  );
  assert.equal(doc.session, null);
  const rate = doc.pricing.rates[0];

  const { context, page, problems } = await openPhonePage(browser, base);
  const answers = []; // [method, path, status] of the page's payment requests
  page.on("response", (r) => {
    const url = new URL(r.url());
    if (url.pathname.startsWith("/api/portal/payments")) {
      answers.push([r.request().method(), url.pathname, r.status()]);
    }
  });

  await page.goto("/");
  await until(() => page.locator("#pay-card").isVisible(), "the payment card");
  const button = page.locator(`#pay-packages [data-amount="${rate.amountCentavos}"]`);
  assert.equal(await button.count(), 1);

  // The cloud refuses the payment, then fails outright: the vendo answers 502 both times and
  // the page says the payment could not be started.
  await control("/refuse?code=payment_declined");
  await refusedStart(page, rate.amountCentavos, "payment-refused");
  await control("/clear");
  await control("/fail");
  await refusedStart(page, rate.amountCentavos, "payment-failed");
  await control("/clear");
  assert.deepEqual(answers.splice(0), [
    ["POST", "/api/portal/payments", 502],
    ["POST", "/api/portal/payments", 502],
  ]);

  // A payment the cloud takes: the page waits for it with a link to the cloud's payment page.
  await page.click("#notice-close");
  await button.click();
  await untilText(page, "#pay-state", /^Waiting for your payment of ₱\d/);
  const link = await page.getAttribute("#pay-link", "href");
  const id = link.split("/").pop();
  assert.match(id, PAY_ID);
  assert.ok(await page.locator("#pay-link").isVisible());
  await shot(page, "payment-pending");

  // The page follows the payment; while the cloud cannot answer it says so and keeps trying.
  await until(() => answers.some((a) => a[0] === "GET" && a[2] === 200), "a followed payment");
  await control("/fail");
  await untilText(page, "#pay-state", /Cannot check the payment right now\. Still trying…$/);
  await control("/clear");
  await untilText(page, "#pay-state", /^Waiting for your payment of ₱\d+…$/);
  assert.deepEqual(answers[0], ["POST", "/api/portal/payments", 201]);
  const follows = answers.slice(1);
  assert.ok(follows.every((a) => a[0] === "GET" && a[1] === "/api/portal/payments/" + id));
  assert.ok(follows.some((a) => a[2] === 502), JSON.stringify(answers));

  // The customer pays at the cloud, which then tells the vendo to grant the package's time.
  const request = await control(`/pay?id=${id}&seconds=${rate.seconds}`);
  assert.equal(request.amountCentavos, rate.amountCentavos);
  assert.match(request.clientMac, /^([0-9a-f]{2}:){5}[0-9a-f]{2}$/);
  await untilText(page, "#pay-state", /^Payment received!/);
  assert.equal(await page.locator("#pay-link").isVisible(), false);
  await shot(page, "payment-paid");

  // The time arrives: the page thanks the customer, forgets the payment and counts down.
  await untilText(page, "#notice-text", /^Thank you! .* added \(₱\d+\)\.$/, 20000);
  assert.equal(await page.locator("#pay-follow").isVisible(), false);
  assert.match(await text(page, "#last-detail"), /^Online payment · ₱\d+ · .* · Added$/);
  const start = clockSeconds(await text(page, "#clock"));
  assert.ok(start > rate.seconds - 30 && start <= rate.seconds, `clock ${start} s`);
  assert.match(await text(page, "#time-note"), /You are online/);
  await until(
    async () => clockSeconds(await text(page, "#clock")) <= start - 2,
    "the clock to run",
    6000,
  );
  await shot(page, "payment-time-running");

  assert.deepEqual(problems, []);
  await context.close();
});
