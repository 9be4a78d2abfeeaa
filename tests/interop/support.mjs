// What the interop tests share: the stand-in service, a recorder in front of it, and the run of
// every tool that reaches the service.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { before, after } from 'node:test';
import { createInterface } from 'node:readline';

export const binary = process.env.TOLVEX_BINARY;
export const standinBinary = process.env.TOLVEX_STANDIN;
export const token = 'tv_test_workspace';

export const toolNames = [
  'whoami', 'start_session', 'close_session', 'report_usage', 'list_my_plate',
  'get_task', 'update_task_status', 'create_task', 'log_activity',
];

// Starts tolvex-standin on an ephemeral port; it stops when its standard input closes.
export async function startStandin() {
  const child = spawn(standinBinary, ['--port', '0', '--until-eof'], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = createInterface({ input: child.stdout });
  const [line] = await once(lines, 'line');
  lines.close();
  const match = /^tolvex-standin listening on (http:\/\/127\.0\.0\.1:\d+)$/.exec(line);
  assert.ok(match, `unexpected first line from the stand-in: ${line}`);
  return {
    child,
    url: new URL(match[1]),
    stop: async () => {
      child.stdin.end();
      if (child.exitCode === null) await once(child, 'exit');
    },
  };
}

// Journals each request (method, raw target, headers, body) into `journal` and passes it on
// unchanged.
// The path the recorder never answers, for cancelling a call that waits for ever.
export const neverAnswered = '/v1/tasks/never-answered';

export async function startRecorder(upstream, journal) {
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
      // A service that never answers this one request: left open until the recorder closes.
      if (request.url === neverAnswered) return;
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

// The one text of a tool result, checking the result's shape on the way.
export function textOf(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

// A successful result's text: the service's answer written as indented JSON.
export function answerOf(result) {
  assert.equal(result.isError, false, textOf(result));
  const text = textOf(result);
  const value = JSON.parse(text);
  assert.equal(text, JSON.stringify(value, null, 2));
  return value;
}

// Calls each tool through `call(name, args)` as an agent would over one session of work, and
// checks what came back; `key` keeps the session apart from other runs on the same stand-in.
// Returns what checkJournal needs.
export async function callEveryTool(call, key = 'interop-1') {
  assert.equal(answerOf(await call('whoami', {})).scope, 'workspace');

  const session = answerOf(await call('start_session', {
    intent: 'Interop run', external_id: key, plate: false,
  }));
  const sessionId = session.data.session_id;
  assert.equal(session.data.intent_text, 'Interop run');

  const usage = answerOf(await call('report_usage', {
    model: 'claude-test', input_tokens: 1500, output_tokens: 200, session_id: sessionId,
  }));
  assert.equal(usage.data.cost_usd, 0.0075);

  answerOf(await call('log_activity', { event_type: 'ran_tests', payload: { passed: 12 } }));

  const task = answerOf(await call('create_task', {
    title: 'Write the interop notes', priority: 'low', description: null,
  }));
  const taskId = task.data.task_id;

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

  // A tool's own check fails before any request.
  const incomplete = await call('get_task', {});
  assert.equal(incomplete.isError, true);
  assert.equal(textOf(incomplete), 'error: task_id is required');
  return { key, sessionId, taskId };
}

// What callEveryTool sent, as [method, target, body], and the headers every request carries.
export function checkJournal(journal, { key, sessionId, taskId }) {
  assert.deepEqual(journal.map(({ method, target, body }) => [method, target, body]), [
    ['GET', '/v1/me', ''],
    ['POST', '/v1/sessions',
      `{"goal_id":null,"idempotency_key":"${key}","intent_text":"Interop run","plate":false,`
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
}

// For the tests of one file: the stand-in, a recorder in front of it and a temporary HOME, made
// before the first test and removed after the last. The fields are set once `before` has run.
export function useService() {
  const service = { home: undefined, standin: undefined, recorder: undefined, journal: [] };
  before(async () => {
    assert.ok(binary && standinBinary, 'TOLVEX_BINARY and TOLVEX_STANDIN must name the programs');
    service.home = mkdtempSync(path.join(tmpdir(), 'tolvex-interop-'));
    service.standin = await startStandin();
    service.recorder = await startRecorder(service.standin.url, service.journal);
  });
  after(async () => {
    await service.recorder?.close();
    await service.standin?.stop();
    if (service.home) rmSync(service.home, { recursive: true, force: true });
  });
  return service;
}
