// Runs one program through the addon and prints {output, exit} as JSON: the launch tests start
// it in a node of its own so that node can carry a preloaded library.
import { run } from './helpers.mjs';

const { file, args, env, cwd } = JSON.parse(process.argv[2]);
const { output, exit, calls } = await run(file, args, { env, cwd });
process.stdout.write(JSON.stringify({ output, exit, calls: calls.length }));
