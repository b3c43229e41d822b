// The page at the window's start size and at its minimum size, in every state a user sees:
// nothing outside the window, nothing overlapping, no text cut off except where an ellipsis is
// meant. Screenshots of each state go to VELMORA_UI_ARTIFACTS.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { saveScreenshot } from './lib/browser.mjs';
import { pageSuite, skip } from './lib/suite.mjs';

const SIZES = [{ width: 900, height: 700 }, { width: 720, height: 560 }];
const LONG_GPU = { has_cuda: true, has_vulkan: true, gpu_name: 'NVIDIA GeForce RTX 4090 Laptop GPU with Max-Q Design', vram_mb: 16376 };
const IMAGE = '/home/ada/Bilder/Urlaub 2024/sonnenuntergang_am_strand_von_sankt_peter_ording_final_v3.png';
const BATCH = [
  '/home/ada/Bilder/cover_front.png',
  '/home/ada/Bilder/Album-Artwork – Midnight Drive (Deluxe Edition, remastered 2024) final FINAL.jpg',
  'C:\\Users\\Ada\\Pictures\\scan_0001.jpg',
  '/home/ada/Bilder/<img src=x onerror=alert(1)> im Namen.webp',
  '/home/ada/Bilder/poster_A1_druckvorlage_mit_beschnitt_und_passermarken_CMYK.png',
  ...Array.from({ length: 11 }, (_, i) => `/home/ada/Bilder/serie/photo_${String(i + 1).padStart(3, '0')}.jpg`),
];
const OUT_DIR = '/home/ada/Bilder/Upscaled/Cover-Serie 2024/Ausgabe für den Druck';

// Everything in the page that is cut off, outside the window or on top of something else.
function layoutProblems() {
  const problems = [];
  const vw = innerWidth;
  const vh = innerHeight;
  const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
  const name = (el) => el.id ? '#' + el.id : el.className ? '.' + String(el.className).split(' ')[0] : el.tagName;
  const rect = (el) => el.getBoundingClientRect();
  const overlap = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
  const inside = (a, b) => a.left >= b.left - 0.5 && a.right <= b.right + 0.5 && a.top >= b.top - 0.5 && a.bottom <= b.bottom + 0.5;

  const root = document.scrollingElement;
  if (root.scrollWidth > vw || root.scrollHeight > vh) problems.push(`the page scrolls: ${root.scrollWidth}×${root.scrollHeight}`);
  const frame = { left: 16, top: 16, right: vw - 16, bottom: vh - 16 };

  const apart = (els) => {
    for (let i = 0; i < els.length; i++) {
      for (let j = i + 1; j < els.length; j++) {
        if (overlap(rect(els[i]), rect(els[j]))) problems.push(`${name(els[i])} overlaps ${name(els[j])}`);
      }
    }
  };
  const within = (els, box, what) => {
    for (const el of els) if (!inside(rect(el), box)) problems.push(`${name(el)} sticks out of ${what}`);
  };

  const overlay = document.getElementById('lang-overlay');
  if (shown(overlay)) {
    const parts = [overlay.querySelector('h1'), ...overlay.querySelectorAll('.lang-btn')];
    within(parts, { left: 0, top: 0, right: vw, bottom: vh }, 'the window');
    apart(parts);
  } else {
    const header = Array.from(document.querySelectorAll('header > *'));
    within(header, frame, 'the window');
    apart(header);
    const main = [document.getElementById('dropzone'), document.querySelector('.sidebar')];
    within(main, frame, 'the window');
    apart([...header, ...main]);
    const sidebar = document.querySelector('.sidebar');
    // Panels scroll beneath the pinned buttons, so only the panels themselves must stay apart.
    const items = Array.from(sidebar.children).filter(shown);
    apart(items.filter((el) => !el.classList.contains('actions')));
    const sb = rect(sidebar);
    for (const el of items) {
      const r = rect(el);
      if (r.left < sb.left - 0.5 || r.right > sb.right + 0.5) problems.push(`${name(el)} is wider than the sidebar`);
    }
    if (sb.width < 279.5 || sb.width > 280.5) problems.push(`sidebar is ${sb.width} px wide`);
    // The pinned buttons and the error line are always in view; a panel that just appeared too.
    for (const id of ['error-msg', 'open-btn', 'upscale-btn']) {
      const el = document.getElementById(id);
      if (shown(el) && !inside(rect(el), sb)) problems.push(`#${id} is not fully in view`);
    }
    const actionsTop = rect(document.querySelector('.actions')).top;
    for (const id of ['progress-panel', 'result-panel']) {
      const el = document.getElementById(id);
      if (shown(el) && (rect(el).top < sb.top - 0.5 || rect(el).bottom > actionsTop + 0.5)) problems.push(`#${id} is not in view`);
    }
    const zone = rect(document.getElementById('dropzone'));
    for (const id of ['preview-img', 'batch-list', 'drop-placeholder', 'view-tabs', 'compare-view', 'compare-frame', 'pixel-view']) {
      const el = document.getElementById(id);
      if (shown(el) && !inside(rect(el), zone)) problems.push(`#${id} sticks out of the drop zone`);
    }
    const tabs = document.getElementById('view-tabs');
    if (shown(tabs)) apart([tabs, ...['preview-img', 'compare-view', 'pixel-view'].map((id) => document.getElementById(id)).filter(shown)]);
    for (const row of document.querySelectorAll('.batch-item')) {
      const r = rect(row);
      for (const part of row.children) {
        const p = rect(part);
        if (p.left < r.left || p.right > r.right + 0.5) problems.push(`${row.id} ${name(part)} sticks out of its row`);
      }
      const status = row.querySelector('.status');
      if (status.scrollWidth > status.clientWidth) problems.push(`${row.id} status is cut`);
    }
  }

  // Text that must be whole: buttons, tabs, labels and the texts of the lists.
  const whole = document.querySelectorAll('button, .panel-title, .field-label, #progress-text, #drop-label, .drop-hint, .logo');
  for (const el of whole) {
    if (shown(el) && el.scrollWidth > el.clientWidth + 0.5) problems.push(`${name(el)} text is cut: "${el.textContent.trim()}"`);
  }
  const ctx = document.createElement('canvas').getContext('2d');
  for (const sel of document.querySelectorAll('select')) {
    if (!shown(sel)) continue;
    const cs = getComputedStyle(sel);
    ctx.font = `${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
    const widest = Math.max(...Array.from(sel.options).map((o) => ctx.measureText(o.textContent).width));
    const room = sel.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight) - 16;
    if (widest > room) problems.push(`#${sel.id} cuts its longest option (${widest.toFixed(0)} > ${room.toFixed(0)})`);
  }
  return problems;
}

