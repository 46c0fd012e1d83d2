// The chaos run's clients (scripts/chaos.sh): MCP sessions and user-API callers that keep the
// proxy busy while faults are injected, each request held to a deadline and judged by its
// answer; and the report that sorts the requests into the fault windows.
//
//   node scripts/chaos-load.mjs load CONFIG.json REQUESTS.jsonl
//   node scripts/chaos-load.mjs report REQUESTS.jsonl WINDOWS.jsonl
//
// `load` runs until CONFIG.seconds have passed, then waits for the requests in flight (each ends
// by its deadline at the latest). Every request gets a connection of its own ("Connection:
// close"), so that a proxy that stopped listening refuses at once and a connection it cut is
// always a request it left without an answer, never a keep-alive race.
//
// Outcomes: "ok" (the expected answer), "error" (a clear refusal: an HTTP error status, a
// JSON-RPC error, a refused connection, an event stream the proxy ended in order), "lost" (the
// connection was cut before the answer was complete), "hung" (no answer by the deadline),
// "wrong" (an answer that claims success but carries something else). A client keeps its
// session through errors ("Session not found" included): whether sessions survive is judged
// from Redis by scripts/chaos.sh.
//
// `report` prints one row per window of WINDOWS.jsonl (written by scripts/chaos.sh: name, start
// and end in milliseconds since the epoch, sessions before and after and how many of those
// before are gone, the proxy's RSS, crashed processes, and whether every request that began and
// ended there must succeed), counting each request in the window where it started, or, when it
// failed after that window closed, in the window where it ended. It exits 1 when a request was
// lost, hung or wrong, a session was lost, a process crashed, or a window that must be clean
// had a failed request.
import fs from 'node:fs';
import http from 'node:http';
import { setTimeout as sleep } from 'node:timers/promises';

// ---- one HTTP exchange ----------------------------------------------------------------------

class Outcome extends Error {
  constructor(kind, detail) {
    super(detail);
    this.kind = kind;
  }
}

// Sends one request on a fresh connection. `onHead(res)` sees the answer head; the body is read
// whole unless `stream` handles it (then it resolves with what `stream` returns).
function exchange(base, { method = 'POST', path = '/mcp', headers = {}, body, deadlineMs, stream }) {
  return new Promise((resolve, reject) => {
    const url = new URL(path, base);
    let settled = false;
    const finish = (fn, v) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      fn(v);
    };
    const req = http.request(
      url,
      { method, agent: false, headers: { Connection: 'close', ...headers } },
      (res) => {
        if (stream) {
          stream(res, req).then((v) => finish(resolve, v), (e) => finish(reject, e));
          return;
        }
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          if (!res.complete) {
            finish(reject, new Outcome('lost', `answer cut after ${Buffer.concat(chunks).length} bytes`));
            return;
          }
          finish(resolve, { status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() });
        });
        res.on('error', (e) => finish(reject, new Outcome('lost', `answer cut: ${e.message}`)));
        res.on('aborted', () => finish(reject, new Outcome('lost', 'answer aborted')));
      },
    );
    const timer = setTimeout(() => {
      finish(reject, new Outcome('hung', `no answer within ${deadlineMs} ms`));
      req.destroy();
    }, deadlineMs);
    req.on('error', (e) => {
      if (e.code === 'ECONNREFUSED') finish(reject, new Outcome('error', 'connection refused'));
      else finish(reject, new Outcome('lost', `${e.code || ''} ${e.message}`));
    });
    if (body !== undefined) req.end(typeof body === 'string' ? body : JSON.stringify(body));
    else req.end();
  });
}

// Reads server-sent events from `res`, handing each event's joined data lines to `onEvent`,
// which returns a value to stop with, or undefined to go on.
async function readEvents(res, onEvent) {
  let buf = '';
  let data = [];
  for await (const chunk of res) {
    buf += chunk.toString();
    let nl;
    while ((nl = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, nl).replace(/\r$/, '');
      buf = buf.slice(nl + 1);
      if (line.startsWith('data:')) {
        data.push(line.slice(5).trim());
      } else if (line === '' && data.length > 0) {
        const got = onEvent(data.join('\n'));
        data = [];
        if (got !== undefined) return got;
      } else if (line.startsWith(':')) {
        const got = onEvent(null, line);
        if (got !== undefined) return got;
      }
    }
  }
  if (!res.complete) throw new Outcome('lost', 'event stream cut');
  return undefined;
}

// ---- MCP sessions ---------------------------------------------------------------------------

const ACCEPT = 'application/json, text/event-stream';

class Session {
  constructor(cfg, token) {
    this.cfg = cfg;
    this.token = token;
    this.id = '';
    this.next = 1;
  }

