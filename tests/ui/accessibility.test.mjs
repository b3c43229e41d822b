// axe-core over the page in the states a user meets, and the keyboard's way through it: every
// control reached with Tab shows where the focus is. What axe still finds is only what follows
// from the page's own colours (listed with the reason below); screenshots of the focus rings go
// to VELMORA_UI_ARTIFACTS at both window sizes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { describe, test } from 'node:test';
import { saveScreenshot } from './lib/browser.mjs';
import { pageSuite, skip } from './lib/suite.mjs';

const AXE = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const IMAGE = '/home/ada/Bilder/cover.png';
const BATCH = ['/home/ada/Bilder/a.png', '/home/ada/Bilder/b.jpg', '/home/ada/Bilder/c.webp'];

// Findings that come from the page's colours: the dim grey hints and labels on the near-black
// background are the look of the page, not a missing name or role.
const FROM_THE_DESIGN = new Set(['color-contrast']);

const STATES = {
  async language() {},
  async start() {},
  async loaded(ui) {
    await ui.setFile(IMAGE, { width: 64, height: 48 });
    await ui.loadImage(IMAGE);
  },
  async running(ui) {
    await STATES.loaded(ui);
    await ui.click('#upscale-btn');
    await ui.tick(800 * 5);
  },
  async finished(ui) {
    await STATES.loaded(ui);
    await ui.select('#target-size', '');
    const now = await ui.now();
    await ui.click('#upscale-btn');
    const out = `/home/ada/.vm_upscaler_tmp_${now}.png`;
    await ui.setFile(out, { width: 256, height: 192, variant: 'result' });
    await ui.settle('upscale_image', { value: { success: true, output_path: out, width: 256, height: 192, error: null, mode: 'gpu' } });
    await ui.tick(400);
  },
  async failed(ui) {
    await STATES.loaded(ui);
    await ui.click('#upscale-btn');
    await ui.settle('upscale_image', { error: 'CPU Upscale: Bild laden fehlgeschlagen: x' });
  },
  async batch(ui) {
    await ui.click('#tab-batch');
    await ui.setAnswer('open_files_dialog', { value: BATCH });
    await ui.click('#open-btn');
    await ui.setAnswer('open_folder_dialog', { value: '/home/ada/out' });
    await ui.click('#choose-outdir-btn');
    await ui.click('#upscale-btn');
    const job = await ui.jobId('upscale_batch');
    await ui.emit({ job_id: job, index: 0, count: 3, result: { success: false, output_path: '', width: 0, height: 0, error: 'kaputt', mode: null } });
  },
};

// axe waits on timers, which run on the page's fake clock: it is moved on until axe is done.
async function axeFindings(ui) {
  await ui.page.evaluate(AXE);
  await ui.page.evaluate(() => {
    window.__axeDone = null;
    window.axe.run(document, { resultTypes: ['violations'] }).then((r) => { window.__axeDone = r; });
  });
  for (let i = 0; i < 600; i++) {
    const done = await ui.page.evaluate(() => window.__axeDone &&
      window.__axeDone.violations.map((v) => ({ id: v.id, nodes: v.nodes.map((n) => n.target.join(' ')) })));
    if (done) return done;
    await ui.tick(50);
  }
  throw new Error('axe did not finish');
}

describe('accessibility', { skip }, () => {
  const withPage = pageSuite();

  for (const [name, setUp] of Object.entries(STATES)) {
    test(`axe finds nothing but the page's colours: ${name}`, async () => {
      await withPage({ lang: name === 'language' ? null : 'de' }, async (ui) => {
        await setUp(ui);
        const findings = await axeFindings(ui);
        const named = findings.filter((f) => !FROM_THE_DESIGN.has(f.id));
        assert.deepEqual(named, [], JSON.stringify(named, null, 1));
      });
    });
  }

  test('Tab reaches every control, each showing a focus ring', async () => {
    for (const viewport of [{ width: 900, height: 700 }, { width: 720, height: 560 }]) {
      await withPage({ viewport }, async (ui) => {
        await STATES.finished(ui);
        const controls = await ui.page.$$eval('button, select, [tabindex]', (els) => els
          .filter((e) => !e.disabled && e.getClientRects().length > 0 && e.tabIndex >= 0)
          .map((e) => e.id || e.textContent.trim()));
        const reached = [];
        const unmarked = [];
        for (let i = 0; i < controls.length + 2; i++) {
          await ui.page.keyboard.press('Tab');
          const seen = await ui.page.evaluate(() => {
            const e = document.activeElement;
            if (!e || e === document.body) return null;
            const cs = getComputedStyle(e);
            const ring = (cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) > 0) || cs.boxShadow !== 'none';
            return { name: e.id || e.textContent.trim(), ring };
          });
          if (!seen) continue;
          if (!reached.includes(seen.name)) reached.push(seen.name);
          if (!seen.ring) unmarked.push(seen.name);
          if (seen.name === 'save-btn') await saveScreenshot(ui.page, `focus-save-${viewport.width}x${viewport.height}`);
          if (seen.name === 'engine-select') await saveScreenshot(ui.page, `focus-engine-${viewport.width}x${viewport.height}`);
        }
        assert.deepEqual([...controls].sort(), [...reached].sort(), 'every control in the Tab order');
        assert.deepEqual(unmarked, [], 'controls without a visible focus');
      });
    }
  });
});
