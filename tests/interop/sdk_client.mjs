// The official MCP TypeScript SDK client, used as an MCP client application uses it, against the
// proxy. Prints one JSON object with what it saw; exits 0 when the session worked, 1 otherwise.
//
//   node sdk_client.mjs <mcp url> <bearer token> <scenario>
//
// Scenarios:
//   lists   connect, list tools, prompts and resources, ping, and call a tool that no server owns
//   everything  against the reference server behind the proxy: list tools, call echo, get a
//               prompt, read a resource, and call the tool that asks the user a question
//               (answered by this client's elicitation handler with the 4th argument's action)
//   counter  against the counter server behind the proxy: call "count" twice, then end the
//            session (terminateSession)
//   relay    against the reference server behind the proxy: a tool that asks the client's model
//            (sampling, answered after 6 s), a long operation with progress, two elicitations
//            outstanding at once
//   questions  against the counter server behind the proxy: two questions in one call, and a
//            call cancelled by the client
//   stream   against the reference server behind the proxy: what it sends on its own stream, outside
//            any call (the client's roots asked, log messages, updates of a subscribed resource);
//            a 4th argument sends the client's GET stream to that URL instead
//   templates  against the reference server, behind the proxy or not: list the resource
//              templates, complete a prompt's arguments (the second in the context of the first)
//              and a template's variable, and read a text and a blob resource by templated URIs
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import {
  CreateMessageRequestSchema,
  ElicitRequestSchema,
  ListRootsRequestSchema,
  LoggingMessageNotificationSchema,
  ResourceUpdatedNotificationSchema,
} from "@modelcontextprotocol/sdk/types.js";

const [url, token, scenario, ...rest] = process.argv.slice(2);
const out = { errors: [] };

// "stream" takes an optional second URL for the client's GET stream alone (another proxy process).
const streamURL = scenario === "stream" ? rest[0] : undefined;
const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
  ...(streamURL && {
    fetch: (input, init) => fetch((init?.method ?? "GET") === "GET" ? streamURL : input, init),
  }),
});
const client = new Client(
  { name: "quorvex-interop", version: "1.0.0" },
  { capabilities: { elicitation: {}, sampling: {}, roots: { listChanged: true } } },
);
client.onerror = (e) => out.errors.push(String(e?.message ?? e));
out.questions = [];
client.setRequestHandler(ElicitRequestSchema, async (request) => {
  out.questions.push(request.params.message);
  const action = rest[0] ?? "accept";
  if (action !== "accept") return { action };
  const answer = `answer ${out.questions.length}`;
  return { action, content: { name: "Ann Example", check: true, answer } };
});
out.sampled = [];
client.setRequestHandler(CreateMessageRequestSchema, async (request) => {
  out.sampled.push(request.params.messages?.[0]?.content?.text ?? null);
  // As a person or a model takes its time: longer than an upstream's first event may take.
  if (scenario === "relay") await new Promise((resolve) => setTimeout(resolve, 6000));
  return { model: "interop-model", role: "assistant", content: { type: "text", text: "sampled by the client" } };
});
client.setRequestHandler(ListRootsRequestSchema, async () => ({
  roots: [{ uri: "file:///interop/root", name: "interop root" }],
}));

