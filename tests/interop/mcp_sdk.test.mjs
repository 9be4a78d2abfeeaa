// `tolvex mcp` driven by the official MCP TypeScript SDK, against the stand-in service.
// TOLVEX_BINARY and TOLVEX_STANDIN name the built programs. A small recorder sits between tolvex
// and the stand-in so that the test can see each request exactly as it went over the wire.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const binary = process.env.TOLVEX_BINARY;
const standinBinary = process.env.TOLVEX_STANDIN;
const token = 'tv_test_workspace';

const toolNames = [
  'whoami', 'start_session', 'close_session', 'report_usage', 'list_my_plate',
  'get_task', 'update_task_status', 'create_task', 'log_activity',
];

let standin;
let recorder;
let home;
const journal = [];

// Starts tolvex-standin on an ephemeral port; it stops when its standard input closes.
async function startStandin() {
  const child = spawn(standinBinary, ['--port', '0', '--until-eof'], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = createInterface({ input: child.stdout });
  const [line] = await once(lines, 'line');
  lines.close();
  const match = /^tolvex-standin listening on (http:\/\/127\.0\.0\.1:\d+)$/.exec(line);
  assert.ok(match, `unexpected first line from the stand-in: ${line}`);
  return { child, url: new URL(match[1]) };
}

// Journals each request (method, raw target, headers, body) and passes it on unchanged.
async function startRecorder(upstream) {
  const agent = new http.Agent({ keepAlive: true });
  const server = http.createServer((request, response) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => {
      const body = Buffer.concat(chunks);
      journal.push({
        method: request.method,
        target: request.url,
        headers: request.headers,
        body: body.toString('utf8'),
      });
      const forward = http.request(
        {
          host: upstream.hostname,
          port: upstream.port,
          method: request.method,
          path: request.url,
          headers: request.headers,
          agent,
        },
        (answer) => {
          response.writeHead(answer.statusCode, answer.headers);
          answer.pipe(response);
        },
      );
      forward.on('error', (error) => {
        response.writeHead(502);
        response.end(String(error));
      });
      forward.end(body);
    });
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    close: async () => {
      server.closeAllConnections();
      server.close();
      agent.destroy();
    },
  };
}

