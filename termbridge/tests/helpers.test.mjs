import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import test from 'node:test';

import { readAll, start, stop } from './support/helpers.mjs';

// The helpers' waits end the test instead of hanging the suite when a fault keeps an end away.
test('a read kept from its end by an open slave fails at its deadline', async (t) => {
  // The shell's background sleep, deaf to the hang-up of its terminal, holds the terminal open
  // long after the shell has ended.
  const child = start('/bin/sh', ['-c', 'trap "" HUP; sleep 600 & exit 0']);
  t.after(() => stop(child));
  await assert.rejects(readAll(child, 300), /did not end: not within 300 ms/);
});

test('a stop whose kill finds no group still ends the child', async (t) => {
  // Started in this process's own group: the group named by its id does not exist, as for a
  // terminal child that has not made its session yet.
  const sleeper = spawn('/bin/sleep', ['600'], { stdio: 'ignore' });
  t.after(() => sleeper.kill('SIGKILL'));
  const exited = new Promise((resolve) => sleeper.once('exit', (code, signal) => resolve(signal)));
  await new Promise((resolve) => sleeper.once('spawn', resolve));
  const child = { pid: sleeper.pid, fd: fs.openSync('/dev/null', 'r'), exited, calls: [] };
  await stop(child, 5000);
  assert.equal(await exited, 'SIGKILL');
});