// Waits until `ready()` holds, or `ms` passed.
async function until(ready, ms) {
  for (const end = Date.now() + ms; !ready() && Date.now() < end; ) {
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function failure(promise) {
  try {
    await promise;
    return null;
  } catch (e) {
    return { code: e.code ?? null, message: String(e.message) };
  }
}

try {
  await client.connect(transport);
  out.sessionId = transport.sessionId ?? null;
  out.server = client.getServerVersion() ?? null;
  out.capabilities = client.getServerCapabilities() ?? null;
  if (scenario === "lists") {
    out.tools = (await client.listTools()).tools;
    out.prompts = (await client.listPrompts()).prompts;
    out.resources = (await client.listResources()).resources;
    out.ping = await client.ping();
    out.unknownTool = await failure(client.callTool({ name: "no-such-tool", arguments: {} }));
  } else if (scenario === "everything") {
    out.tools = (await client.listTools()).tools.map((t) => t.name);
    out.echo = await client.callTool({ name: "echo", arguments: { message: "hello through the proxy" } });
    out.prompt = await client.getPrompt({ name: "simple-prompt" });
    const resources = (await client.listResources()).resources;
    out.read = await client.readResource({ uri: resources[0].uri });
    out.elicited = await client.callTool({ name: "trigger-elicitation-request", arguments: {} });
  } else if (scenario === "relay") {
    const text = (r) => r.content?.map((c) => c.text ?? "").join(" ") ?? null;
    out.sampling = text(
      await client.callTool({ name: "trigger-sampling-request", arguments: { prompt: "hello model" } }),
    );
    out.progress = [];
    out.longOperation = text(
      await client.callTool(
        { name: "trigger-long-running-operation", arguments: { duration: 2, steps: 4 } },
        undefined,
        { onprogress: (p) => out.progress.push(p.progress) },
      ),
    );
    const twice = await Promise.all([
      client.callTool({ name: "trigger-elicitation-request", arguments: {} }),
      client.callTool({ name: "trigger-elicitation-request", arguments: {} }),
    ]);
    out.elicitedAtOnce = twice.map(text);
  } else if (scenario === "questions") {
    const text = (r) => r.content?.map((c) => c.text ?? "").join(" ") ?? null;
    out.askTwice = text(await client.callTool({ name: "ask-twice", arguments: {} }));
    const aborted = new AbortController();
    setTimeout(() => aborted.abort("enough"), 1000);
    out.cancelled = await failure(
      client.callTool({ name: "wait", arguments: {} }, undefined, { signal: aborted.signal }),
    );
    // The cancellation is a notification sent as the call is given up; it is on its way still.
    await new Promise((r) => setTimeout(r, 500));
  } else if (scenario === "stream") {
    const text = (r) => r.content?.map((c) => c.text ?? "").join(" ") ?? null;
    if (streamURL) {
      // The first call binds the upstream session on the POSTs' process; the stream's process
      // finds the binding at its next look (every 5 s) and only then holds the upstream's stream.
      await client.callTool({ name: "echo", arguments: { message: "bind" } });
      await new Promise((resolve) => setTimeout(resolve, 7000));
    }
    out.roots = text(await client.callTool({ name: "get-roots-list", arguments: {} }));
    const logs = [];
    client.setNotificationHandler(LoggingMessageNotificationSchema, (n) => logs.push(n.params.data));
    await client.callTool({ name: "toggle-simulated-logging", arguments: {} });
    await until(() => logs.length > 0, 15000);
    await client.callTool({ name: "toggle-simulated-logging", arguments: {} });
    out.logs = logs.length;
    const updates = [];
    client.setNotificationHandler(ResourceUpdatedNotificationSchema, (n) => updates.push(n.params.uri));
    out.subscribed = (await client.listResources()).resources[0].uri;
    await client.subscribeResource({ uri: out.subscribed });
    await client.callTool({ name: "toggle-subscriber-updates", arguments: {} });
    await until(() => updates.length > 0, 15000);
    await client.callTool({ name: "toggle-subscriber-updates", arguments: {} });
    await client.unsubscribeResource({ uri: out.subscribed });
    out.updates = updates;
  } else if (scenario === "counter") {
    const text = (r) => r.content?.[0]?.text ?? null;
    out.counts = [];
    for (let i = 0; i < 2; i++) out.counts.push(text(await client.callTool({ name: "count", arguments: {} })));
    out.terminated = await failure(transport.terminateSession());
    out.sessionAfterEnd = transport.sessionId ?? null;
  } else if (scenario === "templates") {
    out.templates = (await client.listResourceTemplates()).resourceTemplates;
    const prompt = { type: "ref/prompt", name: "completable-prompt" };
    out.departments = await client.complete({ ref: prompt, argument: { name: "department", value: "E" } });
    out.members = await client.complete({
      ref: prompt,
      argument: { name: "name", value: "" },
      context: { arguments: { department: "Sales" } },
    });
    out.resourceIds = await client.complete({
      ref: { type: "ref/resource", uri: "demo://resource/dynamic/text/{resourceId}" },
      argument: { name: "resourceId", value: "4" },
    });
    out.text = await client.readResource({ uri: "demo://resource/dynamic/text/4" });
    out.blob = await client.readResource({ uri: "demo://resource/dynamic/blob/4" });
  }
  await client.close();
  out.ok = true;
} catch (e) {
  out.ok = false;
  out.fatal = String(e?.stack ?? e);
}
console.log(JSON.stringify(out));
process.exit(out.ok ? 0 : 1);