  headers(extra = {}) {
    const h = { Authorization: `Bearer ${this.token}`, 'Content-Type': 'application/json', Accept: ACCEPT, ...extra };
    if (this.id) h['Mcp-Session-Id'] = this.id;
    return h;
  }

  async open() {
    const id = this.next++;
    const r = await exchange(this.cfg.proxy, {
      headers: this.headers(),
      body: { jsonrpc: '2.0', id, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: { elicitation: {} }, clientInfo: { name: 'chaos', version: '1' } } },
      deadlineMs: 15000,
    });
    const sid = r.headers['mcp-session-id'];
    if (r.status !== 200 || !sid) throw new Outcome('error', `initialize: status ${r.status}`);
    this.id = sid;
  }

  // One JSON-RPC call answered with JSON; returns the result or throws an Outcome.
  async call(method, params, deadlineMs) {
    const id = this.next++;
    const r = await exchange(this.cfg.proxy, { headers: this.headers(), body: { jsonrpc: '2.0', id, method, params }, deadlineMs });
    return rpcResult(r, id);
  }
}

function rpcResult(r, id) {
  if (r.status !== 200) throw new Outcome('error', `status ${r.status}`);
  let msg;
  try {
    msg = JSON.parse(r.body);
  } catch {
    throw new Outcome('wrong', `status 200 without JSON: ${r.body.slice(0, 80)}`);
  }
  if (msg.error) throw new Outcome('error', `${msg.error.code} ${msg.error.message}`);
  if (msg.id !== id || msg.result === undefined) throw new Outcome('wrong', `answer without result: ${r.body.slice(0, 80)}`);
  return msg.result;
}

function toolText(result) {
  const c = result && Array.isArray(result.content) ? result.content[0] : undefined;
  return c && typeof c.text === 'string' ? c.text : undefined;
}

// ---- the kinds of load ----------------------------------------------------------------------

