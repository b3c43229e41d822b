// Start-up of the window program: time from starting it to the page's first script, the memory
// of the program with its web engine processes (proportional set size) once the page is up, and
// how long the page takes to read a 30 MB photo through the bridge. Then one large read (1000 MiB,
// just under the page's limit): its time, how much the program's own process grew (peak resident
// size), and how long a command call made meanwhile waited for its answer.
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

// Peak resident size of the program's own process so far, in MB.
function peakMb(pid) {
  const m = /^VmHWM:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) / 1024 : NaN;
}

async function largeRead(folders) {
  const file = path.join(folders.home, 'large.bin');
  const size = 1000 * 1024 * 1024;
  fs.writeFileSync(file, '');
  fs.truncateSync(file, size);
  const program = await startProgram(desktop, folders);
  await sleep(1500);
  const before = peakMb(program.child.pid);
  const result = await program.page.evaluate(async (f, expected) => {
    let reading = true, slowest = 0;
    const calls = (async () => {
      while (reading) {
        const t = performance.now();
        await window.velmora.call('get_gpu_info', {});
        slowest = Math.max(slowest, performance.now() - t);
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
    })();
    const t0 = performance.now();
    const bytes = await window.velmora.readFile(f);
    const ms = performance.now() - t0;
    reading = false;
    await calls;
    return { ms: bytes.length === expected ? ms : -1, slowest };
  }, file, size);
  const grown = peakMb(program.child.pid) - before;
  await program.close();
  fs.rmSync(file);
  return { ...result, grown };
}

const desktop = await startDesktop();
const starts = [], memory = [], reads = [];
let large;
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
  large = await largeRead(folders);
  fs.rmSync(folders.root, { recursive: true, force: true });
} finally {
  await desktop.stop();
}
console.log(`runs: ${runs}`);
console.log(`start to the page's first script: median ${median(starts).toFixed(0)} ms (all: ${starts.map((x) => x.toFixed(0)).join(', ')})`);
console.log(`memory after load (PSS, program and web engine processes): median ${median(memory).toFixed(0)} MB`);
console.log(`30 MB file read by the page: median ${median(reads).toFixed(0)} ms`);
console.log(`1000 MiB file read by the page: ${large.ms.toFixed(0)} ms; the program's process grew by ${large.grown.toFixed(0)} MB (peak); slowest call meanwhile: ${large.slowest.toFixed(0)} ms`);
