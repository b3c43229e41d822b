// Shared setup of the page test files: one browser and one page server per file, a fresh browser
// context per page, and a check that the page met no script error, policy violation or outside
// request.
import assert from 'node:assert/strict';
import { before, after } from 'node:test';
import { findChromium, launchBrowser } from './browser.mjs';
import { startPageServer } from './page_server.mjs';
import { openPage } from './page_harness.mjs';

// What a run sends for the page's default choices, in the request's field order.
export const DEFAULT_SETTINGS = Object.freeze({
  model: 'realesrgan-x4plus', scale: 4, target_size: 3000, fit_mode: 'fill_black',
  output_format: 'jpg', jpg_quality: 95, force_cpu: false,
});

// For describe(..., { skip }): why the browser tests cannot run here, or false.
export const skip = findChromium() ? false : 'skipped: chromium not found on PATH (set VELMORA_CHROMIUM)';

// Registers the hooks; returns withPage(opts, fn), which opens a page, runs fn(ui) and closes it.
export function pageSuite() {
  let browser = null;
  let server = null;
  before(async () => {
    browser = await launchBrowser();
    server = await startPageServer();
  });
  after(async () => {
    if (browser) await browser.close();
    if (server) await server.close();
  });
  return async function withPage(opts, fn) {
    const ui = await openPage(browser, server, opts);
    try {
      await fn(ui);
      assert.deepEqual(await ui.problems(), [], 'the page ran into problems');
    } finally {
      server.requests.length = 0;
      await ui.close();
    }
  };
}

// The last file name component, as the page shows it.
export function baseName(path) {
  return path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
}

// A command's JSON without its job id, to compare with the JSON of the request alone.
export function withoutJob(json) {
  const { job_id: _job, ...rest } = JSON.parse(json);
  return JSON.stringify(rest);
}
