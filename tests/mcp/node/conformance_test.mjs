// Runs the MCP conformance suite's server scenarios that apply to a tools-only server against
// the HTTP mode. Not run: logging, completion, resources, prompts, sampling and elicitation
// (capabilities this server does not offer), and the tools-call-* and json-schema scenarios,
// which call test tools of fixed names that only the suite's own reference server has.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { join } from 'node:path';
import { env, scaled, startHttpServer } from './common.mjs';

const scenarios = ['server-initialize', 'ping', 'tools-list', 'dns-rebinding-protection',
                   'server-sse-multiple-streams', 'server-sse-polling'];
const cli = join(env('TESSARY_NODE_MODULES'), '@modelcontextprotocol/conformance/dist/index.js');

const server = await startHttpServer();
let failures = 0;
let passes = 0;
try {
  // Scenarios are independent: each opens its own session.
  const runs = scenarios.map(async (scenario) => {
    try {
      const { stdout, stderr } = await promisify(execFile)(
        process.execPath, [cli, 'server', '--url', server.url, '--scenario', scenario], { timeout: scaled(60000) });
      return { scenario, ok: true, out: stdout + stderr };
    } catch (e) {
      return { scenario, ok: false, out: `${e.stdout ?? ''}${e.stderr ?? ''}${e.message}` };
    }
  });
  for (const { scenario, ok, out } of await Promise.all(runs)) {
    const plain = out.replace(/\x1b\[[0-9;]*m/g, '');
    const summary = plain.match(/Passed: (\d+)\/(\d+), (\d+) failed/);
    if (!ok || !summary || summary[3] !== '0' || summary[1] !== summary[2]) {
      failures++;
      console.log(`FAIL ${scenario}\n${plain}`);
    } else {
      passes++;
      console.log(`ok   ${scenario} (${summary[1]}/${summary[2]})`);
    }
  }
} finally {
  await server.stop();
}
console.log(`${passes} passed, ${failures} failed`);
process.exit(failures ? 1 : 0);
