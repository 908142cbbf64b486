import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import {
  addon,
  openDescriptors,
  ownChildren,
  PATH_ENV,
  run,
  start,
  stop,
  tempDir,
  waitFor,
  within,
} from './support/helpers.mjs';

test('a program on a new terminal: output, handles and one exit report', async () => {
  const child = await run('/bin/sh', ['-c', 'printf hi; exit 3']);
  assert.deepEqual(Object.keys(child).slice(0, 3), ['fd', 'pid', 'pty']);
  assert.ok(Number.isInteger(child.fd) && child.fd > 2);
  assert.ok(Number.isInteger(child.pid) && child.pid > 0);
  assert.match(child.pty, /^\/dev\/pts\/\d+$/);
  assert.equal(child.output, 'hi');
  assert.deepEqual(child.calls, [{ exitCode: 3, signal: 0 }]);
  assert.deepEqual(Object.keys(child.calls[0]), ['exitCode', 'signal']);
});

test('how a program ended is reported', async (t) => {
  const dir = tempDir(t);
  const cases = [
    ['exit 0', { exitCode: 0, signal: 0 }],
    ['exit 255', { exitCode: 255, signal: 0 }],
    ['kill -KILL $$', { exitCode: 0, signal: 9 }],
    ['kill -TERM $$', { exitCode: 0, signal: 15 }],
    // A core dump is still just the signal.
    ['ulimit -c 0; kill -SEGV $$', { exitCode: 0, signal: 11 }],
  ];
  for (const [script, expected] of cases) {
    const child = await run('/bin/sh', ['-c', script], { cwd: dir });
    assert.deepEqual(child.calls, [expected], script);
  }
});

test('failures before the program starts end the child with status 1', async (t) => {
  const dir = tempDir(t);
  const cases = [
    ['missing cwd', '/bin/sh', { cwd: path.join(dir, 'absent') }],
    ['empty cwd', '/bin/sh', { cwd: '' }],
    ['unknown program', 'no-such-program-here', {}],
  ];
  if (process.getuid() !== 0) cases.push(['a user the caller may not take', '/bin/sh', { uid: 0 }]);
  for (const [name, file, options] of cases) {
    const child = await run(file, ['-c', 'echo ran'], options);
    assert.deepEqual(child.calls, [{ exitCode: 1, signal: 0 }], name);
    assert.equal(child.output, '', name);
  }
});

test('the child sees exactly the given arguments, environment and directory', async (t) => {
  const dir = tempDir(t);
  const env = await run('/usr/bin/env', [], { env: ['A=1', 'B=two words'] });
  assert.equal(env.output, 'A=1\r\nB=two words\r\n');

  const args = await run('/bin/sh', ['-c', 'echo "$0|$1|$#"; pwd', 'x', 'y z'], { cwd: dir });
  assert.equal(args.output, `x|y z|1\r\n${dir}\r\n`);

  const name = await run('/bin/sh', ['-c', 'cat /proc/$$/cmdline | tr "\\0" " "']);
  assert.match(name.output, /^\/bin\/sh -c /);

  // Lists longer than the room first taken for them arrive whole and in order.
  const variables = Array.from({ length: 40 }, (_, i) => `V${i}=${i}`);
  const many = await run('/usr/bin/env', [], { env: variables });
  assert.equal(many.output, variables.map((line) => `${line}\r\n`).join(''));
  const words = Array.from({ length: 40 }, (_, i) => `w${i}`);
  const counted = await run('/bin/sh', ['-c', 'echo "$#:$*"', 'sh', ...words]);
  assert.equal(counted.output, `40:${words.join(' ')}\r\n`);
});

test('the program starts with no signal ignored or blocked, as from a shell', async () => {
  // Node itself ignores SIGPIPE: a shell that kept that would never see `head` go away.
  assert.match(fs.readFileSync('/proc/self/status', 'utf8'), /^SigIgn:\s*0*[1-9a-f]/m);
  const child = await run('/bin/sh', [
    '-c',
    'grep -E "^Sig(Blk|Ign):" /proc/self/status; yes | head -1',
  ]);
  assert.equal(
    child.output,
    'SigBlk:\t0000000000000000\r\nSigIgn:\t0000000000000000\r\ny\r\n',
  );
  assert.deepEqual(child.calls, [{ exitCode: 0, signal: 0 }]);
});

test('user and group are taken when given and inherited when negative', async () => {
  const inherited = await run('/bin/sh', ['-c', 'echo "$(id -u) $(id -g)"']);
  assert.equal(inherited.output.trim(), `${process.getuid()} ${process.getgid()}`);
  if (process.getuid() === 0) {
    const nobody = await run('/bin/sh', ['-c', 'echo "$(id -u) $(id -g)"'], {
      uid: 65534,
      gid: 65533,
    });
    assert.equal(nobody.output.trim(), '65534 65533');
  }
});

