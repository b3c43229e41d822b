// The window among the desktop around it, on a private session bus: the title and the launcher
// entry during a job, a notice at the end of a long one, the keyboard shortcuts, paste, where the
// dialogs open, and the badge's tooltip.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  activeDialog, dialogWindows, installStandin, makeUserFolders, missingPrerequisite, scratchDir, sleep, startDesktop,
  startProgram, waitFor, which,
} from './lib/desktop.mjs';
import { gradientPng } from './lib/png.mjs';

const skip = missingPrerequisite() ||
  (['dbus-daemon', 'dbus-monitor', 'xclip'].find((t) => !which(t)) && 'dbus-daemon, dbus-monitor or xclip is not installed') ||
  (!process.env.VELMORA_NOTICE_SERVER && 'the notification service of the tests was not built (Qt D-Bus missing)');
if (skip) console.log(`# desktop tests skipped: ${skip}`);
const artifacts = process.env.VELMORA_ARTIFACTS_DIR || scratchDir('velmora-artifacts-');
const TITLE = 'Velmora Upscaler';
const ENTRY = 'application://io.velmora.Upscaler.desktop';

// Lines of a child's standard output as they come.
function lines(child) {
  const seen = [];
  let rest = '';
  child.stdout.on('data', (d) => {
    rest += d;
    const parts = rest.split('\n');
    rest = parts.pop();
    seen.push(...parts);
  });
  return seen;
}

// A session bus of our own, with dbus-monitor printing what goes over it.
async function startBus(dir) {
  const daemon = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', `--address=unix:path=${path.join(dir, 'bus')}`, '--print-address=1'],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const out = lines(daemon);
  const address = await waitFor('the session bus', () => out[0] || null);
  const monitor = spawn('dbus-monitor', ['--address', address, "type='signal',interface='com.canonical.Unity.LauncherEntry'"],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  let text = '';
  monitor.stdout.on('data', (d) => { text += d; });
  // Each Update signal as {uri, progress, visible}.
  const launcher = () => text.split(/^signal /m).filter((b) => b.includes('member=Update')).map((b) => ({
    uri: /string "([^"]*)"/.exec(b)?.[1],
    progress: Number(/"progress"\s+variant\s+double ([\d.e+-]+)/.exec(b)?.[1]),
    visible: /"progress-visible"\s+variant\s+boolean (\w+)/.exec(b)?.[1] === 'true',
  }));
  await sleep(300);  // the monitor is listening
  return { address, daemon, monitor, launcher, stop() { monitor.kill(); daemon.kill(); } };
}

