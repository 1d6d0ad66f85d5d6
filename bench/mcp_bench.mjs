// tessary-mcp against a trivial server written with the official TypeScript SDK, side by side:
// cold start to the first initialize answer, ping and smallest real tool-call round trips over stdio
// and HTTP (median and p99), each row as the ratio of the SDK server's time to tessary-mcp's
// with the load average, and `refs` on a small built repository. Round trips are timed with
// lean clients — a pipe for stdio, a raw keep-alive socket for HTTP — and, for HTTP, also with
// `fetch` as the SDK's client uses it, whose own cost (about 0.5 ms a request) hides the server.
// Run: cmake --build build --target bench_mcp
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { connect } from 'node:net';
import { loadavg, tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { env, builtDemoRepo, startHttpServer } from '../tests/mcp/node/common.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const ROUNDS = Number(process.env.MCP_BENCH_ROUNDS ?? 2000);
const COLD = Number(process.env.MCP_BENCH_COLD ?? 15);
const INIT = { jsonrpc: '2.0', id: 0, method: 'initialize',
               params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'bench', version: '1' } } };
const INITIALIZED = { jsonrpc: '2.0', method: 'notifications/initialized' };

const servers = {
  'tessary-mcp': { cmd: env('TESSARY_MCP_BIN'), args: [] },
  'sdk server': { cmd: process.execPath, args: [join(here, 'sdk_trivial_server.mjs')] },
};

const ms = (ns) => Number(ns) / 1e6;
function stats(samples) {
  const s = [...samples].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { median: at(0.5), p99: at(0.99) };
}

// A line-oriented stdio client that answers by id.
function stdioClient(cmd, args) {
  const child = spawn(cmd, [...args, '--stdio'], { stdio: ['pipe', 'pipe', 'ignore'] });
  const waiting = new Map();
  let buf = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => {
    buf += d;
    for (let nl; (nl = buf.indexOf('\n')) >= 0;) {
      const msg = JSON.parse(buf.slice(0, nl));
      buf = buf.slice(nl + 1);
      waiting.get(msg.id)?.(msg);
      waiting.delete(msg.id);
    }
  });
  let next = 1;
  return {
    child,
    request(message) {
      const id = message.id ?? next++;
      return new Promise((resolve) => {
        waiting.set(id, resolve);
        child.stdin.write(JSON.stringify({ jsonrpc: '2.0', ...message, id }) + '\n');
      });
    },
    notify(message) { child.stdin.write(JSON.stringify(message) + '\n'); },
    close() { child.stdin.end(); return new Promise((r) => child.once('exit', r)); },
  };
}

function httpClient(url) {
  let sid;
  let next = 1;
  const post = async (message) => {
    const headers = { 'content-type': 'application/json', accept: 'application/json, text/event-stream' };
    if (sid) headers['mcp-session-id'] = sid;
    const res = await fetch(url, { method: 'POST', headers, body: JSON.stringify(message) });
    sid ??= res.headers.get('mcp-session-id');
    const text = await res.text();
    if (!('id' in message)) return undefined;
    const data = text.startsWith('{') ? text : text.split('\n').filter((l) => l.startsWith('data: ') && l.length > 6).pop().slice(6);
    return JSON.parse(data);
  };
  return { request: (m) => post({ jsonrpc: '2.0', ...m, id: m.id ?? next++ }), notify: post };
}