const kinds = {
  // toolbox's echo: the text must come back unchanged.
  async echo(w) {
    const text = `chaos ${w.n++} <&>`;
    const result = await w.session.call('tools/call', { name: 'echo', arguments: { text } }, 35000);
    if (result.isError) throw new Outcome('error', `tool error: ${toolText(result)}`);
    if (toolText(result) !== text) throw new Outcome('wrong', `echo gave ${JSON.stringify(result).slice(0, 80)}`);
  },

  // toolbox's slow tool: keeps calls in flight when the upstream dies.
  async slow(w) {
    const result = await w.session.call('tools/call', { name: 'slow', arguments: { ms: 1500 } }, 35000);
    if (result.isError) throw new Outcome('error', `tool error: ${toolText(result)}`);
    if (toolText(result) !== 'waited 1500ms') throw new Outcome('wrong', `slow gave ${JSON.stringify(result).slice(0, 80)}`);
  },

  async lists(w) {
    const method = ['tools/list', 'prompts/list', 'resources/list'][w.n++ % 3];
    const result = await w.session.call(method, {}, 35000);
    const items = result.tools || result.prompts || result.resources;
    if (!Array.isArray(items)) throw new Outcome('wrong', `${method} gave ${JSON.stringify(result).slice(0, 80)}`);
    if (method === 'tools/list' && !items.some((t) => t.name === 'echo')) throw new Outcome('wrong', 'tools/list lost toolbox');
  },

  // keyed's secret_check: the user's secret from Vault must reach the server.
  async keyed(w) {
    const result = await w.session.call('tools/call', { name: 'keyed_secret_check', arguments: {} }, 45000);
    if (result.isError) throw new Outcome('error', `tool error: ${toolText(result)}`);
    if (!/X-Api-Key: present/.test(toolText(result) || '')) throw new Outcome('wrong', `secret_check gave ${toolText(result)}`);
  },

  // Stores the user's keyed secret in Vault through the user API.
  async secrets(w) {
    const r = await exchange(w.cfg.proxy, {
      path: '/v1/user/secrets/srv-keyed',
      headers: { Authorization: `Bearer ${w.session.token}`, 'Content-Type': 'application/json' },
      body: { secrets: [{ key: 'api_key', value: 'demo' }] },
      deadlineMs: 45000,
    });
    if (r.status !== 200) throw new Outcome('error', `status ${r.status}: ${r.body.slice(0, 80)}`);
    let msg;
    try {
      msg = JSON.parse(r.body);
    } catch {
      throw new Outcome('wrong', 'status 200 without JSON');
    }
    if (msg.success !== true) throw new Outcome('wrong', `status 200 without success: ${r.body.slice(0, 80)}`);
  },

  // GET /mcp: ": connected", then heartbeats until the client leaves after `hold` ms.
  async stream(w) {
    const hold = 6000 + (w.n++ % 4) * 1000;
    await exchange(w.cfg.proxy, {
      method: 'GET',
      headers: { Authorization: `Bearer ${w.session.token}`, Accept: 'text/event-stream' },
      deadlineMs: hold + 15000,
      stream: async (res, req) => {
        if (res.statusCode !== 200) throw new Outcome('error', `status ${res.statusCode}`);
        let connected = false;
        let beats = 0;
        const started = Date.now();
        // The client's own leaving, not the clock, tells its cut from the proxy's: a timer may
        // fire a millisecond before the time it was set for, by Date.now().
        let left = false;
        const leave = setTimeout(() => {
          left = true;
          req.destroy();
        }, hold);
        try {
          await readEvents(res, (data, comment) => {
            if (comment === ': connected') connected = true;
            if (data && data.includes('notifications/heartbeat')) beats++;
            return undefined;
          });
        } catch (e) {
          if (!left) throw e;
        } finally {
          clearTimeout(leave);
        }
        if (!connected) throw new Outcome('wrong', 'stream without ": connected"');
        if (Date.now() - started < hold - 50) throw new Outcome('error', `stream ended by the proxy after ${Date.now() - started} ms`);
        if (beats === 0) throw new Outcome('wrong', `no heartbeat in ${hold} ms`);
      },
    });
  },

  // toolbox's ask: the call's answer is an event stream with the question, the answer goes in a
  // second POST (202), then the same stream carries the call's result.
  async elicit(w) {
    const s = w.session;
    const id = s.next++;
    await exchange(w.cfg.proxy, {
      headers: s.headers(),
      body: { jsonrpc: '2.0', id, method: 'tools/call', params: { name: 'ask', arguments: { message: 'Which platform?' } } },
      deadlineMs: 40000,
      stream: async (res) => {
        if (res.statusCode !== 200) throw new Outcome('error', `status ${res.statusCode}`);
        if (!String(res.headers['content-type']).startsWith('text/event-stream')) {
          // A JSON answer can only be an error (thrown by rpcResult) here.
          rpcResult({ status: 200, body: (await res.toArray()).join('') }, id);
          throw new Outcome('wrong', 'ask answered without a question');
        }
        let answered = null;
        const result = await readEvents(res, (data) => {
          if (data === null) return undefined;
          let msg;
          try {
            msg = JSON.parse(data);
          } catch {
            throw new Outcome('wrong', `event is not JSON: ${data.slice(0, 80)}`);
          }
          if (msg.method === 'elicitation/create') {
            answered = exchange(w.cfg.proxy, {
              headers: s.headers(),
              body: { jsonrpc: '2.0', id: msg.id, result: { action: 'accept', content: { platform: 'github' } } },
              deadlineMs: 30000,
            });
            answered.catch(() => {});
            return undefined;
          }
          if (msg.id === id) return msg;
          return undefined;
        });
        if (!answered) throw new Outcome('wrong', 'no question on the stream');
        const ack = await answered;
        if (ack.status !== 202) throw new Outcome('error', `answer acknowledged with ${ack.status}: ${ack.body.slice(0, 80)}`);
        if (!result) throw new Outcome('lost', 'the stream ended without the call\'s result');
        if (result.error) throw new Outcome('error', `${result.error.code} ${result.error.message}`);
        if (!/github/.test(toolText(result.result) || '')) throw new Outcome('wrong', `ask gave ${toolText(result.result)}`);
      },
    });
  },

  // toolbox's ask, left unanswered: a user who has not decided yet. toolbox waits longer than
  // the run lasts, so the stream stays open until a fault ends it: the upstream dying or the
  // proxy stopping must still end it with an answer to the call, an error, which is all this
  // kind of request ever gets.
  async question(w) {
    const s = w.session;
    const id = s.next++;
    await exchange(w.cfg.proxy, {
      headers: s.headers(),
      body: { jsonrpc: '2.0', id, method: 'tools/call', params: { name: 'ask', arguments: { message: 'Still there?' } } },
      deadlineMs: w.cfg.questionDeadlineMs,
      stream: async (res) => {
        if (res.statusCode !== 200) throw new Outcome('error', `status ${res.statusCode}`);
        if (!String(res.headers['content-type']).startsWith('text/event-stream')) {
          rpcResult({ status: 200, body: (await res.toArray()).join('') }, id);
          throw new Outcome('wrong', 'ask answered without a question');
        }
        let asked = false;
        const result = await readEvents(res, (data) => {
          if (data === null) return undefined;
          const msg = JSON.parse(data);
          if (msg.method === 'elicitation/create') asked = true;
          return msg.id === id ? msg : undefined;
        });
        if (!asked) throw new Outcome('wrong', 'no question on the stream');
        if (!result) throw new Outcome('lost', 'the stream ended without the call\'s result');
        if (!result.error) throw new Outcome('wrong', `an unanswered ask gave ${JSON.stringify(result).slice(0, 80)}`);
        throw new Outcome('error', `${result.error.code} ${result.error.message}`);
      },
    });
  },
};