describe('the window on a desktop', { skip: skip || false }, () => {
  let desktop, folders, program, page, bus, notices, noticeLines, appDir, engineBehaviour, windowId;
  const xclips = [];

  const x = (...args) => desktop.x('xdotool', args);
  // The title as the desktop reads it (UTF-8).
  const title = () => /= "(.*)"$/.exec(desktop.x('xprop', ['-id', windowId, '_NET_WM_NAME']).trim())?.[1];
  const activeWindow = () => { try { return x('getactivewindow').trim(); } catch { return ''; } };
  const focusWindow = async () => {
    x('windowactivate', '--sync', windowId);
    await waitFor('the window to be active', () => activeWindow() === windowId);
    await page.bringToFront();
  };
  const errorLine = () => page.$eval('#error-msg', (e) => (e.hidden ? null : e.textContent));
  const infoText = () => page.$eval('#img-info', (e) => e.textContent);
  const dialogs = () => dialogWindows(desktop, program.child.pid, windowId);
  // Answers the open dialog by typing each entry and Return (a bare Return takes what it proposes).
  const answer = async (...entries) => {
    const dialog = await activeDialog(desktop, dialogs);
    await sleep(500);
    for (const text of entries) {
      if (text) {
        x('key', '--clearmodifiers', 'ctrl+a');
        x('type', '--delay', '10', text);
        await sleep(200);
      }
      x('key', 'Return');
      await sleep(300);
    }
    await waitFor('the dialog to close', () => !dialogs().includes(dialog));
  };
  // A call whose dialog is answered meanwhile.
  const callWithDialog = async (name, args, ...entries) => {
    const reply = page.evaluate((n, a) => window.velmora.call(n, a), name, args);
    await answer(...entries);
    return reply;
  };
  const engine = (behaviour) => fs.writeFileSync(engineBehaviour, behaviour);
  const clipboard = (type, data) => {
    for (const old of xclips.splice(0)) old.kill();
    const child = spawn('xclip', ['-quiet', '-selection', 'clipboard', '-t', type, '-i'], { env: desktop.env, stdio: ['pipe', 'ignore', 'ignore'] });
    child.stdin.end(data);
    xclips.push(child);
    return sleep(300);
  };
  const noticeAfter = (count) => waitFor('a notice', () => (noticeLines.length > count ? noticeLines[count] : null), 30000);
  const waitForEnd = () => page.waitForFunction(() => document.getElementById('progress-panel').hidden &&
    !document.getElementById('upscale-btn').disabled, { timeout: 60000 });
  const shoot = (name) => desktop.x('import', ['-window', 'root', path.join(artifacts, name)]);

  before(async () => {
    desktop = await startDesktop();
    folders = makeUserFolders(scratchDir('velmora-desktop-'));
    bus = await startBus(folders.root);
    const server = spawn(process.env.VELMORA_NOTICE_SERVER, [], {
      env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address }, stdio: ['pipe', 'pipe', 'inherit'],
    });
    noticeLines = lines(server);
    notices = server;
    await waitFor('the notification service', () => noticeLines[0] === '{"ready":true}');
    noticeLines.shift();

    // The program beside a stand-in engine (and its model files), which answers after a set time.
    appDir = path.join(folders.root, 'app');
    fs.mkdirSync(path.join(appDir, 'models'), { recursive: true });
    fs.copyFileSync(path.join(process.env.VELMORA_APP_DIR, 'velmora_upscaler'), path.join(appDir, 'velmora_upscaler'));
    fs.chmodSync(path.join(appDir, 'velmora_upscaler'), 0o755);
    for (const ext of ['param', 'bin']) fs.writeFileSync(path.join(appDir, 'models', `realesrgan-x4plus.${ext}`), '');
    fs.writeFileSync(path.join(folders.root, 'result.png'), gradientPng(16, 16));
    engineBehaviour = `${installStandin(appDir, 'realesrgan-ncnn-vulkan')}.behaviour`;
    for (const name of ['a.png', 'b.png']) fs.writeFileSync(path.join(folders.home, name), gradientPng(4, 4));
    for (const name of ['c.png', 'd.png']) fs.writeFileSync(path.join(folders.outside, name), gradientPng(4, 4));
    installStandin(folders.bin, 'nvidia-smi', 'exit=1');
    installStandin(folders.bin, 'vulkaninfo', 'stdout=Devices:\\n========\\nGPU0:\\n\\tdeviceType = PHYSICAL_DEVICE_TYPE_CPU\\n\\tdeviceName = llvmpipe (LLVM 15.0.6, 256 bits)\\n');

    program = await startProgram(desktop, folders, { appDir, extraEnv: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
    page = program.page;
    windowId = await program.windowId();
  });

  after(async () => {
    for (const child of xclips) child.kill();
    if (program) {
      const ended = await program.close();
      assert.equal(ended.code, 0, program.output());
      // Closing clears the launcher entry for good.
      assert.equal(bus.launcher().at(-1)?.visible ?? false, false);
    }
    if (notices) notices.kill();
    if (bus) bus.stop();
    if (desktop) await desktop.stop();
  });

  test('shortcuts do nothing while the language screen is shown', async () => {
    await page.waitForSelector('#lang-overlay.visible');
    await focusWindow();
    x('key', 'ctrl+o');
    await sleep(1500);
    assert.deepEqual(dialogs(), []);
    await page.click('[data-set-lang="de"]');
  });

  test('the badge tooltip names the Vulkan device and warns of a software driver', async () => {
    const tooltip = async () => {
      await page.waitForFunction(() => document.getElementById('gpu-badge').title !== '');
      return page.$eval('#gpu-badge', (e) => [e.textContent, e.title]);
    };
    assert.deepEqual(await tooltip(), ['◆ Vulkan', 'Vulkan: llvmpipe (LLVM 15.0.6, 256 bits)\n' +
      'Software-Treiber auf dem Prozessor: die GPU-Engine ist damit sehr langsam.\n' +
      '„🖥 CPU“ ist viel schneller, bei geringerer Qualität.']);
    // The tooltip as a user sees it, under the pointer.
    const box = await page.$eval('#gpu-badge', (e) => { const r = e.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; });
    const inner = desktop.x('xwininfo', ['-id', windowId]);
    const at = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(inner)[1]);
    x('mousemove', String(Math.round(at('Absolute upper-left X') + box[0])), String(Math.round(at('Absolute upper-left Y') + box[1])));
    await sleep(2000);
    shoot('desktop-badge-tooltip-software.png');

    fs.writeFileSync(path.join(folders.bin, 'vulkaninfo.behaviour'), 'stdout=Devices:\\nGPU0:\\n\\tdeviceType = PHYSICAL_DEVICE_TYPE_CPU\\n\\tdeviceName = llvmpipe\\n' +
      'GPU1:\\n\\tdeviceType = PHYSICAL_DEVICE_TYPE_DISCRETE_GPU\\n\\tdeviceName = AMD Radeon RX 7600\\n');
    await page.reload();
    assert.deepEqual(await tooltip(), ['◆ Vulkan', 'Vulkan: AMD Radeon RX 7600']);
    x('mousemove', '0', '0');
  });

  test('dialogs open in the pictures folder, else home, then where the last of their kind ended', async () => {
    // No pictures folder yet: home.
    assert.deepEqual(await callWithDialog('open_files_dialog', {}, 'a.png'), [path.join(folders.home, 'a.png')]);
    const pictures = path.join(folders.home, 'Pictures');
    fs.mkdirSync(path.join(pictures, 'covers'), { recursive: true });
    fs.writeFileSync(path.join(pictures, 'p.png'), gradientPng(4, 4));
    // The open dialog stays where it ended: home, then the folder gone to.
    assert.deepEqual(await callWithDialog('open_files_dialog', {}, 'b.png'), [path.join(folders.home, 'b.png')]);
    assert.deepEqual(await callWithDialog('open_files_dialog', {}, folders.outside, 'c.png'), [path.join(folders.outside, 'c.png')]);
    assert.deepEqual(await callWithDialog('open_files_dialog', {}, 'd.png'), [path.join(folders.outside, 'd.png')]);
    // The first save and folder dialogs: the pictures folder, now there; the save proposes its name.
    assert.equal(await callWithDialog('save_file_dialog', { filename: 'upscaled_1.png' }, ''), path.join(pictures, 'upscaled_1.png'));
    assert.equal(await callWithDialog('open_folder_dialog', {}, 'covers', ''), path.join(pictures, 'covers'));
    assert.equal(await callWithDialog('open_folder_dialog', {}, ''), path.join(pictures, 'covers'));
  });

  test('Ctrl+O opens, Ctrl+Enter starts, Ctrl+S saves under the proposed name; not from a field', async () => {
    engine(`copy=${path.join(folders.root, 'result.png')}`);
    await page.select('#target-size', '');
    await focusWindow();
    await page.focus('#model');
    x('key', 'ctrl+o');
    await sleep(1500);
    assert.deepEqual(dialogs(), [], 'a key typed in a field is no shortcut');
    await page.focus('#open-btn');
    await page.$eval('#open-btn', (b) => b.blur());
    x('key', 'ctrl+o');
    await answer(folders.home, 'a.png');
    await page.waitForFunction(() => document.getElementById('img-info').textContent.includes('a.png'));
    x('key', 'ctrl+Return');
    await waitForEnd();
    assert.equal(await page.$eval('#result-panel', (e) => e.hidden), false, await errorLine());
    x('key', 'ctrl+s');
    await answer('');
    const saved = fs.readdirSync(path.join(folders.home, 'Pictures')).filter((n) => /^upscaled_\d+\.jpg$/.test(n));
    assert.equal(saved.length, 1, 'saved in the pictures folder under the proposed name');
  });

  test('title and launcher entry follow a job and are cleared at its end and on Esc', async () => {
    const cases = [
      { what: 'to its end', behaviour: 'progress=12\nprogress_ms=250\n', cancel: false },
      { what: 'cancelled with Esc', behaviour: 'progress=60\nprogress_ms=250\n', cancel: true },
    ];
    for (const c of cases) {
      engine(`${c.behaviour}copy=${path.join(folders.root, 'result.png')}`);
      const signalsBefore = bus.launcher().length;
      await focusWindow();
      x('key', 'ctrl+Return');
      const titles = new Set();
      await waitFor('a percentage in the title', () => { const t = title(); titles.add(t); return /^[1-9]\d? % · /.test(t); }, 30000, 20);
      if (c.what === 'to its end') shoot('desktop-title-running.png');
      if (c.cancel) {
        x('key', 'Escape');
        // A cancelled single run goes back to what the page showed before.
        await page.waitForFunction(() => document.getElementById('progress-panel').hidden, { timeout: 30000 });
        assert.equal(await page.$eval('#result-panel', (e) => e.hidden), false, c.what);
      } else {
        await waitFor('the end', async () => { titles.add(title()); return page.$eval('#progress-panel', (e) => e.hidden); }, 60000, 20);
      }
      await waitFor('the plain title', () => title() === TITLE);
      for (const t of titles) assert.match(t, /^(\d{1,2} % · )?Velmora Upscaler$/, c.what);
      const signals = bus.launcher().slice(signalsBefore);
      assert.ok(signals.length >= 2, `${c.what}: ${JSON.stringify(signals)}`);
      assert.ok(signals.every((s) => s.uri === ENTRY), c.what);
      const shown = signals.filter((s) => s.visible).map((s) => s.progress);
      assert.ok(shown.some((p) => p > 0 && p < 1), `${c.what}: progress between 0 and 1: ${shown}`);
      assert.deepEqual(shown, [...shown].sort((a, b) => a - b), `${c.what}: never falling`);
      await waitFor('the cleared entry', () => bus.launcher().at(-1).visible === false);
    }
  });

  test('a batch shows its files in the title', async () => {
    engine(`progress=8\nprogress_ms=250\ncopy=${path.join(folders.root, 'result.png')}`);
    await page.click('#tab-batch');
    await page.click('#choose-outdir-btn');
    await answer(folders.outside);
    await page.waitForFunction(() => !document.getElementById('batch-outdir-label').textContent.includes('No folder'));
    await page.evaluate(() => { document.getElementById('open-btn').click(); });
    await answer(folders.home, '"a.png" "b.png"');
    await page.click('#upscale-btn');
    await waitFor('the batch in the title', () => /^\d{1,2} % · [01] \/ 2 · Velmora Upscaler$/.test(title()), 30000, 20);
    await waitFor('the plain title', () => title() === TITLE, 60000);
    await page.click('#tab-single');
  });

  test('paste takes picture data and copied files, and refuses anything else', async () => {
    await focusWindow();
    await page.$eval('#open-btn', (b) => { b.focus(); b.blur(); });
    const png = gradientPng(5, 3);
    await clipboard('image/png', png);
    x('key', 'ctrl+v');
    await page.waitForFunction(() => document.getElementById('img-info').textContent.includes('Eingefügt 1.png'));
    assert.match(await infoText(), /5 × 3/);
    const pasted = fs.readdirSync(folders.tmp, { recursive: true }).filter((n) => n.endsWith('Eingefügt 1.png'));
    assert.equal(pasted.length, 1);
    assert.deepEqual(fs.readFileSync(path.join(folders.tmp, pasted[0])), png, 'PNG data is kept as it came');

    // Files copied in a file manager, in batch mode: added to the list.
    await page.click('#tab-batch');
    await clipboard('text/uri-list', `file://${path.join(folders.outside, 'c.png')}\r\nfile://${path.join(folders.outside, 'd.png')}\r\n`);
    await focusWindow();
    x('key', 'ctrl+v');
    await page.waitForFunction(() => document.getElementById('batch-list').textContent.includes('d.png'));
    const names = await page.$$eval('#batch-list .name', (rows) => rows.map((r) => r.textContent));
    assert.ok(names.includes('c.png') && names.includes('d.png'), names.join());

    await clipboard('UTF8_STRING', 'just some words');
    x('key', 'ctrl+v');
    await waitFor('the error line', async () => (await errorLine()) === '⚠ Einfügen: kein Bild und keine Datei in der Zwischenablage')
      .catch(async (e) => { throw new Error(`${e.message}: ${await errorLine()}`); });
    await page.click('#tab-single');
  });

  test('a notice when a long job ends while the window is not active, none while it is', async () => {
    engine(`sleep_ms=11000\ncopy=${path.join(folders.root, 'result.png')}`);
    await page.click('#tab-single');
    await page.evaluate(() => document.getElementById('reset-btn').click());
    await page.evaluate(() => document.getElementById('open-btn').click());
    await answer(folders.home, 'a.png');
    await page.waitForFunction(() => document.getElementById('img-info').textContent.includes('a.png'))
      .catch(async (e) => { shoot('desktop-notice-failed.png'); throw new Error(`${e.message}: ${await infoText()} ${await errorLine()}`); });

    const before = noticeLines.length;
    await focusWindow();
    await page.click('#upscale-btn');
    await waitForEnd();
    await sleep(1000);
    assert.equal(noticeLines.length, before, `no notice while active: ${noticeLines.slice(before)}`);

    await page.click('#upscale-btn');
    await sleep(500);
    x('windowminimize', '--sync', windowId);
    await waitFor('another window to be active', () => activeWindow() !== windowId);
    const notice = JSON.parse(await noticeAfter(before));
    assert.equal(notice.app_name, TITLE);
    assert.equal(notice.summary, 'Upscaling fertig');
    assert.match(notice.body, /^a\.png → \d+ × \d+$/);
    assert.deepEqual(notice.actions, ['default', 'Anzeigen']);
    assert.equal(notice.hints['desktop-entry'], 'io.velmora.Upscaler');
    // A click on it brings the window back to the front.
    notices.stdin.write(`invoke ${notice.id} default\n`);
    await waitFor('the window in front', () => activeWindow() === windowId);
  });
});
