// The window program as the Debian package installs it, started through its bin/ link from the
// unpacked package (packaging.deb_unpacked_runs unpacks it): the page loads, the program finds an
// engine beside its real executable, the window carries its 16 × 16 icon, closing ends it.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  installStandin, makeUserFolders, missingPrerequisite, scratchDir, startDesktop, startProgram,
} from '../app/lib/desktop.mjs';

const root = process.env.VELMORA_DEB_ROOT;
const programDir = path.join(root, 'usr', process.env.VELMORA_PROGRAM_DIR);
const skip = missingPrerequisite();
if (skip) console.log(`# packaged window test skipped: ${skip}`);

describe('the packaged window program', { skip: skip || false }, () => {
  let desktop, folders, program;

  before(async () => {
    desktop = await startDesktop();
    folders = makeUserFolders(scratchDir('velmora-deb-window-'));
    // No card or Vulkan tool answers, so only an engine beside the program makes a job "gpu".
    installStandin(folders.bin, 'nvidia-smi', 'exit=1');
    installStandin(folders.bin, 'vulkaninfo', 'exit=1');
    fs.copyFileSync(process.env.FIXTURE, path.join(folders.home, 'in.png'));
    installStandin(programDir, 'realesrgan-ncnn-vulkan', `copy=${process.env.FIXTURE}\n`);
    for (const ext of ['param', 'bin']) {
      const file = path.join(programDir, 'models', `realesrgan-x4plus.${ext}`);
      if (!fs.existsSync(file)) {
        fs.mkdirSync(path.dirname(file), { recursive: true });
        fs.writeFileSync(file, '');
      }
    }
    program = await startProgram(desktop, folders);  // from VELMORA_APP_DIR, the package's bin/
  });

  after(async () => {
    if (program) program.kill();
    if (desktop) await desktop.stop();
  });

  test('runs a job through the engine beside it and closes cleanly', async () => {
    assert.ok(fs.lstatSync(path.join(process.env.VELMORA_APP_DIR, 'velmora_upscaler')).isSymbolicLink());
    assert.equal(program.page.url(), 'velmora://app/index.html');

    const output = path.join(folders.home, 'out.png');
    const request = {
      input_path: path.join(folders.home, 'in.png'), output_path: output, model: 'realesrgan-x4plus', scale: 4,
      target_size: null, fit_mode: null, output_format: 'png', jpg_quality: null, force_cpu: false,
    };
    const result = await program.page.evaluate((r) => window.velmora.call('upscale_image', { request: r }), request);
    assert.equal(result.success, true, JSON.stringify(result));
    assert.equal(result.mode, 'gpu');
    assert.ok(fs.existsSync(output));

    const icon = desktop.x('xprop', ['-id', await program.windowId(), '_NET_WM_ICON']);
    assert.match(icon, /_NET_WM_ICON\(CARDINAL\) = \s*Icon \(16 x 16\)/);

    // Closed as a user does, through the window manager.
    program.browser.disconnect();
    desktop.x('wmctrl', ['-i', '-c', await program.windowId()]);
    let timer;
    const timeout = new Promise((resolve) => { timer = setTimeout(() => resolve({ code: 'timeout' }), 15000); });
    assert.deepEqual(await Promise.race([program.exited, timeout]), { code: 0, signal: null });
    clearTimeout(timer);
    program = null;
  });
});