// One keep-alive connection, one request at a time; answers are read by Content-Length or as
// chunked event streams, the last `data:` line being the reply.
function rawHttpClient(port) {
  const sock = connect(port, '127.0.0.1');
  sock.setNoDelay(true);
  let buf = Buffer.alloc(0);
  let waiting = null;
  let sid;
  let next = 1;
  const ready = new Promise((resolve, reject) => { sock.once('connect', resolve); sock.once('error', reject); });
  function parse() {
    const headEnd = buf.indexOf('\r\n\r\n');
    if (headEnd < 0) return null;
    const lines = buf.subarray(0, headEnd).toString('latin1').split('\r\n');
    const headers = {};
    for (const l of lines.slice(1)) {
      const c = l.indexOf(':');
      headers[l.slice(0, c).toLowerCase()] = l.slice(c + 1).trim();
    }
    let at = headEnd + 4;
    let body;
    if (headers['content-length'] !== undefined) {
      const n = Number(headers['content-length']);
      if (buf.length < at + n) return null;
      body = buf.subarray(at, at + n).toString('utf8');
      at += n;
    } else if (headers['transfer-encoding'] === 'chunked') {
      const parts = [];
      for (;;) {
        const eol = buf.indexOf('\r\n', at);
        if (eol < 0) return null;
        const size = parseInt(buf.subarray(at, eol).toString('latin1'), 16);
        if (buf.length < eol + 2 + size + 2) return null;
        parts.push(buf.subarray(eol + 2, eol + 2 + size));
        at = eol + 2 + size + 2;
        if (size === 0) break;
      }
      body = Buffer.concat(parts).toString('utf8');
    } else {
      body = '';
    }
    buf = buf.subarray(at);
    return { status: Number(lines[0].slice(9, 12)), headers, body };
  }
  sock.on('data', (d) => {
    buf = buf.length ? Buffer.concat([buf, d]) : d;
    const reply = waiting && parse();
    if (reply) { const w = waiting; waiting = null; w(reply); }
  });
  const post = async (message) => {
    await ready;
    const body = JSON.stringify(message);
    const head = `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n` +
                 `Accept: application/json, text/event-stream\r\n${sid ? `Mcp-Session-Id: ${sid}\r\n` : ''}` +
                 `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n`;
    const reply = await new Promise((resolve) => { waiting = resolve; sock.write(head + body); });
    sid ??= reply.headers['mcp-session-id'];
    if (!('id' in message)) return undefined;
    const data = reply.body.startsWith('{') ? reply.body
      : reply.body.split('\n').filter((l) => l.startsWith('data: ') && l.length > 6).pop().slice(6);
    return JSON.parse(data);
  };
  return { request: (m) => post({ jsonrpc: '2.0', ...m, id: m.id ?? next++ }), notify: post, close: () => sock.destroy() };
}

async function timeRounds(client, message) {
  const samples = [];
  for (let i = 0; i < ROUNDS; i++) {
    const t = process.hrtime.bigint();
    const reply = await client.request({ ...message });
    samples.push(ms(process.hrtime.bigint() - t));
    if (reply.error && message.method === 'ping') throw new Error(JSON.stringify(reply));
  }
  return stats(samples);
}

async function coldStdio(server) {
  const samples = [];
  for (let i = 0; i < COLD; i++) {
    const t = process.hrtime.bigint();
    const c = stdioClient(server.cmd, server.args);
    await c.request(INIT);
    samples.push(ms(process.hrtime.bigint() - t));
    await c.close();
  }
  return stats(samples).median;
}

async function coldHttp(server) {
  const samples = [];
  for (let i = 0; i < COLD; i++) {
    const t = process.hrtime.bigint();
    const s = await startHttpServer(server.cmd, server.args);
    await httpClient(s.url).request(INIT);
    samples.push(ms(process.hrtime.bigint() - t));
    await s.stop();
  }
  return stats(samples).median;
}

// Each side's smallest call that runs a tool: the SDK server's echo, and tessary-mcp's hub_nodes
// on a graph of 100 nodes (written by graph_bench's generator, the graph_query benchmark's own).
const smallGraph = mkdtempSync(join(tmpdir(), 'tessary-mcp-bench-'));
execFileSync(env('TESSARY_GRAPH_BENCH_BIN'),
             ['--tessary', env('TESSARY_BIN'), '--scratch', smallGraph, '--nodes', '100', '--edges', '500',
              '--files', '10', '--runs', '1', '--only', 'no operation'], { stdio: 'ignore' });
const smallRepo = join(smallGraph, 'graph-100n-500e-10f');
const trivialCall = {
  'tessary-mcp': { method: 'tools/call', params: { name: 'hub_nodes', arguments: { repo_root: smallRepo } } },
  'sdk server': { method: 'tools/call', params: { name: 'echo', arguments: { text: 'x' } } },
};
// A refused or failed call would time no tool.
async function checkedCall(client, call) {
  const reply = await client.request(call);
  if (reply.error || reply.result?.isError) throw new Error(`${call.params.name}: ${JSON.stringify(reply)}`);
  return reply;
}

