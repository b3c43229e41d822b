// ui/bridge.js against a stand-in of Qt's web channel: the job reports of the signal progressed(json)
// reach every onProgress listener as objects.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './lib/browser.mjs';
import { skip } from './lib/suite.mjs';

const BRIDGE = fs.readFileSync(new URL('../../ui/bridge.js', import.meta.url), 'utf8');

// Qt's QWebChannel and the shell's "core" object, with signals the test can raise.
function channelInit(withProgress) {
  const signal = () => {
    const fns = [];
    return { connect: (fn) => fns.push(fn), emit: (...args) => fns.forEach((fn) => fn(...args)), heard: () => fns.length > 0 };
  };
  const core = { replied: signal(), filesDropped: signal(), dragHovered: signal(), dragCancelled: signal(), call() {} };
  if (withProgress) core.progressed = signal();
  window.__core = core;
  window.qt = { webChannelTransport: {} };
  window.QWebChannel = function (transport, ready) { ready({ objects: { core } }); };
}

describe('bridge.js', { skip }, () => {
  let browser = null;
  before(async () => { browser = await launchBrowser(); });
  after(async () => { if (browser) await browser.close(); });

  async function bridgePage(withProgress) {
    const context = await browser.createBrowserContext();
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto('about:blank');
    await page.evaluate(channelInit, withProgress);
    await page.evaluate(BRIDGE);
    await page.waitForFunction(() => window.velmora && window.__core.filesDropped.heard());
    return { page, errors, close: () => context.close() };
  }

  test('progressed(json): parsed objects to every listener, anything else dropped', async () => {
    const { page, errors, close } = await bridgePage(true);
    try {
      const got = await page.evaluate(() => {
        const seen = [];
        window.velmora.onProgress((e) => seen.push(['a', e]));
        window.velmora.onProgress((e) => seen.push(['b', e.job_id]));
        const sent = [
          '{"job_id":"job-1-5","stage":"upscale","done":3,"total":12,"fraction":0.27}',
          'not json', '[1,2]', 'null', '42', '"text"', '',
          '{"job_id":"job-1-5","index":0,"count":2,"result":{"success":true}}',
        ];
        sent.forEach((json) => window.__core.progressed.emit(json));
        return seen;
      });
      assert.deepEqual(got, [
        ['a', { job_id: 'job-1-5', stage: 'upscale', done: 3, total: 12, fraction: 0.27 }], ['b', 'job-1-5'],
        ['a', { job_id: 'job-1-5', index: 0, count: 2, result: { success: true } }], ['b', 'job-1-5'],
      ]);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('a shell without the signal: the bridge still connects, listeners simply hear nothing', async () => {
    const { page, errors, close } = await bridgePage(false);
    try {
      const dropped = await page.evaluate(() => {
        const seen = [];
        window.velmora.onProgress((e) => seen.push(e));
        window.velmora.onFileDrop((paths) => seen.push(paths));
        window.__core.filesDropped.emit(['/home/ada/a.png']);
        return seen;
      });
      assert.deepEqual(dropped, [['/home/ada/a.png']]);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});
