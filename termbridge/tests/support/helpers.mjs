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

// How long a helper waits for a program's end or the end of its output before it fails the test:
// ample on a very busy machine, well short of the suite's own limit.
export const WAIT_MS = 30000;

// `promise`, or a failure naming `what` once `ms` have passed.
export function within(promise, what, ms = WAIT_MS) {
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: not within ${ms} ms`)), ms);
  });
  return Promise.race([promise, expired]).finally(() => clearTimeout(timer));
}

// Everything the master of `child` yields until the slave side is gone (the read then fails
// with EIO). A slave still open somewhere keeps that end away: after `ms` the read is given up
// and the promise fails.
export function readAll(child, ms = WAIT_MS) {
  let expired = false;
  const done = new Promise((resolve) => {
    const chunks = [];
    const buffer = Buffer.alloc(4096);
    const step = () =>
      fs.read(child.fd, buffer, 0, buffer.length, null, (err, n) => {
        if (err || n === 0 || expired) return resolve(Buffer.concat(chunks).toString('utf8'));
        chunks.push(Buffer.from(buffer.subarray(0, n)));
        step();
      });
    step();
  });
  return within(done, `the output of ${child.pid ?? child.fd} did not end`, ms).catch((error) => {
    expired = true;
    release(child);
    throw error;
  });
}

// The read given up on still blocks a thread of the pool, which would keep this process from
// ending: one byte written through the slave lets it return.
function release(child) {
  if (!child.pty) return;
  try {
    const { O_WRONLY, O_NOCTTY, O_NONBLOCK } = fs.constants;
    const slave = fs.openSync(child.pty, O_WRONLY | O_NOCTTY | O_NONBLOCK);
    try {
      fs.writeSync(slave, '\n');
    } finally {
      fs.closeSync(slave);
    }
  } catch {
    // the terminal is gone, and with it the read
  }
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
  let output;
  let exit;
  try {
    [output, exit] = await Promise.all([
      readAll(child),
      within(child.exited, `the exit of ${child.pid}`),
    ]);
  } catch (error) {
    await stop(child).catch(() => {});
    throw error;
  }
  // A second report would arrive on a later turn of the loop.
  await delay(20);
  fs.closeSync(child.fd);
  return { ...child, output, exit };
}

// The parent of a process, or nothing once it is gone.
function parentOf(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch {
    return undefined;
  }
}

// Kills the child's group and waits, at most `ms`, for its exit report. A child that has not
// made its own session yet has no group to kill; it is killed by its id, as long as that id is
// still a child of this process (and so cannot have been reused).
export async function stop(child, ms = WAIT_MS) {
  try {
    process.kill(-child.pid, 'SIGKILL');
  } catch {
    if (child.calls?.length === 0 && parentOf(child.pid) === process.pid) {
      try {
        process.kill(child.pid, 'SIGKILL');
      } catch {
        // ended in between
      }
    }
  }
  try {
    await within(child.exited, `the exit of ${child.pid}`, ms);
  } finally {
    fs.closeSync(child.fd);
  }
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
