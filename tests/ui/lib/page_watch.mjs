// Watchers installed before a page's scripts run: script errors, unhandled rejections, policy
// violations, and the blob: URLs made and released. Independent of the bridge behind the page.

function watchInit() {
  if (window.__problems) return;
  window.__problems = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__problems.push(`policy violation: ${e.violatedDirective} ${e.blockedURI}`);
  });
  window.addEventListener('error', (e) => { window.__problems.push('script error: ' + e.message); });
  window.addEventListener('unhandledrejection', (e) => {
    window.__problems.push('unhandled rejection: ' + String((e.reason && e.reason.message) || e.reason));
  });
  const created = [];
  const revoked = new Set();
  const create = URL.createObjectURL.bind(URL);
  const revoke = URL.revokeObjectURL.bind(URL);
  URL.createObjectURL = (obj) => {
    const url = create(obj);
    created.push({ url, type: obj && obj.type });
    return url;
  };
  URL.revokeObjectURL = (url) => { revoked.add(url); revoke(url); };
  window.__blobs = () => ({ created, live: created.filter((c) => !revoked.has(c.url)).map((c) => c.url) });
}

export async function installWatchers(page) {
  await page.evaluateOnNewDocument(watchInit);
}

// What the page itself recorded as going wrong.
export async function pageProblems(page) {
  return page.evaluate(() => (window.__problems || []).slice());
}

// blob: URLs: every one made ({ url, type }) and those not yet released.
export async function blobUrls(page) {
  return page.evaluate(() => window.__blobs());
}
