// A small stateful MCP server built with the official SDK's server package, as such servers are
// usually built: one SDK transport and server object per session, kept until the client ends the
// session with DELETE. Its one tool counts calls per session, so a client can tell whether two
// calls landed in the same upstream session.
//
//   node counter_server.mjs [port]      (0 or none: a free port)
//
// Prints "listening on <port>" once it serves. `GET /stats` answers
// {"open": <sessions open>, "opened": <ever opened>, "closed": <ended by DELETE>}.
// A request naming a session the server does not know is answered 404, as MCP prescribes.
import http from "node:http";
import { randomUUID } from "node:crypto";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { isInitializeRequest } from "@modelcontextprotocol/sdk/types.js";

const transports = new Map();
let opened = 0;
let closed = 0;

function newServer() {
  const server = new McpServer({ name: "counter", version: "1.0.0" });
  let count = 0;
  server.registerTool("count", { description: "Counts the calls of this session" }, async () => {
    count += 1;
    return { content: [{ type: "text", text: `count: ${count}` }] };
  });
  return server;
}

function send(res, status, body) {
  res.writeHead(status, { "Content-Type": "application/json" });
  res.end(JSON.stringify(body));
}

async function readJSON(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const text = Buffer.concat(chunks).toString("utf8");
  return text ? JSON.parse(text) : undefined;
}

const httpServer = http.createServer(async (req, res) => {
  try {
    if (req.url === "/stats") {
      send(res, 200, { open: transports.size, opened, closed });
      return;
    }
    if (!req.url.startsWith("/mcp")) {
      send(res, 404, { error: "not found" });
      return;
    }
    const sessionId = req.headers["mcp-session-id"];
    const body = req.method === "POST" ? await readJSON(req) : undefined;
    if (sessionId) {
      const transport = transports.get(sessionId);
      if (!transport) {
        send(res, 404, { jsonrpc: "2.0", id: body?.id ?? null, error: { code: -32001, message: "Session not found" } });
        return;
      }
      await transport.handleRequest(req, res, body);
      return;
    }
    if (req.method !== "POST" || !isInitializeRequest(body)) {
      send(res, 400, { jsonrpc: "2.0", id: null, error: { code: -32000, message: "Bad Request: no session" } });
      return;
    }
    const transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      onsessioninitialized: (id) => {
        transports.set(id, transport);
        opened += 1;
      },
    });
    transport.onclose = () => {
      if (transport.sessionId && transports.delete(transport.sessionId)) closed += 1;
    };
    await newServer().connect(transport);
    await transport.handleRequest(req, res, body);
  } catch (e) {
    if (!res.headersSent) send(res, 500, { error: String(e?.message ?? e) });
  }
});

httpServer.listen(Number(process.argv[2] ?? 0), "127.0.0.1", () => {
  console.log(`listening on ${httpServer.address().port}`);
});