async function connect() {
  const transport = new StdioClientTransport({
    command: binary,
    args: ['mcp'],
    env: { HOME: home, TOLVEX_API_URL: recorder.url, TOLVEX_API_TOKEN: token },
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (chunk) => { stderr += chunk; });
  const client = new Client({ name: 'tolvex-interop', version: '1.0.0' });
  await client.connect(transport);
  return { client, stderr: () => stderr };
}

// The one text of a tool result, checking the result's shape on the way.
function textOf(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

// A successful result's text: the service's answer written as indented JSON.
function answerOf(result) {
  assert.equal(result.isError, false, textOf(result));
  const text = textOf(result);
  const value = JSON.parse(text);
  assert.equal(text, JSON.stringify(value, null, 2));
  return value;
}

before(async () => {
  assert.ok(binary && standinBinary, 'TOLVEX_BINARY and TOLVEX_STANDIN must name the programs');
  home = mkdtempSync(path.join(tmpdir(), 'tolvex-interop-'));
  standin = await startStandin();
  recorder = await startRecorder(standin.url);
});

after(async () => {
  await recorder?.close();
  if (standin) {
    standin.child.stdin.end();
    if (standin.child.exitCode === null) await once(standin.child, 'exit');
  }
  if (home) rmSync(home, { recursive: true, force: true });
});

test('initialize, ping and the tool list pass the SDK', { timeout: 60_000 }, async () => {
  const { client, stderr } = await connect();
  try {
    assert.deepEqual(client.getServerVersion(), { name: 'tolvex', version: '0.2.0' });
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
    assert.deepEqual(await client.ping(), {});

    // listTools validates the result against the SDK's own schema.
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((tool) => tool.name), toolNames);
    for (const tool of tools) {
      assert.equal(tool.inputSchema.type, 'object');
      assert.equal(tool.inputSchema.additionalProperties, false);
    }
    assert.deepEqual((await client.listTools()).tools, tools);
  } finally {
    await client.close();
  }
  assert.equal(stderr(), `tolvex mcp: serving Tolvex tools over stdio (api: ${recorder.url})\n`);
});

test('every tool reaches the service with its one request', { timeout: 60_000 }, async () => {
  journal.length = 0;
  const { client } = await connect();
  const call = (name, args) => client.callTool({ name, arguments: args });
  let sessionId;
  let taskId;
  try {
    assert.equal(answerOf(await call('whoami', {})).scope, 'workspace');

    const session = answerOf(await call('start_session', {
      intent: 'Interop run', external_id: 'interop-1', plate: false,
    }));
    sessionId = session.data.session_id;
    assert.equal(session.data.intent_text, 'Interop run');

    const usage = answerOf(await call('report_usage', {
      model: 'claude-test', input_tokens: 1500, output_tokens: 200, session_id: sessionId,
    }));
    assert.equal(usage.data.cost_usd, 0.0075);

    answerOf(await call('log_activity', { event_type: 'ran_tests', payload: { passed: 12 } }));

    const task = answerOf(await call('create_task', {
      title: 'Write the interop notes', priority: 'low', description: null,
    }));
    taskId = task.data.task_id;

    assert.equal(answerOf(await call('get_task', { task_id: taskId })).data.title,
      'Write the interop notes');
    assert.equal(answerOf(await call('update_task_status', { task_id: taskId, status: 'done' }))
      .data.status, 'done');
    answerOf(await call('list_my_plate', {}));
    assert.equal(answerOf(await call('list_my_plate', { local_date: '2025-03-01' }))
      .data.local_date, '2025-03-01');
    assert.equal(answerOf(await call('close_session', {
      session_id: sessionId, summary: 'Interop done.',
    })).data.state, 'closed');

    // The service's refusal comes back as a tool error carrying its body.
    const missing = await call('get_task', { task_id: '..' });
    assert.equal(missing.isError, true);
    assert.equal(JSON.parse(textOf(missing)).error.code, 'not_found');

    // Failures before any request.
    const unknown = await call('nope', {});
    assert.equal(unknown.isError, true);
    assert.equal(textOf(unknown), 'error: unknown tool: nope');
    const incomplete = await call('get_task', {});
    assert.equal(incomplete.isError, true);
    assert.equal(textOf(incomplete), 'error: task_id is required');
  } finally {
    await client.close();
  }

  assert.deepEqual(journal.map(({ method, target, body }) => [method, target, body]), [
    ['GET', '/v1/me', ''],
    ['POST', '/v1/sessions',
      '{"goal_id":null,"idempotency_key":"interop-1","intent_text":"Interop run","plate":false,'
      + '"project_id":null,"source":"timer","task_id":null}'],
    ['POST', '/v1/agents/usage',
      '{"cache_read_tokens":0,"cache_write_tokens":0,"external_id":null,"input_tokens":1500,'
      + `"model":"claude-test","output_tokens":200,"provider":null,"session_id":"${sessionId}"}`],
    ['POST', '/v1/activity/events',
      '{"event_type":"ran_tests","external_id":null,"payload":{"passed":12},"source_type":"agent"}'],
    ['POST', '/v1/tasks', '{"priority":"low","title":"Write the interop notes"}'],
    ['GET', `/v1/tasks/${taskId}`, ''],
    ['PATCH', `/v1/tasks/${taskId}`, '{"status":"done"}'],
    ['GET', '/v1/plate', ''],
    ['GET', '/v1/plate?local_date=2025-03-01', ''],
    ['POST', `/v1/sessions/${sessionId}/close`, '{"closing_note":"Interop done."}'],
    ['GET', '/v1/tasks/%2E%2E', ''],
  ]);
  for (const { method, headers } of journal) {
    assert.equal(headers.authorization, `Bearer ${token}`);
    assert.equal(headers['content-type'], method === 'GET' ? undefined : 'application/json');
    assert.equal(headers['user-agent'], undefined);
  }
});
