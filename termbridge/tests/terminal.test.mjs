import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import test from 'node:test';

import { addon, readAll, start, stop, windowSize, within } from './support/helpers.mjs';

function withPair(t, ...size) {
  const pair = addon.open(...size);
  t.after(() => {
    fs.closeSync(pair.master);
    fs.closeSync(pair.slave);
  });
  return pair;
}

test('open gives a pair with the slave name and the asked size', (t) => {
  const pair = withPair(t);
  assert.deepEqual(Object.keys(pair), ['master', 'slave', 'pty']);
  assert.match(pair.pty, /^\/dev\/pts\/\d+$/);
  assert.equal(fs.realpathSync(`/proc/self/fd/${pair.slave}`), pair.pty);
  assert.deepEqual(windowSize(pair.slave), [24, 80, 0, 0]);

  const cases = [
    [[120], [24, 120]],
    [[0, 0], [0, 0]],
    [[70000, -3], [0, 65535]],
    [[100, 30, 'extra'], [30, 100]],
  ];
  for (const [args, [rows, cols]] of cases) {
    const sized = withPair(t, ...args);
    assert.deepEqual(windowSize(sized.slave), [rows, cols, 0, 0], `open(${args})`);
  }
});

test('resize sets rows, columns and optional pixel sizes', (t) => {
  const pair = withPair(t);
  const cases = [
    [[100, 30], [30, 100, 0, 0]],
    [[100, 30, 800], [30, 100, 800, 0]],
    [[100, 30, 'wide', 600], [30, 100, 0, 600]],
    [[100, 30, undefined, undefined], [30, 100, 0, 0]],
    [[132, 43, 1024, 768], [43, 132, 1024, 768]],
  ];
  for (const [args, expected] of cases) {
    assert.equal(addon.resize(pair.master, ...args), undefined);
    assert.deepEqual(windowSize(pair.slave), expected, `resize(${args})`);
  }
});

test('a refused resize leaves the size unchanged', (t) => {
  const pair = withPair(t, 90, 20);
  assert.throws(() => addon.resize(pair.master, '100', 30), { message: 'number expected' });
  assert.throws(() => addon.resize(-pair.master, 100, 30), { message: 'invalid fd' });
  assert.deepEqual(windowSize(pair.slave), [20, 90, 0, 0]);
});

test('resizing a running program changes what stty reports', async (t) => {
  const child = start('/bin/sh', ['-c', 'read line; stty size']);
  t.after(() => stop(child));
  addon.resize(child.fd, 132, 43);
  fs.writeSync(child.fd, 'go\n');
  const [output, exit] = await Promise.all([readAll(child), within(child.exited, 'the exit')]);
  assert.deepEqual(exit, { exitCode: 0, signal: 0 });
  assert.match(output, /^go\r\n43 132\r\n$/);
});

// Which of `fds` a program started by the runtime (not by the addon) finds open.
function inheritedBySpawn(fds) {
  const script = 'for fd; do [ -e /proc/$$/fd/$fd ] && echo "$fd"; done; exit 0';
  const result = spawnSync('/bin/sh', ['-c', script, 'sh', ...fds.map(String)], {
    encoding: 'utf8',
    timeout: 10000,
  });
  assert.equal(result.status, 0, result.stderr);
  return result.stdout.split('\n').filter(Boolean).map(Number);
}

test('masters stay out of programs the runtime starts later', async (t) => {
  const pair = withPair(t);
  const child = start('/bin/sh', ['-c', 'read line']);
  t.after(() => stop(child));
  // The slave of a bare pair is the caller's to hand on, so it is inherited and shows the probe
  // sees descriptors that leak.
  assert.deepEqual(inheritedBySpawn([pair.master, child.fd, pair.slave]), [pair.slave]);
});
