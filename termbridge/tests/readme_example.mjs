// Runs the README's Node example exactly as it is written there, and expects the output the README
// shows. The example loads the addon from the dev tree's place for it; this tree's own addon is put
// at that place, inside a folder of the run's own, at the same path below the tree as the build
// puts it, so a change of that path fails here too.
//
//   TERMBRIDGE_ADDON=<tree>/lib/termbridge.node TERMBRIDGE_TREE=<tree> node readme_example.mjs
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const readme = fs.readFileSync(new URL('../../README.md', import.meta.url), 'utf8');
const blocks = [...readme.matchAll(/^```(\w+)\n([\s\S]*?)^```$/gm)];
const examples = blocks.flatMap((block, i) => (block[1] === 'js' ? [i] : []));
assert.equal(examples.length, 1, 'the README holds one Node example');
const example = blocks[examples[0]][2];
const shown = blocks[examples[0] + 1];
assert.ok(shown && shown[1] === 'text', 'the example is followed by the output it prints');

const { TERMBRIDGE_ADDON: addon, TERMBRIDGE_TREE: tree } = process.env;
assert.ok(addon && tree, 'TERMBRIDGE_ADDON and TERMBRIDGE_TREE name the built addon and its tree');
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'termbridge-readme-'));
try {
  const place = path.join(root, 'build', 'dev', path.relative(tree, addon));
  fs.mkdirSync(path.dirname(place), { recursive: true });
  fs.symlinkSync(addon, place);
  fs.writeFileSync(path.join(root, 'example.js'), example);
  // Far more than the example needs on a busy machine, well short of the test's own limit.
  const run = spawnSync(process.execPath, ['example.js'], {
    cwd: root,
    encoding: 'utf8',
    timeout: 60000,
    killSignal: 'SIGKILL',
  });
  assert.equal(run.error, undefined, 'the example ends within 60 s');
  assert.equal(run.stderr, '');
  assert.equal(run.status, 0);
  assert.equal(run.stdout, shown[2]);
} finally {
  fs.rmSync(root, { recursive: true, force: true });
}
