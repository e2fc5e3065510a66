// Drives the customer page's setup state in headless Chromium against a running kavrod that
// has no identity and a fake cloud on loopback. Started by run_setup_test.py, which gives in
// the environment:
//   KAVRO_PORTAL_PORT    the portal's port on 127.0.0.1
//   KAVRO_CLOUD_CONTROL  a loopback control address: a POST to /expire?code=<code> lets the
//                        setup showing that code run out, /claim?code=<code> claims the router
//   KAVRO_SCREENSHOT_DIR where the screenshots go
"use strict";

const assert = require("node:assert/strict");
const { test, before, after } = require("node:test");
const { chromium } = require("playwright-core");
const { until, shot, httpJSON, openPhonePage } = require("./page_helpers");

const PORT = Number(process.env.KAVRO_PORTAL_PORT);
const CONTROL = process.env.KAVRO_CLOUD_CONTROL;
const CHROMIUM = process.env.KAVRO_CHROMIUM || "/usr/bin/chromium";
// Pixels per QR module and quiet-zone modules on each side of the image.
const MODULE_PX = 6;
const QUIET = 4;

let browser;

before(async () => {
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox"] });
});

after(async () => {
  if (browser) await browser.close();
});

// The vendo answers at most 120 status requests a minute from one address; the test asks for
// one a second.
const STATUS_EVERY_MS = 1000;

// The setup document once it shows a code other than `previous`.
function untilSetup(base, previous) {
  return until(
    async () => {
      const s = await httpJSON("GET", `${base}/api/portal/status`);
      return s.doc && s.doc.setup && s.doc.setup.code !== previous ? s.doc.setup : false;
    },
    "a new setup code in the status",
    30000,
    STATUS_EVERY_MS,
  );
}

// The QR image as the page has it, once loaded.
function loadedQR(page) {
  return until(async () => {
    const img = await page.locator("#setup-qr").evaluate((el) => ({
      complete: el.complete,
      width: el.naturalWidth,
      height: el.naturalHeight,
      src: el.getAttribute("src"),
    }));
    return img.complete && img.width > 0 ? img : false;
  }, "the QR image to load");
}

test("the setup card shows the code and QR image, a new code after expiry, then claimed", async () => {
  const base = `http://127.0.0.1:${PORT}`;
  const { context, page, problems } = await openPhonePage(browser, base);

  const first = await untilSetup(base, null);

  await page.goto("/");
  await until(() => page.locator("#setup-pending").isVisible(), "the setup code on the page");
  assert.equal((await page.locator("#setup-code").textContent()).trim(), first.code);
  assert.equal(await page.locator("#setup-link").getAttribute("href"), first.claimUrl);
  assert.equal(await page.locator("#setup-done").isVisible(), false);

  // The QR image loaded from the vendo: a square of whole modules with its quiet zone.
  const img = await loadedQR(page);
  assert.equal(img.width, img.height);
  assert.equal(img.width % MODULE_PX, 0);
  assert.ok(img.width / MODULE_PX >= 21 + 2 * QUIET, `QR image only ${img.width} px wide`);
  assert.ok(img.src.startsWith("/api/portal/setup/qr.png"), img.src);
  await shot(page, "setup-code");

  // The setup runs out at the cloud: the vendo starts a new one, and the page shows the new
  // code with the new code's image, never the old image.
  assert.equal((await httpJSON("POST", `${CONTROL}/expire?code=${first.code}`)).status, 200);
  const second = await untilSetup(base, first.code);
  await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
  await until(
    async () => (await page.locator("#setup-code").textContent()).trim() === second.code,
    "the new code on the page",
  );
  const img2 = await loadedQR(page);
  assert.notEqual(img2.src, img.src);
  assert.ok(img2.src.includes(encodeURIComponent(second.code)), img2.src);
  const code = second.code;

  const claimed = await httpJSON("POST", `${CONTROL}/claim?code=${encodeURIComponent(code)}`);
  assert.equal(claimed.status, 200);
  // The vendo polls the cloud every 5 seconds; then its status has no setup any more.
  await until(async () => {
    const s = await httpJSON("GET", `${base}/api/portal/status`);
    return s.doc && s.doc.setup === null;
  }, "the vendo to be claimed", 30000, STATUS_EVERY_MS);
  // A page that becomes visible asks for a fresh status at once.
  await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
  await until(() => page.locator("#setup-done").isVisible(), "the claimed state on the page");
  assert.equal(await page.locator("#setup-pending").isVisible(), false);
  assert.match(await page.locator("#setup-done").textContent(), /set up/i);
  await shot(page, "setup-claimed");

  assert.deepEqual(problems, []);
  await context.close();
});
