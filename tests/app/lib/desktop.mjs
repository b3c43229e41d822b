// A virtual desktop for the window tests: Xvfb with a window manager, the real program started
// on it with its remote debugging port, and puppeteer-core attached to its page.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

export function which(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(dir, name);
    try { fs.accessSync(candidate, fs.constants.X_OK); return candidate; } catch { /* next */ }
  }
  return null;
}

// Why the window tests cannot run here, or null when they can.
export function missingPrerequisite() {
  for (const tool of ['Xvfb', 'openbox', 'xdotool', 'xwininfo', 'wmctrl', 'import']) {
    if (!which(tool)) return `${tool} is not installed (scripts/install-deps.sh installs it)`;
  }
  if (!process.env.VELMORA_APP_DIR || !fs.existsSync(path.join(process.env.VELMORA_APP_DIR, 'velmora_upscaler'))) {
    return 'velmora_upscaler was not built (Qt 6 WebEngine missing?)';
  }
  return null;
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function waitFor(what, probe, timeoutMs = 15000, stepMs = 50) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(stepMs);
  }
}

// A port for the program's remote debugging, free when asked. It is taken below the system's
// range for ports given out on request (where the page tests' servers listen at the same time),
// so that none of those can take it before the program binds it.
function tryPort(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

async function freePort() {
  for (let attempt = 0; attempt < 200; attempt++) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    if (await tryPort(port)) return port;
  }
  throw new Error('no free port for remote debugging');
}

export function scratchDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Xvfb on a display it picks itself, with openbox so that size hints are enforced. openbox gets
// folders of its own, so that desktops started at once share nothing. A window manager that ends
// by itself at start-up (seldom, on a loaded machine) is started again on a fresh display.
export async function startDesktop(width = 1600, height = 1000) {
  for (let attempt = 1; ; ++attempt) {
    try {
      return await startDesktopOnce(width, height);
    } catch (error) {
      if (attempt === 3 || !error.message.startsWith('openbox ended')) throw error;
    }
  }
}

async function startDesktopOnce(width, height) {
  const displayFd = 3;
  const xvfb = spawn('Xvfb', ['-displayfd', String(displayFd), '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  let stderr = '';
  xvfb.stderr.on('data', (d) => { stderr += d; });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[displayFd].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(':' + text.trim());
    });
    xvfb.on('exit', (code) => reject(new Error(`Xvfb ended (${code}): ${stderr}`)));
  });
  const env = { ...process.env, DISPLAY: display };
  const wmHome = scratchDir('velmora-wm-');
  const wm = spawn('openbox', ['--sm-disable'], {
    env: { ...env, XDG_CONFIG_HOME: path.join(wmHome, 'config'), XDG_CACHE_HOME: path.join(wmHome, 'cache') },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let wmErrors = '';
  wm.stderr.on('data', (d) => { wmErrors += d; });
  const stopAll = async () => {
    wm.kill();
    xvfb.kill();
    await sleep(50);
    fs.rmSync(wmHome, { recursive: true, force: true });
  };
  // openbox is ready once it has claimed the screen. A failed start leaves nothing running.
  try {
    await waitFor('the window manager', () => {
      if (wm.exitCode !== null) throw new Error(`openbox ended (${wm.exitCode}): ${wmErrors}`);
      try {
        return execFileSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { env }).toString().includes('window id');
      } catch { return false; }
    }, 60000, 100);
  } catch (error) {
    await stopAll();
    throw new Error(`${error.message}${wmErrors ? `: ${wmErrors}` : ''}`);
  }
  return {
    display, env, width, height,
    x(tool, args) { return execFileSync(tool, args, { env }).toString(); },
    // The visible windows of a process whose name matches. A window that closes while xdotool
    // walks the tree makes it fail with BadWindow; the walk is then made again.
    windows(pid, name = '.') {
      for (let attempt = 1; ; ++attempt) {
        try {
          return execFileSync('xdotool', ['search', '--onlyvisible', '--pid', String(pid), '--name', name], { env, stdio: ['ignore', 'pipe', 'pipe'] })
            .toString().trim().split('\n').filter(Boolean);
        } catch (error) {
          if (error.status === 1 && !String(error.stderr).trim()) return [];
          if (attempt === 5 || !String(error.stderr).includes('BadWindow')) throw error;
        }
      }
    },
    stop: stopAll,
  };
}

// The program's folder layout for a run: its own home, temporary and data folders, so that the
// page's file scope is known and nothing of the user's is touched.
export function makeUserFolders(root) {
  const folders = {
    root,
    home: path.join(root, 'home'),
    tmp: path.join(root, 'tmp'),
    outside: path.join(root, 'outside'),
    bin: path.join(root, 'bin'),
  };
  for (const dir of Object.values(folders)) fs.mkdirSync(dir, { recursive: true });
  return folders;
}

