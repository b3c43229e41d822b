// Start-up: the document itself, its controls, the language screen, the hardware badge and the
// wait for the bridge.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { describe, test } from 'node:test';
import { PAGE_FILE, inlineScripts } from './lib/page_server.mjs';
import { pageSuite, skip } from './lib/suite.mjs';
import { snapshot, text } from './lib/dom.mjs';

const html = fs.readFileSync(PAGE_FILE, 'utf8');

describe('the document', () => {
  test('declares language, character set, viewport and title', () => {
    assert.match(html, /<html lang="de">/);
    assert.match(html, /<meta charset="UTF-8">/);
    assert.match(html, /<meta name="viewport" content="width=device-width,initial-scale=1.0">/);
    assert.match(html, /<title>Velmora Upscaler — AI Image Enhancement<\/title>/);
  });

  test('holds one inline script and nothing that the content policy would refuse or that loads from outside', () => {
    const scripts = inlineScripts(html);
    assert.equal(scripts.length, 1);
    assert.equal(scripts[0].attrs.trim(), '');
    const markup = html.replace(scripts[0].text, '');
    assert.doesNotMatch(markup, /\son[a-z]+\s*=/i, 'inline event handler attribute');
    assert.doesNotMatch(html, /javascript:/i);
    assert.doesNotMatch(markup, /<link\b|<iframe\b|<object\b|<embed\b|\ssrc\s*=|@import|url\(/i);
    assert.doesNotMatch(scripts[0].text, /\beval\s*\(|new\s+Function\b|innerHTML|outerHTML|insertAdjacentHTML|document\.write/);
    assert.doesNotMatch(scripts[0].text, /\bfetch\s*\(|XMLHttpRequest|WebSocket|importScripts/);
  });
});

describe('start-up', { skip }, () => {
  const withPage = pageSuite();

  test('shows every control with its label, option values and default', () => withPage({}, async (ui) => {
    const page = ui.page;
    const texts = {
      '.logo': 'VELMORA UPSCALER',
      '#gpu-badge': '⚡ NVIDIA GeForce RTX 4070',
      '#tab-single': 'Single Image',
      '#tab-batch': 'Batch',
      '#drop-label': 'Bild hier ablegen',
      '.drop-hint': 'oder Button unten · JPG · PNG · WEBP',
      '#img-info': 'No image loaded',
      '#batch-outdir-label': 'No folder selected',
      '#choose-outdir-btn': '📁 Choose Output Folder',
      '#progress-text': 'Starting...',
      '#save-btn': '⬇ Save',
      '#reset-btn': '↺ Neues Bild',
      '#open-btn': '📂 BILD(ER) ÖFFNEN',
      '#upscale-btn': '⬆ UPSCALING STARTEN',
      '#lang-overlay h1': 'Choose Language / Sprache',
      '[data-set-lang="de"]': '🇩🇪 Deutsch',
      '[data-set-lang="en"]': '🇬🇧 English',
    };
    for (const [selector, want] of Object.entries(texts)) {
      assert.equal((await text(page, selector)).trim(), want, selector);
    }
    assert.equal(await page.title(), 'Velmora Upscaler — AI Image Enhancement');
    assert.equal(await text(page, '.logo span'), 'MORA');

    const lists = await page.evaluate(() => Object.fromEntries(
      ['engine-select', 'model', 'fit-mode', 'target-size', 'output-format'].map((id) => {
        const el = document.getElementById(id);
        return [id, { value: el.value, options: Array.from(el.options).map((o) => [o.value, o.textContent]) }];
      })));
    assert.deepEqual(lists, {
      'engine-select': { value: 'gpu', options: [['gpu', '⚡ GPU'], ['cpu', '🖥 CPU']] },
      model: { value: 'realesrgan-x4plus', options: [
        ['realesrgan-x4plus', 'Foto / Universal'],
        ['realesrgan-x4plus-anime', 'Anime / Digital Art'],
        ['realesr-animevideov3-x4', 'Anime v3 (sehr scharf)']] },
      'fit-mode': { value: 'fill_black', options: [
        ['fill_black', '⬛ Black Borders (Text bleibt!)'],
        ['crop_center', '✂ Crop Center'],
        ['stretch', '↔ Stretch'],
        ['none', 'Upscale only (no resize)']] },
      'target-size': { value: '3000', options: [
        ['', 'Keine — nur upscalen'],
        ['3000', '3000 × 3000 px (RouteNote)'],
        ['4000', '4000 × 4000 px (Cover HQ)'],
        ['7000', '7000 × 7000 px (Poster)'],
        ['9500', '9500 × 9500 px (Max Print)']] },
      'output-format': { value: 'jpg', options: [['jpg', 'JPG — small, compatible'], ['png', 'PNG — lossless, large']] },
    });

    const segments = await page.evaluate(() => Array.from(document.querySelectorAll('.seg-btn')).map((b) =>
      [b.dataset.val ?? null, b.dataset.q ?? null, b.textContent, b.classList.contains('active')]));
    assert.deepEqual(segments, [
      ['2', null, '2×', false], ['4', null, '4×', true],
      [null, '80', '80', false], [null, '95', '95', true], [null, '100', '100', false],
    ]);

    const panels = await page.evaluate(() => Array.from(document.querySelectorAll('.sidebar > .panel, .sidebar > .actions > *')).map((el) =>
      el.id || el.querySelector('.panel-title').textContent));
    assert.deepEqual(panels, ['Input', 'Settings', 'batch-panel', 'progress-panel', 'result-panel', 'error-msg', 'open-btn', 'upscale-btn']);
    const titles = await page.evaluate(() => Array.from(document.querySelectorAll('.panel-title, .field-label')).map((el) => el.textContent));
    assert.deepEqual(titles, ['Input', 'Settings', 'KI-Model', 'Scale', 'Vergrößerungsmethode', 'Target Size',
      'Output Format', 'JPG Quality', 'Batch Output', 'Processing', 'Ergebnis']);

    const s = await snapshot(page);
    assert.equal(s.startDisabled, true);
    assert.deepEqual([s.preview, s.list, s.placeholder, s.progress, s.result, s.error, s.overlay],
      [false, false, true, false, null, null, false]);
    assert.equal(await ui.page.$eval('#batch-panel', (el) => el.getClientRects().length), 0);
    assert.equal(await ui.page.$eval('#progress-fill', (el) => getComputedStyle(el).width), '0%');
  }));

  test('the language screen shows until a language is stored', async (t) => {
    const cases = [
      { stored: 'de', click: null, screen: false, after: 'de' },
      { stored: 'en', click: null, screen: false, after: 'en' },
      { stored: null, click: 'de', screen: true, after: 'de' },
      { stored: null, click: 'en', screen: true, after: 'en' },
      { stored: null, click: null, screen: true, after: null },
    ];
    for (const c of cases) {
      await t.test(JSON.stringify(c), () => withPage({ lang: c.stored }, async (ui) => {
        assert.equal((await snapshot(ui.page)).overlay, c.screen);
        if (c.click) await ui.click(`[data-set-lang="${c.click}"]`);
        assert.equal((await snapshot(ui.page)).overlay, c.click ? false : c.screen);
        await ui.page.reload({ waitUntil: 'load' });
        assert.equal(await ui.page.evaluate(() => localStorage.getItem('vm_lang')), c.after);
        assert.equal((await snapshot(ui.page)).overlay, c.after === null, 'screen after a restart');
        const keys = await ui.page.evaluate(() => Object.keys(localStorage));
        assert.deepEqual(keys, c.after === null ? [] : ['vm_lang']);
      }));
    }
  });

  test('the badge follows the detect_gpu answer; a failing call leaves it as it was', async (t) => {
    const cases = [
      [{ value: { has_cuda: true, has_vulkan: true, gpu_name: 'NVIDIA GeForce RTX 3060', vram_mb: 12288 } }, '⚡ NVIDIA GeForce RTX 3060', ['cuda']],
      [{ value: { has_cuda: true, has_vulkan: false, gpu_name: '' } }, '⚡ CUDA', ['cuda']],
      [{ value: { has_cuda: true, has_vulkan: false, gpu_name: null } }, '⚡ CUDA', ['cuda']],
      [{ value: { has_cuda: true } }, '⚡ CUDA', ['cuda']],
      [{ value: { has_cuda: false, has_vulkan: true, gpu_name: 'AMD Radeon RX 7800' } }, '◆ Vulkan', ['vulkan']],
      [{ value: { has_cuda: false, has_vulkan: false, gpu_name: '', vram_mb: 0, recommended_engine: 'cpu' } }, '○ CPU Mode', ['cpu']],
      [{ error: 'command detect_gpu not found' }, 'Detecting GPU...', []],
    ];
    for (const [answer, badge, cls] of cases) {
      await t.test(badge, () => withPage({ answers: { detect_gpu: answer } }, async (ui) => {
        assert.equal(await text(ui.page, '#gpu-badge'), badge);
        assert.deepEqual(await ui.page.$eval('#gpu-badge', (el) => Array.from(el.classList)), cls);
        assert.deepEqual(await ui.commands('detect_gpu'), [{ fn: 'call', name: 'detect_gpu', json: '{}' }]);
        assert.equal((await snapshot(ui.page)).error, null);
        assert.equal(await ui.page.$eval('#engine-select', (el) => el.value), 'gpu', 'the badge leaves the engine list alone');
      }));
    }
  });

  test('a bridge that appears after 3 s is wired then; earlier clicks are not replayed', () => withPage({ install: 'later' }, async (ui) => {
    await ui.setAnswer('open_files_dialog', { value: [] });
    await ui.click('#open-btn');
    await ui.click('#dropzone');
    await ui.tick(2990);
    await ui.installBridge();
    assert.deepEqual(await ui.log(), []);
    assert.equal(await text(ui.page, '#gpu-badge'), 'Detecting GPU...');
    await ui.tick(10);
    assert.deepEqual((await ui.log()).map((e) => e.name || e.fn),
      ['detect_gpu', 'onFileDrop', 'onDragHover', 'onDragCancel']);
    assert.equal(await text(ui.page, '#gpu-badge'), '⚡ NVIDIA GeForce RTX 4070');
    await ui.click('#open-btn');
    assert.equal((await ui.commands('open_files_dialog')).length, 1);
    await ui.tick(20_000);
    assert.equal((await snapshot(ui.page)).error, null);
    assert.equal(await ui.page.evaluate(() => window.__fakeClock.pending()), 0, 'the page stopped looking');
  }));

  test('a bridge that never appears: an error line after 201 further looks, then nothing responds', () => withPage({ install: 'never' }, async (ui) => {
    await ui.tick(200 * 50);
    assert.equal((await snapshot(ui.page)).error, null, 'still looking after 200 further looks');
    await ui.tick(50);
    const s = await snapshot(ui.page);
    assert.match(s.error, /^⚠ .*window\.velmora/);
    assert.match(s.error, /Fenster|window/i);
    assert.equal(await ui.page.evaluate(() => window.__fakeClock.pending()), 0, 'no more looks');

    // Arriving too late changes nothing: the page no longer looks.
    await ui.installBridge();
    await ui.tick(1000);
    await ui.click('#open-btn');
    await ui.click('#dropzone');
    await ui.drop(['/home/ada/a.png']);
    assert.deepEqual(await ui.log(), []);
    assert.equal(await text(ui.page, '#gpu-badge'), 'Detecting GPU...');
    const after = await snapshot(ui.page);
    assert.equal(after.startDisabled, true);
    assert.equal(after.error, s.error);

    // The controls that need no bridge still work.
    await ui.click('#tab-batch');
    assert.equal(await text(ui.page, '#drop-label'), 'Bilder hier ablegen');
    await ui.click('.seg-btn[data-val="2"]');
    assert.deepEqual(await ui.page.$$eval('#scale-group .active', (els) => els.map((e) => e.dataset.val)), ['2']);
  }));

  test('a bridge without a command call: calls fail at once, the badge stays silent', () => withPage({ omit: ['call'] }, async (ui) => {
    assert.equal(await text(ui.page, '#gpu-badge'), 'Detecting GPU...');
    assert.equal((await snapshot(ui.page)).error, null);
    await ui.click('#open-btn');
    assert.match((await snapshot(ui.page)).error, /^⚠ Open failed: .*nicht verfügbar/);
  }));

  test('a bridge without window events still works through the dialog', () => withPage({ omit: ['onFileDrop', 'onDragHover', 'onDragCancel'] }, async (ui) => {
    await ui.loadImage('/home/ada/a.png');
    assert.equal((await snapshot(ui.page)).startDisabled, false);
  }));
});
