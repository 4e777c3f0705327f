// Drives POST /mcp with the official TypeScript SDK client over its
// streamable HTTP transport, reaching the server's Unix socket through a
// small fetch on node:http. Prints one JSON object with what the client got.
// Usage: node mcp_sdk_client.mjs <socket> <book> <library>
import http from 'node:http';

const sdk = process.env.MCP_SDK_DIR + '/node_modules/@modelcontextprotocol/sdk/dist/esm';
const { Client } = await import(sdk + '/client/index.js');
const { StreamableHTTPClientTransport } = await import(sdk + '/client/streamableHttp.js');
const [socketPath, book, library] = process.argv.slice(2);

const posted = [];
function unixFetch(url, init = {}) {
  return new Promise((resolve, reject) => {
    const u = new URL(url);
    const headers = {};
    new Headers(init.headers || {}).forEach((v, k) => { headers[k] = v; });
    const method = init.method || 'GET';
    const req = http.request({ socketPath, path: u.pathname + u.search, method, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const h = new Headers();
        for (const [k, v] of Object.entries(res.headers)) h.set(k, Array.isArray(v) ? v.join(', ') : v);
        const body = Buffer.concat(chunks);
        if (method === 'POST') posted.push({ request: JSON.parse(init.body).method, status: res.statusCode, body: body.toString() });
        const empty = res.statusCode === 204 || res.statusCode === 304 || body.length === 0;
        resolve(new Response(empty ? null : body, { status: res.statusCode, headers: h }));
      });
    });
    req.on('error', reject);
    if (init.signal) init.signal.addEventListener('abort', () => req.destroy(new Error('aborted')));
    if (init.body) req.write(init.body);
    req.end();
  });
}

const errors = [];
const client = new Client({ name: 'orvo-test', version: '1.0.0' });
client.onerror = (e) => errors.push(String(e));
const transport = new StreamableHTTPClientTransport(new URL('http://localhost/mcp'), { fetch: unixFetch });
await client.connect(transport);
const tools = await client.listTools();
const search = await client.callTool({ name: 'search', arguments: { query: 'how long do eggs boil', library } });
const page = await client.callTool({ name: 'page_read', arguments: { book, page: 'setup' } });
const missing = await client.callTool({ name: 'page_read', arguments: { book } });
await client.close();
console.log(JSON.stringify({
  serverVersion: client.getServerVersion(),
  tools: tools.tools.map((t) => t.name),
  search, page, missing, posted, errors,
}));