// Starts the program from `appDir` on the desktop and attaches to its page. With `oneProcessor`
// the program runs on one processor, so that its jobs take seconds and can be watched and
// cancelled (its own threads share that processor; the web engine's processes get all back).
export async function startProgram(desktop, folders, { appDir = process.env.VELMORA_APP_DIR, extraEnv = {}, oneProcessor = false } = {}) {
  const port = await freePort();
  const env = {
    ...desktop.env,
    HOME: folders.home,
    TMPDIR: folders.tmp,
    XDG_CONFIG_HOME: path.join(folders.home, '.config'),
    XDG_DATA_HOME: path.join(folders.home, '.local', 'share'),
    XDG_CACHE_HOME: path.join(folders.home, '.cache'),
    XDG_RUNTIME_DIR: folders.tmp,
    PATH: `${folders.bin}${path.delimiter}${process.env.PATH}`,
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
    QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu --disable-background-networking --disable-component-update',
    ...extraEnv,
  };
  delete env.XDG_DOCUMENTS_DIR;
  const started = Date.now();
  const executable = path.join(appDir, 'velmora_upscaler');
  const processors = processorList();
  const [command, args] = oneProcessor ? ['taskset', ['-c', processors.split(/[-,]/)[0], executable]] : [executable, []];
  const child = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));

  let browser, page;
  try {
    browser = await waitFor('the remote debugging port', async () => {
      if (child.exitCode !== null) throw new Error(`velmora_upscaler ended at start:\n${output}`);
      try {
        return await puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null });
      } catch { return null; }
    }, 60000, 100);
    page = await waitFor('the page', async () => {
      const pages = await browser.pages();
      return pages.find((p) => p.url().startsWith('velmora://app/'));
    });
    await page.waitForFunction(() => document.readyState === 'complete');
    if (oneProcessor) {
      for (const pid of descendants(child.pid)) execFileSync('taskset', ['-a', '-c', '-p', processors, String(pid)], { stdio: 'ignore' });
    }
  } catch (error) {
    // Nothing may outlive a failed start, or the test process would wait for it.
    if (browser) browser.disconnect();
    if (child.exitCode === null) child.kill('SIGKILL');
    throw error;
  }
  const program = {
    child, env, port, browser, page, started, exited,
    output: () => output,
    // Connections can be lost when the page opens windows; a fresh one sees the same page.
    async reconnect() {
      try { program.browser.disconnect(); } catch { /* already gone */ }
      program.browser = await puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null });
      program.page = (await program.browser.pages()).find((p) => p.url().startsWith('velmora://app/'));
      return program.page;
    },
    windowId() {
      return waitFor('the window', () => {
        try { return desktop.windows(child.pid, 'Velmora Upscaler$')[0] || null; } catch { return null; }
      });
    },
    // Closes the window as a user does (through the window manager) and waits for the exit.
    async close() {
      try { program.browser.disconnect(); } catch { /* gone */ }
      desktop.x('wmctrl', ['-i', '-c', await program.windowId()]);
      let timer;
      const late = new Promise((resolve) => { timer = setTimeout(() => resolve({ code: 'timeout' }), 15000); });
      try {
        return await Promise.race([exited, late]);
      } finally {
        clearTimeout(timer);
      }
    },
    kill() { if (child.exitCode === null) child.kill('SIGKILL'); },
  };
  return program;
}

// Geometry of a window's inner area as the X server reports it.
export function geometry(desktop, windowId) {
  const info = desktop.x('xwininfo', ['-id', windowId]);
  const number = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)[1]);
  return { x: number('Absolute upper-left X'), y: number('Absolute upper-left Y'), width: number('Width'), height: number('Height') };
}

// Geometry of a window with the frame its window manager draws around it (_NET_FRAME_EXTENTS).
export function frameGeometry(desktop, windowId) {
  const inner = geometry(desktop, windowId);
  const extents = /=\s*(\d+),\s*(\d+),\s*(\d+),\s*(\d+)/.exec(desktop.x('xprop', ['-id', windowId, '_NET_FRAME_EXTENTS']));
  const [left, right, top, bottom] = extents ? extents.slice(1).map(Number) : [0, 0, 0, 0];
  return { x: inner.x - left, y: inner.y - top, width: inner.width + left + right, height: inner.height + top + bottom };
}

// Places a stand-in outside program (tests/fixtures/standins) under its real name.
export function installStandin(dir, name, behaviour = '') {
  const source = path.join(process.env.VELMORA_STANDINS_DIR, `standin_${name}`);
  const target = path.join(dir, name);
  fs.copyFileSync(source, target);
  fs.chmodSync(target, 0o755);
  fs.writeFileSync(`${target}.behaviour`, behaviour);
  return target;
}

