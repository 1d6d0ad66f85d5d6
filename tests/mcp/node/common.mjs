// Shared by the Node-side tests and the benchmark: SDK loading, a demo repository, the server.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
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

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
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

// Starts the HTTP mode on a free port and resolves once it has said it listens.
export async function startHttpServer(bin = env('TESSARY_MCP_BIN'), args = []) {
  const port = await freePort();
  const child = spawn(bin, args, { env: { ...process.env, TESSARY_MCP_PORT: String(port) }, stdio: ['ignore', 'pipe', 'pipe'] });
  let err = '';
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`server did not start: ${err}`)), 30000);
    child.stderr.on('data', (d) => {
      err += d;
      if (err.includes('listening')) { clearTimeout(timer); resolve(); }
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
