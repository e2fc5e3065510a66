// Drives the customer page's setup state in headless Chromium against a running kavrod that
// has no identity and a fake cloud on loopback. Started by run_setup_test.py, which gives in
// the environment:
//   KAVRO_PORTAL_PORT    the portal's port on 127.0.0.1
//   KAVRO_CLAIM_URL      a loopback control address: a POST with ?code=<code> makes the fake
//                        cloud claim the router showing that code
//   KAVRO_SCREENSHOT_DIR where the screenshots go
"use strict";

const assert = require("node:assert/strict");
const http = require("node:http");
const { test, before, after } = require("node:test");
const { chromium } = require("playwright-core");
const { until, shot } = require("./page_helpers");

const PORT = Number(process.env.KAVRO_PORTAL_PORT);
const CLAIM_URL = process.env.KAVRO_CLAIM_URL;
const CHROMIUM = process.env.KAVRO_CHROMIUM || "/usr/bin/chromium";
// Pixels per QR module and quiet-zone modules on each side of the image.
const MODULE_PX = 6;
const QUIET = 4;

let browser;

function httpJSON(method, url) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method }, (res) => {
      let body = "";
      res.setEncoding("utf8");
      res.on("data", (d) => (body += d));
      res.on("end", () => {
        try {
          resolve({ status: res.statusCode, doc: body ? JSON.parse(body) : null });
        } catch (e) {
          reject(e);
        }
      });
    });
    req.on("error", reject);
    req.end();
  });
}

before(async () => {
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox"] });
});

after(async () => {
  if (browser) await browser.close();
});

test("the setup card shows the code and QR image, then the claimed state", async () => {
  const base = `http://127.0.0.1:${PORT}`;
  const context = await browser.newContext({
    baseURL: base,
    viewport: { width: 360, height: 760 },
    isMobile: true,
    locale: "en-PH",
  });
  context.setDefaultTimeout(10000);
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push("page error: " + e.message));
  page.on("console", (m) => {
    if (/Content.Security.Policy|Refused to/i.test(m.text())) problems.push(m.text());
  });
  page.on("request", (r) => {
    const url = new URL(r.url());
    if (url.protocol !== "data:" && url.origin !== base) {
      problems.push("request outside the vendo: " + r.url());
    }
  });

  const status = await until(async () => {
    const s = await httpJSON("GET", `${base}/api/portal/status`);
    return s.doc && s.doc.setup ? s.doc : false;
  }, "a setup code in the status");
  const code = status.setup.code;

  await page.goto("/");
  await until(() => page.locator("#setup-pending").isVisible(), "the setup code on the page");
  assert.equal((await page.locator("#setup-code").textContent()).trim(), code);
  assert.equal(await page.locator("#setup-link").getAttribute("href"), status.setup.claimUrl);
  assert.equal(await page.locator("#setup-done").isVisible(), false);

  // The QR image loaded from the vendo: a square of whole modules with its quiet zone.
  const img = await until(async () => {
    const size = await page.locator("#setup-qr").evaluate((el) => ({
      complete: el.complete,
      width: el.naturalWidth,
      height: el.naturalHeight,
      src: el.getAttribute("src"),
    }));
    return size.complete && size.width > 0 ? size : false;
  }, "the QR image to load");
  assert.equal(img.width, img.height);
  assert.equal(img.width % MODULE_PX, 0);
  assert.ok(img.width / MODULE_PX >= 21 + 2 * QUIET, `QR image only ${img.width} px wide`);
  assert.ok(img.src.startsWith("/api/portal/setup/qr.png"), img.src);
  await shot(page, "setup-code");

  const claimed = await httpJSON("POST", `${CLAIM_URL}?code=${encodeURIComponent(code)}`);
  assert.equal(claimed.status, 200);
  // The vendo polls the cloud every 5 seconds; then its status has no setup any more.
  await until(async () => {
    const s = await httpJSON("GET", `${base}/api/portal/status`);
    return s.doc && s.doc.setup === null;
  }, "the vendo to be claimed", 30000);
  // A page that becomes visible asks for a fresh status at once.
  await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
  await until(() => page.locator("#setup-done").isVisible(), "the claimed state on the page");
  assert.equal(await page.locator("#setup-pending").isVisible(), false);
  assert.match(await page.locator("#setup-done").textContent(), /set up/i);
  await shot(page, "setup-claimed");

  assert.deepEqual(problems, []);
  await context.close();
});
