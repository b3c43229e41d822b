// Launching Debian's chromium headless for the page tests, and where their artefacts go.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

const CANDIDATES = ['chromium', 'chromium-browser', 'google-chrome', 'google-chrome-stable'];

// VELMORA_CHROMIUM names the browser; otherwise the first candidate found on PATH, or null.
export function findChromium() {
  if (process.env.VELMORA_CHROMIUM) return process.env.VELMORA_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of CANDIDATES) {
      const file = path.join(dir, name);
      try {
        fs.accessSync(file, fs.constants.X_OK);
        return file;
      } catch { /* next */ }
    }
  }
  return null;
}

export function chromiumVersion(executable) {
  try {
    return execFileSync(executable, ['--version'], { encoding: 'utf8' }).trim();
  } catch {
    return null;
  }
}

export function chromiumArgs() {
  const args = [
    '--disable-gpu',
    '--no-first-run',
    '--no-default-browser-check',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--disable-extensions',
    '--hide-scrollbars',
    '--force-color-profile=srgb',
    '--font-render-hinting=none',
  ];
  // Chromium refuses its sandbox as root (CI runs as root).
  if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');
  return args;
}

// A headless browser with a fresh profile that is removed when the browser closes.
export async function launchBrowser() {
  const executablePath = findChromium();
  if (!executablePath) throw new Error('chromium not found on PATH (set VELMORA_CHROMIUM)');
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-ui-profile-'));
  const browser = await puppeteer.launch({
    executablePath,
    headless: true,
    userDataDir,
    args: chromiumArgs(),
    defaultViewport: null,
    protocolTimeout: 60_000,
  });
  const close = browser.close.bind(browser);
  browser.close = async () => {
    try {
      await close();
    } finally {
      fs.rmSync(userDataDir, { recursive: true, force: true });
    }
  };
  return browser;
}

// Folder for screenshots and other artefacts: VELMORA_UI_ARTIFACTS, or none (nothing is saved).
export function artifactsDir() {
  const dir = process.env.VELMORA_UI_ARTIFACTS;
  if (!dir) return null;
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// Saves a PNG screenshot of the viewport under the artefacts folder; returns its path or null.
export async function saveScreenshot(page, name) {
  const dir = artifactsDir();
  const data = await page.screenshot({ type: 'png' });
  if (!dir) return null;
  const file = path.join(dir, name + '.png');
  fs.writeFileSync(file, data);
  return file;
}

// Attaches to a browser that is already running with a remote debugging port, such as the
// program's own window ('http://127.0.0.1:PORT').
export async function connectBrowser(browserURL) {
  return puppeteer.connect({ browserURL, defaultViewport: null, protocolTimeout: 60_000 });
}
