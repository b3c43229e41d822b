// Start-up of the window program: time from starting it to the page's first script, the memory
// of the program with its web engine processes (proportional set size) once the page is up, and
// how long the page takes to read a 30 MB photo through the bridge.
//   node bench/window_start.mjs [runs]      (needs the release build and Xvfb, openbox)
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { makeUserFolders, scratchDir, sleep, startDesktop, startProgram } from '../tests/app/lib/desktop.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.VELMORA_APP_DIR ||= path.join(root, 'build', 'release', 'app');
const runs = Number(process.argv[2] || 5);

function descendants(pid) {
  const all = [pid];
  for (let i = 0; i < all.length; i++) {
    try {
      const children = fs.readFileSync(`/proc/${all[i]}/task/${all[i]}/children`, 'utf8').trim();
      if (children) all.push(...children.split(/\s+/).map(Number));
    } catch { /* gone */ }
  }
  return all;
}

function pssMb(pid) {
  let kb = 0;
  for (const p of descendants(pid)) {
    try {
      const m = /^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8'));
      if (m) kb += Number(m[1]);
    } catch { /* gone */ }
  }
  return kb / 1024;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const desktop = await startDesktop();
const starts = [], memory = [], reads = [];
try {
  // One user across the runs: the first run makes the profile, the others start as a user does.
  const folders = makeUserFolders(scratchDir('velmora-bench-'));
  const photo = path.join(folders.home, 'photo.jpg');
  fs.writeFileSync(photo, Buffer.alloc(30 * 1024 * 1024, 0x5a));
  for (let i = 0; i <= runs; i++) {
    const program = await startProgram(desktop, folders);
    const firstScript = await program.page.evaluate(() => performance.timeOrigin + performance.getEntriesByType('navigation')[0].domInteractive);
    await sleep(1500);
    if (i === 0) { await program.close(); continue; }
    starts.push(firstScript - program.started);
    memory.push(pssMb(program.child.pid));
    const readMs = await program.page.evaluate(async (file) => {
      const t0 = performance.now();
      const bytes = await window.velmora.readFile(file);
      return bytes.length === 30 * 1024 * 1024 ? performance.now() - t0 : -1;
    }, photo);
    reads.push(readMs);
    await program.close();
  }
  fs.rmSync(folders.root, { recursive: true, force: true });
} finally {
  await desktop.stop();
}
console.log(`runs: ${runs}`);
console.log(`start to the page's first script: median ${median(starts).toFixed(0)} ms (all: ${starts.map((x) => x.toFixed(0)).join(', ')})`);
console.log(`memory after load (PSS, program and web engine processes): median ${median(memory).toFixed(0)} MB`);
console.log(`30 MB file read by the page: median ${median(reads).toFixed(0)} ms`);