test('descriptors of the parent are closed in the child', async (t) => {
  const dir = tempDir(t);
  const inherited = fs.openSync(path.join(dir, 'kept'), 'w');
  t.after(() => fs.closeSync(inherited));
  // Read from outside once the program has replaced the shell: a shell listing its own
  // descriptors would see the pipes and directories it opens to do so.
  const child = start('/bin/sh', ['-c', 'exec sleep 30']);
  t.after(() => stop(child));
  const comm = () => {
    try {
      return fs.readFileSync(`/proc/${child.pid}/comm`, 'utf8').trim();
    } catch {
      return '';
    }
  };
  await waitFor(comm, (name) => name === 'sleep');
  assert.deepEqual(fs.readdirSync(`/proc/${child.pid}/fd`).sort(), ['0', '1', '2']);
});

test('terminal settings and window size of a new child', async () => {
  for (const utf8 of [true, false]) {
    const child = await run('/bin/stty', ['-a'], { cols: 100000, rows: -1, utf8 });
    const out = child.output;
    assert.match(out, /; rows 0; columns 65535;/);
    assert.match(out, utf8 ? /(^|\s)iutf8(\s|$)/m : /(^|\s)-iutf8(\s|$)/m, `utf8 ${utf8}`);
    for (const on of ['icrnl', 'ixon', 'ixany', 'imaxbel', 'brkint', 'opost', 'onlcr', 'cs8']) {
      assert.match(out, new RegExp(`(^|\\s)${on}(\\s|$)`, 'm'), on);
    }
    for (const on of ['isig', 'icanon', 'echo', 'echoe', 'echok', 'echoctl', 'echoke', 'iexten']) {
      assert.match(out, new RegExp(`(^|\\s)${on}(\\s|$)`, 'm'), on);
    }
    const keys = ['intr = ^C', 'quit = ^\\', 'erase = ^?', 'kill = ^U', 'eof = ^D',
      'eol = <undef>', 'eol2 = <undef>', 'swtch = <undef>', 'start = ^Q', 'stop = ^S',
      'susp = ^Z', 'rprnt = ^R', 'werase = ^W', 'lnext = ^V', 'discard = ^O', 'min = 1',
      'time = 0'];
    for (const key of keys) assert.ok(out.includes(`${key};`), key);
  }
  const sized = await run('/bin/stty', ['size'], { cols: 120, rows: 40 });
  assert.equal(sized.output.trim(), '40 120');
});

test('many forks leave no descriptor or zombie behind', async () => {
  // One fork first, so lazily opened runtime descriptors are already there.
  await run('/bin/sh', ['-c', 'exit 0']);
  const before = openDescriptors();
  const pids = [];
  for (let round = 0; round < 5; round++) {
    const batch = await Promise.all(
      Array.from({ length: 8 }, (_, i) => run('/bin/sh', ['-c', `exit ${i}`])),
    );
    batch.forEach((child, i) => {
      assert.deepEqual(child.calls, [{ exitCode: i, signal: 0 }]);
      pids.push(child.pid);
    });
  }
  assert.deepEqual(openDescriptors(), before);
  assert.deepEqual(ownChildren(), []);
  for (const pid of pids) assert.equal(fs.existsSync(`/proc/${pid}`), false, `pid ${pid}`);
});

test('onExit keeps the event loop alive and runs with an undefined receiver', async () => {
  let receiver = 'unset';
  const exited = new Promise((resolve) => {
    const child = addon.fork('/bin/sh', ['-c', 'exit 2'], [PATH_ENV], '/', 80, 24, -1, -1, true,
      function onExit(report) {
        receiver = this;
        fs.closeSync(child.fd);
        resolve(report);
      });
  });
  assert.deepEqual(await within(exited, 'the exit report'), { exitCode: 2, signal: 0 });
  assert.equal(receiver, undefined);
});

test('a child that outlives the worker thread which started it is still reaped', () => {
  // A node of its own whose main thread never loads the addon, so the worker's instance is the
  // module's only user when it goes away.
  const script = `
    const { Worker } = require('node:worker_threads');
    const fs = require('node:fs');
    (async () => {
    const code = \`
      const { parentPort } = require('node:worker_threads');
      const addon = require(process.env.TERMBRIDGE_ADDON);
      const pids = ['sleep 0.2; exit 7', 'exit 0'].map((script) => addon.fork('/bin/sh',
        ['-c', script], ['PATH=/bin'], '/', 80, 24, -1, -1, true, () => {}).pid);
      parentPort.postMessage(pids);
    \`;
    const worker = new Worker(code, { eval: true });
    const pids = await new Promise((resolve) => worker.once('message', resolve));
    await worker.terminate();
    const deadline = Date.now() + 10000;
    while (pids.some((pid) => fs.existsSync('/proc/' + pid)) && Date.now() < deadline) {
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    // Give a monitor that would touch freed state the time to do so.
    await new Promise((resolve) => setTimeout(resolve, 100));
    process.stdout.write(pids.filter((pid) => fs.existsSync('/proc/' + pid)).join(',') || 'reaped');
    })();
  `;
  const result = spawnSync(process.execPath, ['-e', script], {
    encoding: 'utf8',
    timeout: 60000,
  });
  assert.equal(result.signal, null, result.stderr);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout, 'reaped');
});
