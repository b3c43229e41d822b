// Serves ui/index.html on a loopback port the way the window shell does: the content-security
// policy of ui/content_policy.txt as the first element of <head>, admitting the one inline script
// by its SHA-256.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';

export const PAGE_FILE = new URL('../../../ui/index.html', import.meta.url);

export function inlineScripts(html) {
  return [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)].map((m) => ({ attrs: m[1], text: m[2] }));
}

// The window shell's policy, from the one file both use, with the inline script's hash filled in.
export const POLICY_FILE = new URL('../../../ui/content_policy.txt', import.meta.url);

export function policyFor(html) {
  const scripts = inlineScripts(html);
  if (scripts.length !== 1) throw new Error(`the page has ${scripts.length} inline scripts, expected 1`);
  const hash = crypto.createHash('sha256').update(scripts[0].text, 'utf8').digest('base64');
  return fs.readFileSync(POLICY_FILE, 'utf8').trim().replace('{inline-script-hashes}', `'sha256-${hash}'`);
}

export function withPolicy(html) {
  const meta = `<meta http-equiv="Content-Security-Policy" content="${policyFor(html)}">`;
  return html.replace(/<head>/i, `<head>${meta}`);
}

// Starts the server; `requests` lists every other path asked for (the page should ask for none).
export async function startPageServer() {
  const body = withPolicy(fs.readFileSync(PAGE_FILE, 'utf8'));
  const requests = [];
  const server = http.createServer((req, res) => {
    if (req.url === '/index.html') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
      res.end(body);
      return;
    }
    // The browser asks for a tab icon by itself; that is not the page loading something.
    if (req.url === '/favicon.ico') {
      res.writeHead(204);
      res.end();
      return;
    }
    requests.push(req.url);
    res.writeHead(404);
    res.end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/index.html`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
