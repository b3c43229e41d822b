// The page with the program's own bridge (ui/bridge.js) instead of the stand-in: its channel to
// the program is a stand-in of Qt's QWebChannel that comes up late, or never.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './lib/browser.mjs';
import { text, snapshot } from './lib/dom.mjs';
import { installFakeClock, tick } from './lib/fake_clock.mjs';
import { startPageServer } from './lib/page_server.mjs';
import { installWatchers, pageProblems } from './lib/page_watch.mjs';
import { skip } from './lib/suite.mjs';

const BRIDGE_SCRIPT = fs.readFileSync(new URL('../../ui/bridge.js', import.meta.url), 'utf8');

// Qt's side of the channel: `transport` puts qt.webChannelTransport in place; the channel calls
// back after `connectMs` (never when null). Each command answers with a GPU record.
function channelInit({ transport, connectMs }) {
  localStorage.setItem('vm_lang', 'de');
  if (!transport) return;
  window.qt = { webChannelTransport: {} };
  const signal = () => {
    const fns = [];
    return { connect: (fn) => fns.push(fn), emit: (...args) => fns.forEach((fn) => fn(...args)) };
  };
  window.__calls = [];
  window.QWebChannel = function (_transport, ready) {
    const core = {
      replied: signal(), filesDropped: signal(), dragHovered: signal(), dragCancelled: signal(),
      call(id, name, args) {
        window.__calls.push(name);
        setTimeout(() => core.replied.emit(id, true, JSON.stringify({ has_cuda: false, has_vulkan: true, gpu_name: '' })), 0);
      },
      homeDir(reply) { reply('/home/ada'); },
      join(dir, name, reply) { reply(`${dir}/${name}`); },
    };
    if (connectMs !== null) setTimeout(() => ready({ objects: { core } }), connectMs);
  };
}

describe('the page with its real bridge', { skip }, () => {
  let browser, server;
  before(async () => {
    browser = await launchBrowser();
    server = await startPageServer();
  });
  after(async () => {
    if (browser) await browser.close();
    if (server) await server.close();
  });

  async function withBridge(channel, fn) {
    const context = await browser.createBrowserContext();
    try {
      const page = await context.newPage();
      await installFakeClock(page);
      await installWatchers(page);
      await page.evaluateOnNewDocument(channelInit, channel);
      await page.evaluateOnNewDocument(BRIDGE_SCRIPT);
      await page.goto(server.url, { waitUntil: 'load' });
      await fn(page);
      assert.deepEqual(await pageProblems(page), []);
      assert.deepEqual(server.requests, []);
    } finally {
      server.requests.length = 0;
      await context.close();
    }
  }

  test('a channel that comes up after 3 s: the page is wired then and its calls are answered', () => withBridge({ transport: true, connectMs: 3000 }, async (page) => {
    await tick(page, 2990);
    assert.equal(await text(page, '#gpu-badge'), 'Detecting GPU...');
    await tick(page, 100);
    assert.equal(await text(page, '#gpu-badge'), '◆ Vulkan');
    assert.equal((await snapshot(page)).error, null);
    assert.deepEqual(await page.evaluate(() => window.__calls), ['detect_gpu']);
    assert.equal(await page.evaluate(() => window.velmora.join('/home/ada', 'a.png')), '/home/ada/a.png');
  }));

  for (const [name, channel] of [
    ['no channel at all', { transport: false, connectMs: null }],
    ['a channel that never answers', { transport: true, connectMs: null }],
    ['a channel that answers too late', { transport: true, connectMs: 30_000 }],
  ]) {
    test(`${name}: the page gives up after its wait, says so, and every call fails`, () => withBridge(channel, async (page) => {
      const answers = page.evaluate(() => Promise.allSettled([window.velmora.call('detect_gpu', {}), window.velmora.homeDir()])
        .then((all) => all.map((a) => a.status + ': ' + (a.reason ?? a.value))));
      await tick(page, 9_900);
      assert.equal((await snapshot(page)).error, null, 'still waiting');
      await tick(page, 400);
      const { error } = await snapshot(page);
      assert.match(error, /^⚠ Bridge fehlt: .*\(ui\/bridge\.js\)\.$/);
      const failed = 'rejected: Bridge fehlt: der Kanal zum Programm (Qt WebChannel) kam nicht zustande';
      assert.deepEqual(await answers, [failed, failed]);
      assert.equal(await page.evaluate(() => window.velmora.call('copy_file', { src: 'a', dst: 'b' }).catch((e) => 'rejected: ' + e)), failed);

      // The page stays without its bridge, even when the channel comes later.
      await tick(page, 30_000);
      await page.click('#open-btn');
      assert.equal(await text(page, '#gpu-badge'), 'Detecting GPU...');
      assert.equal((await snapshot(page)).error, error);
      assert.deepEqual(await page.evaluate(() => window.__calls || []), []);
    }));
  }
});