// What the user must see now, in view without scrolling: shown, inside the window, and inside the
// part of the sidebar above the pinned buttons or inside the drop zone.
function notInView(ids) {
  const problems = [];
  const rect = (el) => el.getBoundingClientRect();
  const sidebar = document.querySelector('.sidebar');
  const actions = document.querySelector('.actions');
  for (const id of ids) {
    const el = document.getElementById(id);
    const r = rect(el);
    if (el.getClientRects().length === 0 || getComputedStyle(el).visibility === 'hidden') {
      problems.push(`#${id} is not shown`);
      continue;
    }
    if (r.left < -0.5 || r.top < -0.5 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5) problems.push(`#${id} is outside the window`);
    const box = sidebar.contains(el) ? rect(sidebar) : rect(document.getElementById('dropzone'));
    const bottom = sidebar.contains(el) && !actions.contains(el) ? rect(actions).top : box.bottom;
    if (r.top < box.top - 0.5 || r.bottom > bottom + 0.5 || r.left < box.left - 0.5 || r.right > box.right + 0.5) problems.push(`#${id} is scrolled out of view`);
  }
  return problems;
}

// Scrolls the sidebar to its end: the start button must then be fully in view.
function startButtonReachable() {
  const sidebar = document.querySelector('.sidebar');
  sidebar.scrollTop = sidebar.scrollHeight;
  const b = document.getElementById('upscale-btn').getBoundingClientRect();
  const s = sidebar.getBoundingClientRect();
  const ok = b.top >= s.top - 0.5 && b.bottom <= s.bottom + 0.5;
  sidebar.scrollTop = 0;
  return ok;
}

