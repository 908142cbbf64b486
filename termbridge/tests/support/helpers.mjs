// Shared helpers of the addon's tests: loading the built module, running a program on a
// terminal of its own and reading the process table.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';

export function loadAddon() {
  const file = process.env.TERMBRIDGE_ADDON;
  if (!file) throw new Error('TERMBRIDGE_ADDON must name the built termbridge.node');
  return createRequire(import.meta.url)(file);
}

export const addon = loadAddon();

export const PATH_ENV = 'PATH=/usr/local/bin:/usr/bin:/bin';

export function tempDir(t) {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'termbridge-')));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Everything the master yields until the slave side is gone (the read then fails with EIO).
export function readAll(fd) {
  return new Promise((resolve) => {
    const chunks = [];
    const buffer = Buffer.alloc(4096);
    const step = () =>
      fs.read(fd, buffer, 0, buffer.length, null, (err, n) => {
        if (err || n === 0) return resolve(Buffer.concat(chunks).toString('utf8'));
        chunks.push(Buffer.from(buffer.subarray(0, n)));
        step();
      });
    step();
  });
}

// Starts a program and gives its handles plus a promise of its exit report.
export function start(file, args, options = {}) {
  const {
    env = [PATH_ENV],
    cwd = os.tmpdir(),
    cols = 80,
    rows = 24,
    uid = -1,
    gid = -1,
    utf8 = true,
  } = options;
  const calls = [];
  let settle;
  const exited = new Promise((resolve) => {
    settle = resolve;
  });
  const child = addon.fork(file, args, env, cwd, cols, rows, uid, gid, utf8, (report) => {
    calls.push(report);
    settle(report);
  });
  return { ...child, exited, calls };
}

// Runs a program to its end: its output, its exit report and how often onExit was called.
export async function run(file, args, options = {}) {
  const child = start(file, args, options);
  const [output, exit] = await Promise.all([readAll(child.fd), child.exited]);
  // A second report would arrive on a later turn of the loop.
  await delay(20);
  fs.closeSync(child.fd);
  return { ...child, output, exit };
}

export async function stop(child) {
  try {
    process.kill(-child.pid, 'SIGKILL');
  } catch {
    // already gone
  }
  await child.exited;
  fs.closeSync(child.fd);
}

// Polls `probe` until it returns something `accept` takes, or fails after `ms`.
export async function waitFor(probe, accept, ms = 10000) {
  const deadline = Date.now() + ms;
  let last;
  while (Date.now() < deadline) {
    last = probe();
    if (accept(last)) return last;
    await delay(10);
  }
  throw new Error(`condition not reached; last value: ${JSON.stringify(last)}`);
}

// The window size of a terminal as another process sees it: rows, cols, xpixel, ypixel.
export function windowSize(slaveFd) {
  const script =
    'import fcntl,termios,struct\n' +
    "print(*struct.unpack('HHHH', fcntl.ioctl(0, termios.TIOCGWINSZ, bytes(8))))";
  const result = spawnSync('/usr/bin/python3', ['-c', script], {
    stdio: [slaveFd, 'pipe', 'pipe'],
    encoding: 'utf8',
  });
  if (result.status !== 0) throw new Error(`window size probe failed: ${result.stderr}`);
  return result.stdout.trim().split(' ').map(Number);
}

// Processes whose parent is this one, with their state letter.
export function ownChildren() {
  const found = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
    } catch {
      continue;
    }
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(fields[1]) === process.pid) found.push({ pid: Number(name), state: fields[0] });
  }
  return found;
}

export function openDescriptors() {
  return fs.readdirSync('/proc/self/fd').map(Number).sort((a, b) => a - b);
}
