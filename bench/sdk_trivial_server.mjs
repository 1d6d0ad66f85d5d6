// The yardstick of the MCP benchmark: a server written with the official TypeScript SDK that
// offers one trivial tool, over stdio (--stdio) or stateful streamable HTTP on 127.0.0.1:PORT.
import { createServer } from 'node:http';
import { randomUUID } from 'node:crypto';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const nm = process.env.TESSARY_NODE_MODULES;
const load = (sub) => import(pathToFileURL(join(nm, '@modelcontextprotocol/sdk/dist/esm', sub)).href);
const { Server } = await load('server/index.js');
const { StdioServerTransport } = await load('server/stdio.js');
const { StreamableHTTPServerTransport } = await load('server/streamableHttp.js');
const { ListToolsRequestSchema, CallToolRequestSchema } = await load('types.js');

function makeServer() {
  const server = new Server({ name: 'trivial', version: '1.0.0' }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({
    tools: [{ name: 'echo', description: 'Echoes', inputSchema: { type: 'object', properties: { text: { type: 'string' } } } }],
  }));
  server.setRequestHandler(CallToolRequestSchema, async (req) => ({
    content: [{ type: 'text', text: String(req.params.arguments?.text ?? '') }],
  }));
  return server;
}

if (process.argv.includes('--stdio')) {
  await makeServer().connect(new StdioServerTransport());
} else {
  const port = Number(process.env.TESSARY_MCP_PORT);
  const transports = new Map();
  const http = createServer(async (req, res) => {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString('utf8')) : undefined;
    const sid = req.headers['mcp-session-id'];
    let transport = sid ? transports.get(sid) : undefined;
    if (!transport) {
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        onsessioninitialized: (id) => transports.set(id, transport),
      });
      await makeServer().connect(transport);
    }
    await transport.handleRequest(req, res, body);
  });
  // Port 0 lets the system choose: the line names its choice.
  http.listen(port, '127.0.0.1', () => process.stderr.write(`[OK] listening on 127.0.0.1:${http.address().port}/mcp\n`));
}
