// Helpers shared by the page tests.
"use strict";

const fs = require("node:fs");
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

module.exports = { sleep, until, shot };
