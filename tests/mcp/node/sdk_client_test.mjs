// The official MCP TypeScript client drives tessary-mcp over stdio and over streamable HTTP.
import assert from 'node:assert/strict';
import { sdk, env, builtDemoRepo, scaled, startHttpServer } from './common.mjs';

const { Client } = await sdk('client/index.js');
const { StdioClientTransport } = await sdk('client/stdio.js');
const { StreamableHTTPClientTransport } = await sdk('client/streamableHttp.js');
const { McpError } = await sdk('types.js');

const demo = builtDemoRepo();
let failures = 0;
let passes = 0;

async function check(name, fn) {
  try {
    await fn();
    passes++;
    console.log(`ok   ${name}`);
  } catch (e) {
    failures++;
    console.log(`FAIL ${name}\n${e.stack ?? e}`);
  }
}

async function rejectsWith(promise, code, fragment) {
  await assert.rejects(promise, (e) => {
    assert.ok(e instanceof McpError, `not an MCP error: ${e}`);
    assert.equal(e.code, code);
    if (fragment) assert.ok(e.message.includes(fragment), e.message);
    return true;
  });
}

// The same conversation over either transport.
async function conversation(label, transport) {
  const client = new Client({ name: 'tessary-test', version: '1.0.0' });
  // The client gives up on a request after a minute; on a loaded machine the limit stretches as
  // the other tests' limits do.
  const request = client.request.bind(client);
  client.request = (req, schema, options) => request(req, schema, { timeout: scaled(60000), ...options });
  await client.connect(transport);
  await check(`${label}: initialize negotiates and names the server`, async () => {
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
    assert.equal(client.getServerVersion().name, 'tessary-mcp');
  });
  await check(`${label}: tools/list`, async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), [
      'affected_flows', 'architecture_overview', 'audit', 'bridge_nodes', 'build', 'callers', 'closure', 'delta_tour',
      'detect_changes', 'document_symbols', 'get_community', 'get_minimal_context', 'get_review_context', 'hub_nodes',
      'impact_radius', 'list_communities', 'list_flows', 'project', 'refs', 'semantic_search', 'snapshot']);
    for (const t of tools) assert.deepEqual(Object.keys(t), ['name', 'description', 'inputSchema']);
    const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
    assert.deepEqual(byName.refs.inputSchema, byName.callers.inputSchema);
    assert.deepEqual(byName.impact_radius.inputSchema.required, ['repo_root']);
  });
  await check(`${label}: impact_radius on a built repository`, async () => {
    const r = await client.callTool({ name: 'impact_radius', arguments: { repo_root: demo.repo, files: ['core.py'] } });
    assert.equal(r.isError, false);
    assert.equal(r.content.length, 1);
    assert.match(r.content[0].text, /^\[OK\] graph_query impact_radius\n/);
    const body = JSON.parse(r.content[0].text.slice(r.content[0].text.indexOf('\n') + 1));
    assert.ok(JSON.stringify(body).includes('app.py'), r.content[0].text);
    const noted = await client.callTool({ name: 'impact_radius',
      arguments: { repo_root: demo.repo, files: ['core.py'], use_union: true } });
    assert.equal(noted.content.length, 2);
    assert.match(noted.content[0].text, /^\[DEPRECATED\] use_union is a no-op/);
    await rejectsWith(client.callTool({ name: 'impact_radius', arguments: { repo_root: demo.repo, files: ['a,b.py'] } }),
      -32602, 'files 元素含逗號');
  });
  await check(`${label}: refs on a built repository`, async () => {
    const r = await client.callTool({ name: 'refs', arguments: { symbol: 'helper', repo_root: demo.repo } });
    assert.equal(r.isError, false);
    assert.equal(r.content.length, 1);
    assert.equal(r.content[0].type, 'text');
    assert.match(r.content[0].text, /core\.py/);
    assert.match(r.content[0].text, /app\.py/);
  });
  await check(`${label}: document_symbols needs nothing but the built index`, async () => {
    // A build leaves no definitions database; the tool makes the one it reads.
    const r = await client.callTool({ name: 'document_symbols', arguments: { repo_root: demo.repo, file: 'core.py' } });
    assert.equal(r.isError, false);
    assert.match(r.content[0].text, /^\[OK\] graph_query symbols\n/);
    const outline = JSON.parse(r.content[0].text.slice(r.content[0].text.indexOf('\n') + 1));
    assert.equal(outline.file, 'core.py');
    const names = outline.symbols.map((s) => s.name);
    assert.ok(names.includes('helper') && names.includes('send'), JSON.stringify(outline));
  });
  await check(`${label}: callers on a built repository`, async () => {
    const r = await client.callTool({ name: 'callers', arguments: { symbol: 'helper', repo_root: demo.repo } });
    assert.match(r.content[0].text, /run|send/);
  });
  await check(`${label}: refused calls`, async () => {
    await rejectsWith(client.callTool({ name: 'refs', arguments: { repo_root: demo.repo } }), -32602,
      'failed to deserialize parameters: missing field `symbol`');
    await rejectsWith(client.callTool({ name: 'refs', arguments: { symbol: 'helper', repo_root: 'demo' } }), -32602,
      'repo_root');
    await rejectsWith(client.callTool({ name: 'refs', arguments: { symbol: 'no_such_symbol_here', repo_root: demo.repo } }),
      -32603, '工具退出碼 1：');
    // An option-like symbol stays a query: the index stamp is not rewritten, nothing matches.
    await rejectsWith(client.callTool({ name: 'refs', arguments: { symbol: '--stamp-meta', repo_root: demo.repo } }),
      -32603, '工具退出碼 1：');
    await rejectsWith(client.callTool({ name: 'no_such_tool', arguments: {} }), -32602);
  });
  await check(`${label}: a cancelled call leaves the session serving`, async () => {
    const ac = new AbortController();
    const pending = client.callTool({ name: 'refs', arguments: { symbol: 'helper', repo_root: demo.repo } }, undefined,
      { signal: ac.signal });
    ac.abort('changed my mind');
    await assert.rejects(pending);
    await client.ping();
    const r = await client.callTool({ name: 'refs', arguments: { symbol: 'Client', repo_root: demo.repo } });
    assert.match(r.content[0].text, /core\.py/);
  });
  return client;
}

try {
  // The server gets this process's environment whole, the settings the test run pins among it,
  // where the transport would pass on only HOME, PATH and a few others.
  const stdio = new StdioClientTransport({ command: env('TESSARY_MCP_BIN'), args: ['--stdio'], stderr: 'pipe',
                                          env: { ...process.env } });
  const client = await conversation('stdio', stdio);
  await client.close();

  const server = await startHttpServer();
  try {
    const http = new StreamableHTTPClientTransport(new URL(server.url));
    const hc = await conversation('http', http);
    await check('http: a closed session is gone', async () => {
      const sid = http.sessionId;
      assert.match(sid, /^[0-9a-f]{32}$/);
      await http.terminateSession();
      const r = await fetch(server.url, {
        method: 'POST',
        headers: { 'content-type': 'application/json', accept: 'application/json, text/event-stream', 'mcp-session-id': sid },
        body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' }),
      });
      assert.equal(r.status, 404);
      assert.equal(await r.text(), 'Not Found: Session not found');
    });
    await hc.close();
    await check('http: nothing on standard output', async () => assert.equal(server.stdout(), ''));
  } finally {
    await server.stop();
  }
} finally {
  demo.cleanup();
}
console.log(`${passes} passed, ${failures} failed`);
process.exit(failures ? 1 : 0);