// Every row is measured for both servers back to back, so that both see the same load; the
// ratio is the SDK server's time over tessary-mcp's (above 1: tessary-mcp is faster).
const names = Object.keys(servers);
const rows = [];
const row = (label, values) => rows.push({ label, values });
const pair = async (label, measure) => {
  const values = {};
  for (const name of names) values[name] = await measure(name, servers[name]);
  row(label, values);
  return values;
};
const load0 = loadavg();

await pair('cold start, stdio (median)', (_, server) => coldStdio(server));
await pair('cold start, http (median)', (_, server) => coldHttp(server));

const stdio = {};
for (const name of names) {
  stdio[name] = stdioClient(servers[name].cmd, servers[name].args);
  await stdio[name].request(INIT);
  stdio[name].notify(INITIALIZED);
}
const stats2 = async (label, measure) => {
  const got = {};
  for (const name of names) got[name] = await measure(name);
  row(`${label} (median)`, Object.fromEntries(names.map((n) => [n, got[n].median])));
  row(`${label} (p99)`, Object.fromEntries(names.map((n) => [n, got[n].p99])));
};
for (const name of names) await checkedCall(stdio[name], trivialCall[name]);
await stats2('ping, stdio', (n) => timeRounds(stdio[n], { method: 'ping' }));
await stats2('tools/call, stdio', (n) => timeRounds(stdio[n], trivialCall[n]));
for (const name of names) await stdio[name].close();

const http = {};
for (const name of names) {
  const s = await startHttpServer(servers[name].cmd, servers[name].args);
  const raw = rawHttpClient(s.port);
  await raw.request(INIT);
  await raw.notify(INITIALIZED);
  const h = httpClient(s.url);
  await h.request(INIT);
  await h.notify(INITIALIZED);
  http[name] = { s, raw, h };
}
await stats2('ping, http, raw socket', (n) => timeRounds(http[n].raw, { method: 'ping' }));
await stats2('tools/call, http, raw socket', (n) => timeRounds(http[n].raw, trivialCall[n]));
await stats2('ping, http, fetch', (n) => timeRounds(http[n].h, { method: 'ping' }));
await stats2('tools/call, http, fetch', (n) => timeRounds(http[n].h, trivialCall[n]));
for (const name of names) {
  http[name].raw.close();
  await http[name].s.stop();
}

const load = (l) => l.map((x) => x.toFixed(2)).join(' ');
console.log(`rounds: ${ROUNDS}, cold starts: ${COLD}; times in ms; load average ${load(load0)} at the start, ` +
            `${load(loadavg())} at the end`);
console.log(`lean clients: a pipe for stdio, a raw keep-alive socket for http; "fetch" is the SDK client's way`);
const fmt = (v) => v.toFixed(3).padStart(12);
console.log(`${'row'.padEnd(36)}${names.map((n) => n.padStart(12)).join('')}  ratio (${names[1]} / ${names[0]})`);
for (const r of rows) {
  const [a, b] = names.map((n) => r.values[n]);
  console.log(`${r.label.padEnd(36)}${fmt(a)}${fmt(b)}  ${(b / a).toFixed(2)}x`);
}

// One call 200 times over stdio on a tessary-mcp of its own, nothing else running beside it.
async function timeAlone(label, call) {
  const c = stdioClient(servers['tessary-mcp'].cmd, []);
  await c.request(INIT);
  c.notify(INITIALIZED);
  const samples = [];
  for (let i = 0; i < 200; i++) {
    const t = process.hrtime.bigint();
    await checkedCall(c, call);
    samples.push(ms(process.hrtime.bigint() - t));
  }
  await c.close();
  const s = stats(samples);
  console.log(`${label} over stdio: median ${s.median.toFixed(3)} ms, p99 ${s.p99.toFixed(3)} ms`);
}

await timeAlone('smallest real call (tools/call hub_nodes, 100-node graph)', trivialCall['tessary-mcp']);
rmSync(smallGraph, { recursive: true, force: true });

// The real tool on a real (small) index.
const demo = builtDemoRepo();
try {
  await timeAlone('tools/call refs on the demo repository',
                  { method: 'tools/call', params: { name: 'refs', arguments: { symbol: 'helper', repo_root: demo.repo } } });
} finally {
  demo.cleanup();
}
