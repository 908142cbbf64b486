import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import { addon, ownChildren, PATH_ENV, tempDir, windowSize, within } from './support/helpers.mjs';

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