// ---- the load -------------------------------------------------------------------------------

async function worker(cfg, kind, token, until, out) {
  const w = { cfg, n: 0, session: new Session(cfg, token) };
  const record = (start, outcome, detail) => {
    out.write(JSON.stringify({ kind, start, end: Date.now(), outcome, detail }) + '\n');
  };
  while (Date.now() < until) {
    const start = Date.now();
    try {
      if (!w.session.id && kind !== 'secrets' && kind !== 'stream') await w.session.open();
      await kinds[kind](w);
      record(start, 'ok');
    } catch (e) {
      record(start, e instanceof Outcome ? e.kind : 'lost', e.message);
      await sleep(200);
    }
    await sleep(cfg.pauseMs);
  }
}

async function load(configPath, outPath) {
  const cfg = JSON.parse(fs.readFileSync(configPath, 'utf8'));
  const out = fs.createWriteStream(outPath);
  const until = Date.now() + cfg.seconds * 1000;
  const tasks = [];
  for (const [kind, count] of Object.entries(cfg.workers)) {
    for (let i = 0; i < count; i++) tasks.push(worker(cfg, kind, cfg.tokens[i % cfg.tokens.length], until, out));
  }
  await Promise.all(tasks);
  await new Promise((r) => out.end(r));
}

// ---- the report -----------------------------------------------------------------------------

function report(requestsPath, windowsPath) {
  const lines = (p) => fs.readFileSync(p, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  const requests = lines(requestsPath);
  const windows = lines(windowsPath);
  const cols = ['ok', 'error', 'lost', 'hung', 'wrong'];
  const rows = windows.map((w) => ({ w, n: 0, c: Object.fromEntries(cols.map((k) => [k, 0])), kinds: {} }));
  // The clients start a moment before the first window and go on a moment after the last.
  const rowAt = (t) =>
    rows.find((x) => t >= x.w.start && t < x.w.end) || (t < rows[0].w.start ? rows[0] : rows[rows.length - 1]);
  for (const r of requests) {
    // A request that failed after its window closed was ended by a later fault (a stream open
    // when the proxy got SIGTERM): it counts where it ended.
    let row = rowAt(r.start);
    if (r.outcome !== 'ok' && r.end >= row.w.end) row = rowAt(r.end);
    row.n++;
    row.c[r.outcome]++;
    if (r.outcome !== 'ok') {
      const key = `${r.kind} ${r.outcome}: ${r.detail}`;
      row.kinds[key] = (row.kinds[key] || 0) + 1;
    }
  }
  const pad = (s, n) => String(s).padStart(n);
  console.log(
    `${'fault'.padEnd(18)}${pad('sent', 6)}${pad('success', 9)}${pad('error', 7)}${pad('unanswered', 12)}` +
      `${pad('hung', 6)}${pad('wrong', 7)}${pad('sessions', 12)}${pad('lost', 6)}${pad('RSS MiB', 9)}  crash`,
  );
  let failed = false;
  for (const { w, n, c } of rows) {
    const crash = w.crashed && w.crashed.length ? w.crashed.join(',') : 'none';
    console.log(
      `${w.name.padEnd(18)}${pad(n, 6)}${pad(c.ok, 9)}${pad(c.error, 7)}${pad(c.lost, 12)}${pad(c.hung, 6)}` +
        `${pad(c.wrong, 7)}${pad(`${w.sessionsBefore}->${w.sessionsAfter}`, 12)}${pad(w.sessionsLost, 6)}` +
        `${pad(w.rssMiB, 9)}  ${crash}`,
    );
    if (c.lost || c.hung || c.wrong || w.sessionsLost > 0 || crash !== 'none') failed = true;
    // Requests still running when the window closed may meet the next fault.
    const unclean = requests.filter((r) => r.start >= w.start && r.end <= w.end && r.outcome !== 'ok');
    if (w.clean && unclean.length > 0) {
      failed = true;
      console.log(`  ${w.name}: ${unclean.length} requests failed where every request must succeed`);
    }
  }
  console.log('\nnot successful, by kind:');
  for (const { w, kinds: k } of rows) {
    for (const [key, count] of Object.entries(k).sort((a, b) => b[1] - a[1])) console.log(`  ${w.name}: ${count} x ${key}`);
  }
  process.exitCode = failed ? 1 : 0;
}

const [cmd, a, b] = process.argv.slice(2);
if (cmd === 'load') await load(a, b);
else if (cmd === 'report') report(a, b);
else {
  console.error('usage: chaos-load.mjs load CONFIG REQUESTS | report REQUESTS WINDOWS');
  process.exitCode = 2;
}