// The first of `visible()` once it is active; one that closes meanwhile was no dialog after all
// (a tooltip going), and the next is taken.
export async function activeDialog(desktop, visible) {
  return waitFor('a dialog', () => {
    const id = visible()[0];
    if (!id) return null;
    try {
      desktop.x('xdotool', ['windowactivate', '--sync', id]);
      return id;
    } catch { return null; }
  });
}

// The program's own windows besides `main` that a user answers: tooltips, menus and notices,
// which come and go by themselves, and windows gone meanwhile are left out.
export function dialogWindows(desktop, pid, main) {
  let ids;
  try { ids = desktop.windows(pid).filter((id) => id !== main); } catch { return []; }
  return ids.filter((id) => {
    try {
      const type = desktop.x('xprop', ['-id', id, '_NET_WM_WINDOW_TYPE']);
      return !/TOOLTIP|MENU|COMBO|NOTIFICATION|DND/.test(type);
    } catch { return false; }
  });
}

// Answers the program's open file dialog as a user would: types each of `entries` into its name
// field and presses Return after each (a folder to go into, then a name or several quoted names).
// Keep the text ASCII: xdotool types other letters by remapping keys, which is not reliable.
export async function answerDialog(desktop, program, ...entries) {
  const main = await program.windowId();
  const visible = () => dialogWindows(desktop, program.child.pid, main);
  const dialog = await activeDialog(desktop, visible);
  desktop.x('xdotool', ['windowfocus', '--sync', dialog]);
  // The name field takes the focus once the dialog has settled, later on a loaded machine: keys
  // typed before would be lost.
  await sleep(1200);
  for (const text of entries) {
    desktop.x('xdotool', ['key', '--clearmodifiers', 'ctrl+a']);
    desktop.x('xdotool', ['type', '--delay', '10', text]);
    await sleep(200);
    desktop.x('xdotool', ['key', 'Return']);
    await sleep(300);
  }
  try {
    await waitFor('the dialog to close', () => !visible().includes(dialog), 15000);
  } catch (error) {
    if (process.env.VELMORA_ARTIFACTS_DIR) {
      desktop.x('import', ['-window', 'root', path.join(process.env.VELMORA_ARTIFACTS_DIR, `dialog-left-open-${Date.now()}.png`)]);
    }
    throw error;
  }
}

// Why the real engine (../shared/engine) cannot be used here, or null when it can.
export function engineMissing() {
  const dir = process.env.VELMORA_ENGINE_DIR;
  if (!dir || !fs.existsSync(path.join(dir, 'realesrgan-ncnn-vulkan'))) return 'the real engine is not here (../shared/engine)';
  return null;
}

// A program folder as shipped, below `root`: the built program with the real engine and its
// models beside it, where the program looks for them. Returns the folder.
export function shipWithEngine(root) {
  const engineDir = process.env.VELMORA_ENGINE_DIR;
  const appDir = path.join(root, 'app');
  fs.mkdirSync(path.join(appDir, 'models'), { recursive: true });
  for (const [from, name] of [[process.env.VELMORA_APP_DIR, 'velmora_upscaler'], [engineDir, 'realesrgan-ncnn-vulkan']]) {
    fs.copyFileSync(path.join(from, name), path.join(appDir, name));
    fs.chmodSync(path.join(appDir, name), 0o755);
  }
  for (const model of fs.readdirSync(path.join(engineDir, 'models'))) {
    fs.copyFileSync(path.join(engineDir, 'models', model), path.join(appDir, 'models', model));
  }
  return appDir;
}

// Whether process `pid` runs (exists and has not ended as a zombie).
export function processRuns(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'latin1');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch { return false; }
}

// Process ids of the running children of `pid` whose program is named `name`, from /proc.
export function childProcesses(pid, name) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'latin1');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[1]) !== pid || fields[0] === 'Z') continue;
      const program = fs.readFileSync(`/proc/${entry}/cmdline`, 'latin1').split('\0')[0];
      if (path.basename(program) === name) found.push(Number(entry));
    } catch { /* ended meanwhile */ }
  }
  return found;
}

// The processors this process may run on, as taskset lists them ("0-15").
function processorList(pid = process.pid) {
  return execFileSync('taskset', ['-c', '-p', String(pid)]).toString().trim().split(' ').at(-1);
}

// The processes below `pid` (children, their children and so on), from /proc.
function descendants(pid) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'latin1');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(entry));
    } catch { /* ended meanwhile */ }
  }
  const found = [];
  for (const next = [pid]; next.length;) {
    for (const child of children.get(next.pop()) || []) {
      found.push(child);
      next.push(child);
    }
  }
  return found;
}
