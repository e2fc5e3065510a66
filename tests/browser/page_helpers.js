// Helpers shared by the page tests.
"use strict";

const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls `fn` every `every` ms until it returns something truthy; fails with the last value after
// `timeout` ms.
async function until(fn, what, timeout = 10000, every = 100) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}; last: ${last}`);
    await sleep(every);
  }
}

// Saves a full-page screenshot as `name`.png in KAVRO_SCREENSHOT_DIR.
async function shot(page, name) {
  const dir = process.env.KAVRO_SCREENSHOT_DIR;
  fs.mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, name + ".png"), fullPage: true });
}

// A request without a body to `url`: its status and its JSON body (null when empty).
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

// A phone-sized page of the vendo at `base`, with `problems` collecting what must never happen:
// page errors, CSP refusals and requests that leave the vendo.
async function openPhonePage(browser, base) {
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
  return { context, page, problems };
}

module.exports = { sleep, until, shot, httpJSON, openPhonePage };
