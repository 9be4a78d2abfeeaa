// A short run of a release binary through the command that starts it (an emulator, say), against
// the stand-in service: its version, `whoami` and `status`, and an MCP conversation with a tool
// call, a call the service never answers, its cancellation, and a call after it.
//
//   TOLVEX_STANDIN=path/to/tolvex-standin node tests/release/smoke.mjs VERSION COMMAND...
//
// Prints one line per step; exits 1 at the first that fails.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';

import { neverAnswered, startRecorder, startStandin, token } from '../interop/support.mjs';

const [version, ...command] = process.argv.slice(2);
if (!version || command.length === 0 || !process.env.TOLVEX_STANDIN) {
  console.error('usage: TOLVEX_STANDIN=... node tests/release/smoke.mjs VERSION COMMAND...');
  process.exit(2);
}
// Generous: an emulated process starts in tens of milliseconds, a loaded machine slows it more.
const limit = 30_000;

const home = mkdtempSync(path.join(tmpdir(), 'tolvex-smoke-'));
const journal = [];
const standin = await startStandin();
const recorder = await startRecorder(standin.url, journal);
const env = {
  PATH: process.env.PATH,
  HOME: home,
  TOLVEX_API_URL: recorder.url,
  TOLVEX_API_TOKEN: token,
};

// Asynchronous: the recorder in front of the stand-in answers from this process's event loop.
async function runCommand(args) {
  const child = spawn(command[0], [...command.slice(1), ...args], {
    env, stdio: ['ignore', 'pipe', 'pipe'], timeout: limit,
  });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (chunk) => (stdout += chunk));
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const [code] = await once(child, 'close');
  assert.equal(code, 0, `${args.join(' ')} ended with ${code}: ${stderr}`);
  return stdout;
}

// The lines of a running `tolvex mcp`, one frame each.
function startServer() {
  const child = spawn(command[0], [...command.slice(1), 'mcp'], {
    env, stdio: ['pipe', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return {
    send: (frame) => child.stdin.write(JSON.stringify(frame) + '\n'),
    next: async () => {
      let timer;
      const timeout = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`no answer within ${limit} ms: ${stderr}`)), limit);
      });
      try {
        const { value, done } = await Promise.race([lines.next(), timeout]);
        assert.ok(!done, `standard output ended: ${stderr}`);
        return JSON.parse(value);
      } finally {
        clearTimeout(timer);
      }
    },
    end: async () => {
      child.stdin.end();
      const rest = [];
      for (;;) {
        const { value, done } = await lines.next();
        if (done) break;
        rest.push(value);
      }
      return { ...(await exited), rest, stderr };
    },
    kill: () => child.kill('SIGKILL'),
  };
}

async function waitFor(predicate) {
  const deadline = Date.now() + limit;
  while (!predicate()) {
    assert.ok(Date.now() < deadline, 'the service never saw the request');
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

let server;
try {
  assert.equal(await runCommand(['--version']), `tolvex ${version}\n`);
  console.log(`smoke: --version: tolvex ${version}`);

  const whoami = await runCommand(['whoami']);
  assert.ok(whoami.length > 0, 'whoami printed nothing');
  console.log(`smoke: whoami: ${whoami.split('\n')[0]}`);
  const status = await runCommand(['status']);
  console.log(`smoke: status: ${status.split('\n')[0]}`);

  server = startServer();
  server.send({
    jsonrpc: '2.0', id: 1, method: 'initialize',
    params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'smoke', version: '1' } },
  });
  const initialized = await server.next();
  assert.equal(initialized.id, 1);
  assert.equal(initialized.result.serverInfo.name, 'tolvex');
  server.send({ jsonrpc: '2.0', method: 'notifications/initialized' });

  server.send({ jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'whoami', arguments: {} } });
  const called = await server.next();
  assert.equal(called.id, 2);
  assert.equal(called.result.isError, false, JSON.stringify(called));
  console.log('smoke: mcp: initialize and a whoami tool call answered');

  const waiting = journal.length;
  server.send({
    jsonrpc: '2.0', id: 3, method: 'tools/call',
    params: { name: 'get_task', arguments: { task_id: 'never-answered' } },
  });
  await waitFor(() => journal.slice(waiting).some((request) => request.target === neverAnswered));
  server.send({ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: 3 } });
  server.send({ jsonrpc: '2.0', id: 4, method: 'tools/call', params: { name: 'whoami', arguments: {} } });
  // Nothing is ever written for the cancelled call: the next frame answers the one after it.
  const after = await server.next();
  assert.equal(after.id, 4, JSON.stringify(after));
  assert.equal(after.result.isError, false, JSON.stringify(after));
  const end = await server.end();
  server = undefined;
  assert.deepEqual(end.rest, []);
  assert.deepEqual({ code: end.code, signal: end.signal }, { code: 0, signal: null }, end.stderr);
  console.log('smoke: mcp: a call the service never answered cancelled, the next one answered');
} catch (error) {
  console.error(`smoke: ${command.join(' ')}: ${error.message}`);
  process.exitCode = 1;
} finally {
  server?.kill();
  await recorder.close();
  await standin.stop();
  rmSync(home, { recursive: true, force: true });
}
