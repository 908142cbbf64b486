import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { fileURLToPath } from 'node:url';

import { tempDir } from './support/helpers.mjs';

const reporter = fileURLToPath(new URL('./support/fork_report.mjs', import.meta.url));
const refuseExec = process.env.TERMBRIDGE_REFUSE_EXEC;

// Runs the program in a node whose every execvpe is refused with EACCES (when `refused`), so the
// child has to start the program through its ELF interpreter.
function launch(request, refused = true) {
  const env = { ...process.env };
  if (refused) env.LD_PRELOAD = refuseExec;
  const result = spawnSync(process.execPath, [reporter, JSON.stringify(request)], {
    env,
    encoding: 'utf8',
    timeout: 60000,
  });
  assert.equal(result.status, 0, result.stderr);
  const report = JSON.parse(result.stdout);
  assert.equal(report.calls, 1);
  return report;
}

const showExe = ['-c', 'readlink /proc/$$/exe; echo "$0|$1"', 'zero', 'one'];

test('a refused start falls back to the program interpreter', { skip: !refuseExec }, (t) => {
  const dir = tempDir(t);
  // Decoy in the working directory: an empty PATH piece must not find it.
  fs.writeFileSync(path.join(dir, 'sh'), '#!/bin/sh\necho decoy\n', { mode: 0o755 });
  const cases = [
    ['absolute path', { file: '/bin/sh', env: ['PATH=/usr/bin:/bin'] }],
    ['PATH of the child environment, empty piece skipped', { file: 'sh', env: ['PATH=/nope::/bin'] }],
  ];
  for (const [name, request] of cases) {
    const report = launch({ ...request, args: showExe, cwd: dir });
    assert.deepEqual(report.exit, { exitCode: 0, signal: 0 }, name);
    const [exe, shown] = report.output.split('\r\n');
    assert.match(exe, /\/ld-linux-x86-64\.so\.2$/, name);
    assert.equal(shown, 'zero|one', name);
  }
  // Without the refusal the same request starts the shell itself.
  const direct = launch({ file: '/bin/sh', args: showExe, env: ['PATH=/bin'], cwd: dir }, false);
  assert.doesNotMatch(direct.output.split('\r\n')[0], /ld-linux/);
});

test('the fallback passes at most 255 of the caller arguments', { skip: !refuseExec }, (t) => {
  const dir = tempDir(t);
  const extra = Array.from({ length: 298 }, (_, i) => `a${i}`);
  const report = launch({
    file: '/bin/sh',
    args: ['-c', 'echo "n=$# last=$(eval echo \\${$#})"', ...extra],
    env: ['PATH=/bin'],
    cwd: dir,
  });
  // -c, the script and 253 more pass; the first of them is $0.
  assert.equal(report.output.trim(), 'n=252 last=a252');
});

test('a refused start that the fallback cannot serve ends with status 1', { skip: !refuseExec }, (t) => {
  const dir = tempDir(t);
  const script = path.join(dir, 'script');
  fs.writeFileSync(script, '#!/bin/sh\necho ran\n', { mode: 0o755 });
  const elf32 = path.join(dir, 'elf32');
  const header = Buffer.alloc(64);
  header.set([0x7f, 0x45, 0x4c, 0x46, 1, 1, 1]);
  fs.writeFileSync(elf32, header, { mode: 0o755 });
  const noExec = path.join(dir, 'noexec');
  fs.copyFileSync('/bin/sh', noExec);
  fs.chmodSync(noExec, 0o644);
  const cases = [
    ['no PATH in the child environment', { file: 'sh', env: ['HOME=/'] }],
    ['not found on the PATH', { file: 'no-such-tool', env: ['PATH=/nope:/bin'] }],
    ['a #! script', { file: script, env: ['PATH=/bin'] }],
    ['a 32-bit ELF file', { file: elf32, env: ['PATH=/bin'] }],
    ['a file without execute permission', { file: noExec, env: ['PATH=/bin'] }],
  ];
  for (const [name, request] of cases) {
    const report = launch({ ...request, args: ['-c', 'echo ran'], cwd: dir });
    assert.deepEqual(report.exit, { exitCode: 1, signal: 0 }, name);
    assert.equal(report.output, '', name);
  }
});
