import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import {
  addon,
  ownChildren,
  PATH_ENV,
  tempDir,
  WAIT_MS,
  windowSize,
  within,
} from './support/helpers.mjs';

const noop = () => {};
const forkArgs = (overrides = {}) => {
  const base = ['/bin/true', [], [PATH_ENV], '/', 80, 24, -1, -1, true, noop];
  for (const [index, value] of Object.entries(overrides)) base[Number(index)] = value;
  return base;
};

test('exports the five functions in order', () => {
  assert.deepEqual(Object.keys(addon), ['fork', 'open', 'resize', 'process', 'stats']);
  for (const fn of Object.values(addon)) assert.equal(typeof fn, 'function');
});

test('argument errors throw plain Errors with the fixed messages', (t) => {
  const dir = tempDir(t);
  const regular = fs.openSync(path.join(dir, 'plain'), 'w');
  t.after(() => fs.closeSync(regular));
  const cases = [
    ['fork with nine arguments', () => addon.fork(...forkArgs().slice(0, 9)), 'fork requires 10 arguments'],
    ['fork with no arguments', () => addon.fork(), 'fork requires 10 arguments'],
    ['fork file as number', () => addon.fork(...forkArgs({ 0: 7 })), 'string expected'],
    ['fork args as string', () => addon.fork(...forkArgs({ 1: '-c' })), 'napi error'],
    ['fork args element as number', () => addon.fork(...forkArgs({ 1: ['ok', 1] })), 'string expected'],
    ['fork env as object', () => addon.fork(...forkArgs({ 2: {} })), 'napi error'],
    ['fork cwd as number', () => addon.fork(...forkArgs({ 3: 1 })), 'string expected'],
    ['fork cols as string', () => addon.fork(...forkArgs({ 4: '80' })), 'number expected'],
    ['fork gid as null', () => addon.fork(...forkArgs({ 7: null })), 'number expected'],
    ['fork utf8 as string', () => addon.fork(...forkArgs({ 8: 'yes' })), 'boolean expected'],
    ['fork onExit as number', () => addon.fork(...forkArgs({ 9: 42 })), 'function expected'],
    ['open(undefined)', () => addon.open(undefined), 'number expected'],
    ['open rows as string', () => addon.open(80, '24'), 'number expected'],
    ['resize with two arguments', () => addon.resize(3, 80), 'number expected'],
    ['resize cols as string before the fd check', () => addon.resize(-1, '80', 24), 'number expected'],
    ['resize negative fd', () => addon.resize(-1, 80, 24), 'invalid fd'],
    ['resize a regular file', () => addon.resize(regular, 80, 24), 'ioctl TIOCSWINSZ failed'],
    ['process()', () => addon.process(), 'number expected'],
    ['stats()', () => addon.stats(), 'number expected'],
    ['stats as string', () => addon.stats('1'), 'number expected'],
  ];
  for (const [name, call, message] of cases) {
    let thrown;
    try {
      call();
    } catch (err) {
      thrown = err;
    }
    assert.ok(thrown instanceof Error, `${name}: nothing thrown`);
    assert.equal(thrown.message, message, name);
    assert.equal(thrown.code, undefined, name);
  }
});

// A list's length costs a script nothing: `new Array(2 ** 27)` holds no element. Such a list is
// refused at its first element that is not a string, before room for the rest is taken, so the
// call fails at once also in a process with little memory to spare.
test('a list claiming 2^27 elements fails at its first hole under a 600 MB limit', async (t) => {
  const script = `
    const fs = require('node:fs');
    const addon = require(process.env.TERMBRIDGE_ADDON);
    const claims = (...items) => Object.assign(items, { length: 2 ** 27 });
    const cases = {
      'args of holes': [new Array(2 ** 27), ['PATH=/bin']],
      'args with one string': [claims('-c'), ['PATH=/bin']],
      'env of holes': [[], new Array(2 ** 27)],
      'env with one string': [[], claims('PATH=/bin')],
    };
    const status = fs.readFileSync('/proc/self/status', 'utf8');
    process.stdout.write(status.match(/VmSize:\\s+(\\d+)/)[1] + '\\n');
    process.stdin.once('data', () => {
      const seen = {};
      for (const [name, [args, env]] of Object.entries(cases)) {
        try {
          addon.fork('/bin/true', args, env, '/', 80, 24, -1, -1, true, () => {});
          seen[name] = 'returned';
        } catch (error) {
          seen[name] = error.message;
        }
      }
      process.stdout.write(JSON.stringify(seen));
      process.exit(0);
    });
  `;
  const child = spawn(process.execPath, ['-e', script], { stdio: ['pipe', 'pipe', 'pipe'] });
  const ended = new Promise((resolve) =>
    child.once('close', (code, signal) => resolve({ code, signal })),
  );
  t.after(() => child.kill('SIGKILL'));
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8').on('data', (chunk) => (stdout += chunk));
  child.stderr.setEncoding('utf8').on('data', (chunk) => (stderr += chunk));
  const started = new Promise((resolve) => {
    const look = () => (stdout.includes('\n') ? resolve() : child.stdout.once('data', look));
    look();
  });
  await within(Promise.race([started, ended]), 'the limited node start');
  const baseKb = Number(stdout.split('\n')[0]);
  assert.ok(baseKb > 0, `no address-space size read: ${stdout} ${stderr}`);
  // 600 MB of address space beyond what node has mapped once it runs.
  const limit = (baseKb + 600 * 1024) * 1024;
  const limited = spawnSync('prlimit', [`--pid=${child.pid}`, `--as=${limit}`], {
    encoding: 'utf8',
  });
  assert.equal(limited.status, 0, limited.stderr);
  child.stdin.end('go\n');
  const { code, signal } = await within(ended, 'the limited node', WAIT_MS);
  assert.deepEqual({ code, signal }, { code: 0, signal: null }, stderr);
  const seen = JSON.parse(stdout.slice(stdout.indexOf('\n') + 1));
  assert.deepEqual(seen, {
    'args of holes': 'string expected',
    'args with one string': 'string expected',
    'env of holes': 'string expected',
    'env with one string': 'string expected',
  });
});

test('a fork refused for its arguments leaves no child behind', () => {
  const before = ownChildren().length;
  assert.throws(() => addon.fork(...forkArgs({ 9: 42 })), { message: 'function expected' });
  assert.throws(() => addon.fork(...forkArgs({ 8: 1 })), { message: 'boolean expected' });
  assert.equal(ownChildren().length, before);
});

test('arguments past the tenth are ignored', async () => {
  let report;
  const exited = new Promise((resolve) => (report = resolve));
  const extra = addon.fork(...forkArgs({ 9: report }), 'ignored');
  assert.equal(typeof extra.pid, 'number');
  assert.deepEqual(await within(exited, 'the exit report'), { exitCode: 0, signal: 0 });
  fs.closeSync(extra.fd);
});

test('dimensions are clamped into 16 bits', () => {
  const cases = [
    [-5, 0],
    [0, 0],
    [100, 100],
    [65535, 65535],
    [70000, 65535],
  ];
  for (const [given, expected] of cases) {
    const pair = addon.open(given, given);
    try {
      const [rows, cols] = windowSize(pair.slave);
      assert.deepEqual([rows, cols], [expected, expected], `open(${given}, ${given})`);
      addon.resize(pair.master, 1, 1, given, given);
      const [, , xpixel, ypixel] = windowSize(pair.slave);
      assert.deepEqual([xpixel, ypixel], [expected, expected], `pixels ${given}`);
    } finally {
      fs.closeSync(pair.master);
      fs.closeSync(pair.slave);
    }
  }
});
