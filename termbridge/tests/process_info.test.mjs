import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import { addon, run, start, stop, tempDir, waitFor } from './support/helpers.mjs';

test('process names the foreground program of a job-control shell', async (t) => {
  const child = start('/bin/sh', ['-i'], { env: ['PATH=/usr/bin:/bin', 'PS1=$ '] });
  t.after(() => stop(child));
  await waitFor(() => addon.process(child.fd), (name) => name === 'sh');
  fs.writeSync(child.fd, 'sleep 30\n');
  await waitFor(() => addon.process(child.fd), (name) => name === 'sleep');
});

test('process reads the name from the first argument of the group leader', async (t) => {
  const cases = [
    ['/usr/bin/vim', 'vim'],
    ['-bash', '-bash'],
    ['plain', 'plain'],
    ['dir/', ''],
  ];
  for (const [argv0, expected] of cases) {
    const child = start('/bin/bash', ['-c', `exec -a '${argv0}' sleep 30`]);
    t.after(() => stop(child));
    await waitFor(
      () => fs.readFileSync(`/proc/${child.pid}/cmdline`, 'utf8').split('\0')[0],
      (first) => first === argv0,
    );
    assert.equal(addon.process(child.fd), expected, argv0);
  }
});

test('process gives undefined for anything that is not a terminal', (t) => {
  const dir = tempDir(t);
  const file = fs.openSync(path.join(dir, 'plain'), 'w');
  t.after(() => fs.closeSync(file));
  assert.equal(addon.process(file), undefined);
  assert.equal(addon.process(-1), undefined);
  assert.equal(addon.process(1 << 30), undefined);
});

const statsKeys = ['pid', 'cwd', 'rssBytes', 'cpuUser', 'cpuSys', 'count', 'children'];
const memberKeys = ['pid', 'name', 'rssBytes', 'cpuUser', 'cpuSys'];

test('stats sums a process tree, grandchildren included', async (t) => {
  const dir = tempDir(t);
  // sh runs a pipeline of sleep and a second shell, which starts one more sleep.
  const child = start('/bin/sh', ['-c', 'sleep 30 | sh -c "sleep 30; :"; :'], { cwd: dir });
  t.after(() => stop(child));
  // The kernel's resident count of a process is approximate (summed lazily across processors),
  // and one that has just forked or exec'd may read 0: only the shape of each member's figure is
  // sure, and the root's own share, read while the root sh sits waiting and holds it still.
  const fields = (pid) => {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(') ') + 2).split(' ');
  };
  const resident = (pid) => Number(fields(pid)[21]) * 4096;
  // The directory is read before the process table, so one sample may still catch the child
  // before its chdir; and a forked child is named after its shell until it has run sleep.
  const names = (s) => s.children.map((c) => c.name).sort().join(',');
  const sum = (s, key) => s.children.reduce((total, c) => total + c[key], 0);
  let own;
  const stats = await waitFor(
    () => {
      const before = resident(child.pid);
      const s = addon.stats(child.pid);
      own = resident(child.pid) === before ? before : undefined;
      return s;
    },
    (s) =>
      s?.count === 4 &&
      s.cwd === dir &&
      names(s) === 'sh,sleep,sleep' &&
      own !== undefined &&
      s.rssBytes - sum(s, 'rssBytes') === own,
  );
  assert.deepEqual(Object.keys(stats), statsKeys);
  assert.equal(stats.pid, child.pid);
  assert.equal(stats.children.length, 3);
  const tree = new Set([child.pid, ...stats.children.map((c) => c.pid)]);
  for (const member of stats.children) {
    assert.deepEqual(Object.keys(member), memberKeys);
    assert.notEqual(member.pid, child.pid);
    assert.ok(member.rssBytes % 4096 === 0, `${member.rssBytes} bytes are no count of pages`);
    // Each is a live process whose parent is in the tree.
    const parent = Number(fields(member.pid)[1]);
    assert.ok(tree.has(parent), `${member.pid}'s parent ${parent} is outside the tree`);
  }
  assert.ok(stats.cpuUser >= sum(stats, 'cpuUser') && stats.cpuSys >= sum(stats, 'cpuSys'));
  assert.ok(stats.cpuUser % 10000 === 0 && stats.cpuSys % 10000 === 0);
});

test('stats reads a command name holding ") " and a process without children', async (t) => {
  const dir = tempDir(t);
  fs.copyFileSync('/bin/sleep', path.join(dir, 'a) b'));
  fs.chmodSync(path.join(dir, 'a) b'), 0o755);
  const child = start('/bin/sh', ['-c', '"./a) b" 30; :'], { cwd: dir });
  t.after(() => stop(child));
  const stats = await waitFor(
    () => addon.stats(child.pid),
    (s) => s?.count === 2 && s.children[0].name === 'a) b',
  );
  const leaf = addon.stats(stats.children[0].pid);
  assert.equal(leaf.count, 1);
  assert.deepEqual(leaf.children, []);
  assert.equal(leaf.cwd, dir);
});

test('stats of this process reports its own directory and memory', () => {
  const own = addon.stats(process.pid);
  assert.equal(own.cwd, process.cwd());
  assert.ok(own.rssBytes >= process.memoryUsage().rss / 2);
  assert.ok(own.cpuUser > 0);
});

test('stats gives undefined for ids that name no process', async () => {
  const gone = await run('/bin/sh', ['-c', 'exit 0']);
  for (const pid of [0, -1, gone.pid, 2147483647]) {
    assert.equal(addon.stats(pid), undefined, `pid ${pid}`);
  }
});
