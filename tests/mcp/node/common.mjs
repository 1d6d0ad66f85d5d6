// Shared by the Node-side tests and the benchmark: SDK loading, a demo repository, the server.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import { availableParallelism, loadavg, tmpdir } from 'node:os';
import { join, delimiter, dirname, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

export function env(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
}

// The SDK is loaded from the node_modules the build names, not from wherever this file lies.
export async function sdk(sub) {
  return import(pathToFileURL(join(env('TESSARY_NODE_MODULES'), '@modelcontextprotocol/sdk/dist/esm', sub)).href);
}

// How many times longer than on an idle machine a step may take here, as the C++ tests reckon it
// (tests/support/test_util.h): one more for each core's worth of tasks that want one, at most
// 32; TESSARY_TEST_SLOWDOWN (a whole number) replaces the share read off the load. Read at each
// use, so that a time limit fits the machine as it is when it is set. For hang guards only.
export function slowdown() {
  const set = Number.parseInt(process.env.TESSARY_TEST_SLOWDOWN ?? '', 10);
  if (set >= 1) return Math.min(set, 100);
  // The larger of the 1-minute average and the tasks runnable now (the average lags a load that
  // has just risen), not counting this one.
  let runnable = loadavg()[0];
  try {
    const running = Number.parseInt(readFileSync('/proc/loadavg', 'utf8').split(' ')[3], 10);
    if (running >= 1) runnable = Math.max(runnable, running - 1);
  } catch { /* no /proc: the average alone */ }
  const share = 1 + Math.floor(runnable / Math.max(1, availableParallelism()));
  return Math.min(Math.max(share, 1), 32);
}

export function scaled(ms) {
  return ms * slowdown();
}

const CORE = `class Client:
    def send(self, msg):
        return helper(msg)


def helper(x):
    return x
`;
const APP = `from core import Client, helper


def run():
    c = Client()
    c.send("hi")
    helper(1)
`;

// A two-file Python repository committed to git and built with the real `tessary build`.
export function builtDemoRepo() {
  const dir = mkdtempSync(join(tmpdir(), 'tessary-mcp-'));
  const repo = join(dir, 'demo');
  execFileSync('mkdir', ['-p', repo]);
  writeFileSync(join(repo, 'core.py'), CORE);
  writeFileSync(join(repo, 'app.py'), APP);
  const git = (...args) => execFileSync('git', ['-C', repo, ...args], { stdio: 'pipe' });
  git('init', '-q');
  git('-c', 'user.name=t', '-c', 'user.email=t@example.com', 'add', '-A');
  git('-c', 'user.name=t', '-c', 'user.email=t@example.com', 'commit', '-q', '-m', 'init');
  // The build's platform folder holds the Python producer beside its symbol pass.
  // Absolute: the build takes no relative PATH entry, which would name a folder of wherever it runs.
  const path = [resolve(dirname(env('TESSARY_BIN')), 'platform'), join(env('TESSARY_NODE_MODULES'), '.bin'),
                process.env.PATH].join(delimiter);
  execFileSync(env('TESSARY_BIN'), ['build', '--repo', repo], {
    stdio: 'pipe', env: { ...process.env, PATH: path, HOME: dir },
  });
  return { repo, cleanup: () => rmSync(dir, { recursive: true, force: true }) };
}

// Starts the HTTP mode on port 0 and resolves once it has said where it listens: a port picked
// free here and bound later by the server could be taken by anything else meanwhile.
export async function startHttpServer(bin = env('TESSARY_MCP_BIN'), args = []) {
  const child = spawn(bin, args, { env: { ...process.env, TESSARY_MCP_PORT: '0' }, stdio: ['ignore', 'pipe', 'pipe'] });
  let err = '';
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`server did not start: ${err}`)), scaled(30000));
    child.stderr.on('data', (d) => {
      err += d;
      const said = err.match(/listening on 127\.0\.0\.1:(\d+)\/mcp\n/);
      if (said) { clearTimeout(timer); resolve(Number(said[1])); }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`server exited ${code}: ${err}`)); });
  });
  child.removeAllListeners('exit');
  return {
    port, url: `http://127.0.0.1:${port}/mcp`, child,
    stdout: () => out,
    stop: () => new Promise((resolve) => { child.once('exit', resolve); child.kill('SIGTERM'); }),
  };
}