const STATES = {
  async start() {},
  async language() {},
  async loaded(ui) {
    await ui.setFile(IMAGE, { width: 1600, height: 1067 });
    await ui.loadImage(IMAGE);
  },
  async running(ui) {
    await STATES.loaded(ui);
    await ui.click('#upscale-btn');
    await ui.tick(800 * 30);
  },
  async finished(ui) {
    await STATES.running(ui);
    await ui.settle('upscale_image', { value: { success: true, output_path: '/home/ada/.vm_upscaler_tmp_1.jpg', width: 3000, height: 3000, error: null, mode: 'gpu' } });
    await ui.tick(400);
    await ui.setAnswer('save_file_dialog', { value: '/home/ada/cover.jpg' });
    await ui.setAnswer('copy_file', { value: null });
    await ui.click('#save-btn');
  },
  async failed(ui) {
    await STATES.loaded(ui);
    await ui.click('#upscale-btn');
    await ui.settle('upscale_image', { error: 'CPU Upscale: Bild laden fehlgeschlagen: /home/ada/Bilder/Urlaub 2024/sonnenuntergang_am_strand.png: unexpected end of file' });
  },
  async batch(ui) {
    await ui.click('#tab-batch');
    await ui.setAnswer('open_files_dialog', { value: BATCH });
    await ui.click('#open-btn');
    await ui.setAnswer('open_folder_dialog', { value: OUT_DIR });
    await ui.click('#choose-outdir-btn');
  },
  async cancelled(ui) {
    await STATES.running(ui);
    await ui.click('#cancel-btn');
  },
  async compare(ui) {
    await STATES.loaded(ui);
    await ui.select('#target-size', '');
    const now = await ui.now();
    await ui.click('#upscale-btn');
    const out = `/home/ada/.vm_upscaler_tmp_${now}.jpg`;
    await ui.setFile(out, { width: 2400, height: 1600, variant: 'result' });
    await ui.settle('upscale_image', { value: { success: true, output_path: out, width: 2400, height: 1600, error: null, mode: 'gpu' } });
    await ui.tick(400);
    await ui.click('.view-btn[data-view="compare"]');
    await ui.waitFor(() => Array.from(document.querySelectorAll('#compare-frame img')).filter((i) => i.complete && i.naturalWidth > 0).length === 2);
    await ui.page.focus('#compare-frame');
    for (let i = 0; i < 7; i++) await ui.page.keyboard.press('ArrowLeft');
  },
  async pixel(ui) {
    await STATES.compare(ui);
    await ui.click('.view-btn[data-view="pixel"]');
    await ui.waitFor(() => document.querySelector('#pixel-stage img')?.getBoundingClientRect().width === 2400);
  },
  async 'no-folder'(ui) {
    await ui.click('#tab-batch');
    await ui.setAnswer('open_files_dialog', { value: BATCH });
    await ui.click('#open-btn');
    await ui.page.evaluate(() => { document.querySelector('.sidebar').scrollTop = 0; });
    await ui.click('#upscale-btn');
  },
  async 'batch-running'(ui) {
    await STATES.batch(ui);
    await ui.click('#upscale-btn');
    const job = await ui.jobId('upscale_batch');
    for (let i = 0; i < 9; i++) {
      await ui.emit({ job_id: job, index: i, count: BATCH.length, result: i === 3 || i === 7
        ? { success: false, output_path: '', width: 0, height: 0, error: 'Bild laden fehlgeschlagen: unexpected end of file', mode: null }
        : { success: true, output_path: '', width: 12000, height: 12000, error: null, mode: 'gpu' } });
    }
    await ui.emit({ job_id: job, stage: 'upscale', index: 9, count: BATCH.length, fraction: 0.4 });
  },
  async 'batch-cancelled'(ui) {
    await STATES['batch-running'](ui);
    await ui.click('#cancel-btn');
  },
  async 'batch-reason'(ui) {
    await STATES['batch-running'](ui);
    await ui.click('#bi-3');
  },
  async 'batch-done'(ui) {
    await STATES.batch(ui);
    await ui.click('#upscale-btn');
    const oks = BATCH.map((_, i) => i !== 3 && i !== 7);
    await ui.settle('upscale_batch', { value: {
      total: BATCH.length, success: oks.filter(Boolean).length, failed: oks.filter((x) => !x).length,
      results: oks.map((ok) => ok
        ? { success: true, output_path: '', width: 12000, height: 12000, error: null, mode: 'gpu' }
        : { success: false, output_path: '', width: 0, height: 0, error: 'x', mode: null }),
    } });
    await ui.tick(400);
  },
};

// Per state, what must be in view.
const MUST_SEE = {
  running: ['progress-panel', 'cancel-btn'],
  finished: ['result-panel', 'save-btn', 'view-tabs'],
  failed: ['error-msg', 'upscale-btn'],
  cancelled: ['error-msg', 'upscale-btn'],
  compare: ['view-tabs', 'compare-frame', 'compare-handle', 'result-panel'],
  pixel: ['view-tabs', 'pixel-view', 'result-panel'],
  'no-folder': ['error-msg', 'choose-outdir-btn'],
  'batch-running': ['progress-panel', 'cancel-btn', 'bi-9'],
  'batch-cancelled': ['error-msg', 'upscale-btn'],
  'batch-reason': ['error-msg', 'progress-panel', 'cancel-btn'],
  'batch-done': ['result-panel'],
};

describe('layout', { skip }, () => {
  const withPage = pageSuite();

  for (const size of SIZES) {
    for (const [state, reach] of Object.entries(STATES)) {
      test(`${state} at ${size.width} × ${size.height}`, (t) => withPage({
        viewport: size,
        lang: state === 'language' ? null : 'de',
        random: 0.5,
        answers: { detect_gpu: { value: LONG_GPU } },
      }, async (ui) => {
        await reach(ui);
        await ui.page.evaluate(() => document.fonts.ready.then(() => true));
        const file = await saveScreenshot(ui.page, `${state}-${size.width}x${size.height}`);
        if (file) t.diagnostic(file);
        assert.deepEqual(await ui.page.evaluate(layoutProblems), []);
        assert.deepEqual(await ui.page.evaluate(notInView, MUST_SEE[state] || []), []);
        if (state !== 'language') assert.ok(await ui.page.evaluate(startButtonReachable), 'start button reachable');
      }));
    }
  }
});
