// One page of ui/index.html in its own browser context, with the stand-in bridge, fake timers and
// watchers for script errors, policy violations, outside requests and blob: URLs.
import { installFakeClock, tick, clockNow } from './fake_clock.mjs';
import { installStandin } from './standin_bridge.mjs';
import { snapshot, waitFor } from './dom.mjs';
import { installWatchers, pageProblems, blobUrls } from './page_watch.mjs';

export const START_MS = Date.UTC(2024, 4, 1, 12, 0, 0);

// Page settings made before its script runs: the stored language and the ticker's random source.
function settingsInit(opts) {
  if (opts.lang !== null) {
    try { if (localStorage.getItem('vm_lang') === null) localStorage.setItem('vm_lang', opts.lang); } catch { /* opaque origin */ }
  }
  if (opts.random !== null) Math.random = () => opts.random;
}

export class PageUi {
  constructor(context, page, server) {
    this.context = context;
    this.page = page;
    this.server = server;
    this.consoleErrors = [];
  }

  tick(ms) { return tick(this.page, ms); }
  now() { return clockNow(this.page); }
  snapshot() { return snapshot(this.page); }
  waitFor(fn, opts, ...args) { return waitFor(this.page, fn, opts, ...args); }

  // The bridge uses so far: { fn, name?, json?, path? }.
  log() { return this.page.evaluate(() => window.__standin.log.slice()); }
  async commands(name) {
    const calls = (await this.log()).filter((e) => e.fn === 'call');
    return name === undefined ? calls : calls.filter((e) => e.name === name);
  }
  pending() { return this.page.evaluate(() => window.__standin.pending()); }
  // Settles the open call with this label (the oldest one when several are open).
  async settle(label, answer) {
    await this.page.evaluate((l, a) => {
      const p = window.__standin.pending().find((x) => x.label === l && !x.done);
      if (!p) throw new Error('no open call ' + l);
      window.__standin.settle(p.index, a);
    }, label, answer);
    await this.flush();
  }
  async settleIndex(index, answer) {
    await this.page.evaluate((i, a) => window.__standin.settle(i, a), index, answer);
    await this.flush();
  }
  setAnswer(name, answer) { return this.page.evaluate((n, a) => window.__standin.setAnswer(n, a), name, answer); }
  setFile(path, file) { return this.page.evaluate((p, f) => window.__standin.setFile(p, f), path, file); }
  async drop(paths) { await this.page.evaluate((p) => window.__standin.drop(p), paths); await this.flush(); }
  async hover() { await this.page.evaluate(() => window.__standin.hover()); }
  async cancelDrag() { await this.page.evaluate(() => window.__standin.cancel()); }
  // Job reports: emit(event) hands one to the page; jobId(name) is the job id of the last such call.
  async emit(event) { await this.page.evaluate((e) => window.__standin.emit(e), event); await this.flush(); }
  async jobId(name) { return JSON.parse((await this.commands(name)).at(-1).json).job_id; }
  async installBridge() { await this.page.evaluate(() => window.__standin.install()); }
  flush() { return this.page.evaluate(() => window.__fakeClock.flush()); }
  blobs() { return blobUrls(this.page); }

  async click(selector) {
    await this.page.click(selector);
    await this.flush();
  }
  async select(selector, value) {
    await this.page.select(selector, value);
    await this.flush();
  }

  // Loads a path in single mode through the open dialog and waits for the preview's info.
  async loadImage(path) {
    await this.setAnswer('open_files_dialog', { value: [path] });
    await this.click('#open-btn');
    await this.waitForInfo(path);
  }
  // Waits until the page has been handed the bytes of path count times in all.
  async waitForRead(path, count = 1) {
    await this.waitFor((p, n) => window.__standin.log.filter((e) => e.fn === 'readFile done' && e.path === p).length >= n,
      { message: `${count} reads of ${path}` }, path, count);
    await this.flush();
  }
  async waitForInfo(path) {
    const name = path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
    await this.waitFor((n) => document.getElementById('img-info').innerText.startsWith('Datei: ' + n),
      { message: 'preview info of ' + name }, name);
  }

  // Everything that went wrong in the page: script errors, policy violations, outside requests.
  async problems() {
    const inPage = await pageProblems(this.page);
    return [...inPage, ...this.consoleErrors, ...this.server.requests.map((r) => 'outside request: ' + r)];
  }

  async close() { await this.context.close(); }
}

// Opens the page. Options: viewport, lang ('de' | 'en' | null: nothing stored), random (Math.random
// value, or null for the real one), now (clock start), and the stand-in options (standin_bridge.mjs).
export async function openPage(browser, server, opts = {}) {
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  const ui = new PageUi(context, page, server);
  page.on('pageerror', (e) => ui.consoleErrors.push('page error: ' + e.message));
  page.on('console', (m) => { if (m.type() === 'error') ui.consoleErrors.push('console error: ' + m.text()); });
  await page.setViewport(opts.viewport || { width: 900, height: 700 });
  await installFakeClock(page, opts.now ?? START_MS);
  await installWatchers(page);
  await page.evaluateOnNewDocument(settingsInit, {
    lang: opts.lang === undefined ? 'de' : opts.lang,
    random: opts.random === undefined ? 0.5 : opts.random,
  });
  await installStandin(page, {
    answers: { detect_gpu: { value: { has_cuda: true, has_vulkan: true, gpu_name: 'NVIDIA GeForce RTX 4070', vram_mb: 12282, recommended_engine: 'realesrgan-ncnn-vulkan' } }, ...(opts.answers || {}) },
    files: opts.files,
    home: opts.home,
    join: opts.join,
    install: opts.install,
    omit: opts.omit,
  });
  await page.goto(server.url, { waitUntil: 'load' });
  await ui.flush();
  return ui;
}
