'use strict';
// The npm packages as a user and an agent host meet them: npm, from a registry of our own that it
// takes for the public one, with an empty cache and a fresh HOME, installs and starts tolvex.
// Run by tests/npm/run.sh, which packs them; the environment names:
//   TOLVEX_NPM_DIST     the folder of packed tarballs
//   TOLVEX_VERSION      their version
//   TOLVEX_STANDIN      the stand-in service
// Linux only: processes are found through /proc.
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const { once } = require('node:events');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { createInterface } = require('node:readline');
const { test, before, after } = require('node:test');

const dist = process.env.TOLVEX_NPM_DIST;
const version = process.env.TOLVEX_VERSION;
const here = `${process.platform}-${process.arch}`;
const token = 'tv_test_workspace';
const spec = `tolvex@${version}`;

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvex-npm-e2e-'));
const journal = [];
let registry;
let standin;
let held;
const cleanups = [];
// Every command a test started, with what its start left running ended in `after` (by the
// marker in their environment) if a failed test left it so.
const started = [];

// Starts a helper that prints "... listening on URL" first and stops when its input ends.
async function startListener(command, args, onStderr) {
  const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  createInterface({ input: child.stderr }).on('line', onStderr);
  const lines = createInterface({ input: child.stdout });
  const [line] = await once(lines, 'line');
  const url = /listening on (http:\/\/127\.0\.0\.1:\d+)$/.exec(line)?.[1];
  assert.ok(url, `unexpected first line: ${line}`);
  cleanups.push(() => child.stdin.end());
  return url;
}

// A service that takes requests and never answers them; `requests` counts them.
async function startHeld() {
  const server = http.createServer(() => { held.requests += 1; });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  cleanups.push(() => { server.closeAllConnections(); server.close(); });
  return { url: `http://127.0.0.1:${server.address().port}`, requests: 0 };
}

before(async () => {
  assert.ok(dist && version && process.env.TOLVEX_STANDIN, 'see the head of this file');
  registry = await startListener(process.execPath, [path.join(__dirname, 'registry.js'), dist],
    (line) => journal.push(line));
  standin = await startListener(process.env.TOLVEX_STANDIN, ['--port', '0', '--until-eof'],
    () => {});
  held = await startHeld();
  fs.mkdirSync(path.join(work, 'home'));
});

after(() => {
  for (const { child, input, marker } of started) {
    input.destroy();
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    for (const { pid } of marked(marker)) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // Ended meanwhile.
      }
    }
  }
  for (const cleanup of cleanups) cleanup();
  fs.rmSync(work, { recursive: true, force: true });
});

// The environment npm runs in: none of the caller's npm settings, our registry, our cache.
function environment(extra = {}) {
  const env = Object.fromEntries(Object.entries(process.env)
    .filter(([name]) => !/^npm_/i.test(name)));
  return {
    ...env,
    HOME: path.join(work, 'home'),
    npm_config_registry: `${registry}/`,
    npm_config_cache: path.join(work, 'cache'),
    npm_config_update_notifier: 'false',
    npm_config_audit: 'false',
    npm_config_fund: 'false',
    TOLVEX_API_URL: standin,
    TOLVEX_API_TOKEN: token,
    ...extra,
  };
}

// Runs a command to its end: { code, signal, stdout, stderr }.
async function run(command, args, options = {}) {
  const marker = `tolvex-npm-e2e-${process.hrtime.bigint()}`;
  const child = spawn(command, args,
    { env: environment({ TOLVEX_E2E_MARKER: marker, ...options.env }), cwd: options.cwd ?? work });
  started.push({ child, input: child.stdin, marker });
  child.stdin.end();
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (chunk) => { stdout += chunk; });
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const [code, signal] = await once(child, 'close');
  return { code, signal, stdout, stderr };
}

// An MCP host's side of a server it started: frames written, frames awaited by id.
function host(command, args, env = {}) {
  const marker = `tolvex-npm-e2e-${process.hrtime.bigint()}`;
  const child = spawn(command, args, { env: environment({ TOLVEX_E2E_MARKER: marker, ...env }), cwd: work });
  const frames = [];
  const others = [];
  const waiting = new Map();
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  createInterface({ input: child.stdout }).on('line', (line) => {
    let frame;
    try {
      frame = JSON.parse(line);
    } catch {
      others.push(line);
      return;
    }
    if (frame?.jsonrpc !== '2.0') others.push(line);
    frames.push(frame);
    waiting.get(frame.id)?.(frame);
  });
  const ended = once(child, 'close').then(([code, signal]) => ({ code, signal }));
  // Node closes a child's input when the child ends; a host keeps its end open until it chooses
  // to close it, and so do these tests, so that nothing ends for want of input unless they say.
  const input = child.stdin;
  child.stdin = null;
  started.push({ child, input, marker });
  return {
    child,
    marker,
    frames,
    others,
    ended,
    stderr: () => stderr,
    send: (...messages) => input.write(messages.map((m) => `${JSON.stringify(m)}\n`).join('')),
    close: () => input.end(),
    answer: (id) => new Promise((resolve) => {
      const seen = frames.find((frame) => frame.id === id);
      if (seen) resolve(seen);
      else waiting.set(id, resolve);
    }),
  };
}

const initialize = {
  jsonrpc: '2.0', id: 1, method: 'initialize',
  params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'e2e', version: '1' } },
};
const whoami = (id) => ({ jsonrpc: '2.0', id, method: 'tools/call', params: { name: 'whoami', arguments: {} } });
const cancel = (id) => ({ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: id } });
const ping = (id) => ({ jsonrpc: '2.0', id, method: 'ping' });

// The processes whose environment carries `marker` (the ones a host's start left), by pid.
function marked(marker) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      const environ = fs.readFileSync(`/proc/${pid}/environ`, 'latin1');
      if (environ.split('\0').includes(`TOLVEX_E2E_MARKER=${marker}`)) {
        found.push({ pid: Number(pid), exe: fs.readlinkSync(`/proc/${pid}/exe`) });
      }
    } catch {
      // Gone, or a zombie: neither is left running.
    }
  }
  return found;
}

async function until(condition, seconds) {
  const deadline = Date.now() + seconds * 1000;
  while (!condition() && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
  return condition();
}

const npx = ['-y', spec];
// Generous: npm on a loaded machine takes tens of seconds; a test that hangs fails instead.
const limit = { timeout: 300_000 };

test('npx -y tolvex@V --version fetches only this platform\'s package and prints the version',
  limit, async () => {
    const result = await run('npx', [...npx, '--version']);
    assert.equal(result.code, 0, result.stderr);
    assert.equal(result.stdout, `tolvex ${version}\n`);
    const tarballs = journal.filter((line) => /\.tgz 200$/.test(line)).map((line) => line.split(' ')[2])
      .map((target) => path.basename(target)).sort();
    assert.deepEqual(tarballs, [`tolvex-${version}.tgz`, `tolvex-cli-${here}-${version}.tgz`].sort());
  });

test('npx -y tolvex@V mcp: initialize, a tool call, a cancellation, status 0, only frames out',
  limit, async () => {
    const server = host('npx', [...npx, 'mcp']);
    server.send(initialize);
    assert.equal((await server.answer(1)).result.serverInfo.version, version);
    server.send(whoami(2));
    const result = (await server.answer(2)).result;
    assert.equal(result.isError, false);
    assert.equal(JSON.parse(result.content[0].text).scope, 'workspace');
    // Cancelled before it starts: never sent, never answered; the ping after it is.
    server.send(whoami(3), cancel(3), ping(4));
    assert.deepEqual((await server.answer(4)).result, {});
    server.close();
    assert.deepEqual(await server.ended, { code: 0, signal: null }, server.stderr());
    assert.deepEqual(server.frames.map((frame) => frame.id), [1, 2, 4]);
    assert.deepEqual(server.others, []);
  });

test('npx passes on status 1 and the report of calls left unanswered at the end of input',
  limit, async () => {
    const server = host('npx', [...npx, 'mcp'], { TOLVEX_API_URL: held.url });
    server.send(initialize);
    await server.answer(1);
    // A call in flight is cancelled: abandoned, and never answered.
    server.send(whoami(2));
    assert.ok(await until(() => held.requests === 1, 60));
    server.send(cancel(2), ping(3));
    await server.answer(3);
    server.send(whoami(4));
    assert.ok(await until(() => held.requests === 2, 60));
    server.close();
    assert.deepEqual(await server.ended, { code: 1, signal: null });
    assert.match(server.stderr(),
      /\ntolvex: input ended; not answered: id 4 whoami \(sent, answer not awaited\)\n$/);
    assert.deepEqual(server.frames.map((frame) => frame.id), [1, 3]);
    assert.deepEqual(server.others, []);
  });

test('a host that sends SIGTERM to npx and closes standard input leaves no process behind',
  limit, async (t) => {
    const server = host('npx', [...npx, 'mcp']);
    server.send(initialize);
    await server.answer(1);
    const running = marked(server.marker);
    assert.ok(running.some(({ exe }) => path.basename(exe) === 'tolvex'), JSON.stringify(running));
    server.child.kill('SIGTERM');
    server.close();
    const from = Date.now();
    // The processes npx started live on until tolvex sees the end of its input.
    assert.ok(await until(() => marked(server.marker).length === 0, 10),
      JSON.stringify(marked(server.marker)));
    t.diagnostic(`no process left ${Date.now() - from} ms after SIGTERM and the end of input`);
    await server.ended;
  });

test('npm install --omit=optional: the launcher says which package is missing, status 1',
  limit, async () => {
    const project = path.join(work, 'omitted');
    fs.mkdirSync(project);
    fs.writeFileSync(path.join(project, 'package.json'), '{"name":"omitted","private":true}');
    const installed = await run('npm', ['install', '--omit=optional', spec], { cwd: project });
    assert.equal(installed.code, 0, installed.stderr);
    assert.ok(!fs.existsSync(path.join(project, 'node_modules/@tolvex')));
    const result = await run(path.join(project, 'node_modules/.bin/tolvex'), ['--version'],
      { cwd: project });
    assert.equal(result.code, 1);
    assert.equal(result.stdout, '');
    assert.match(result.stderr,
      new RegExp(`^tolvex: @tolvex/cli-${here} is not installed [^\\n]*--omit=optional[^\\n]*\\n$`));
  });

test('npm install -g puts a working tolvex on PATH, and SIGTERM to it ends tolvex', limit,
  async () => {
  const prefix = path.join(work, 'prefix');
  const installed = await run('npm', ['install', '-g', spec], { env: { npm_config_prefix: prefix } });
  assert.equal(installed.code, 0, installed.stderr);
  const onPath = { PATH: `${path.join(prefix, 'bin')}${path.delimiter}${process.env.PATH}` };

  const version_ = await run('tolvex', ['--version'], { env: onPath });
  assert.deepEqual([version_.code, version_.stdout], [0, `tolvex ${version}\n`]);
  const who = await run('tolvex', ['whoami'], { env: onPath });
  assert.equal(who.code, 0, who.stderr);
  assert.match(who.stdout, /"scope": "workspace"/);

  const server = host('tolvex', ['mcp'], onPath);
  server.send(initialize);
  await server.answer(1);
  const binary = marked(server.marker).find(({ exe }) => path.basename(exe) === 'tolvex');
  assert.ok(binary, 'tolvex is running under the launcher');
  try {
    server.child.kill('SIGTERM');
    // Its input still open, tolvex ends only by the signal passed on.
    assert.ok(await until(() => !marked(server.marker).some(({ pid }) => pid === binary.pid), 10),
      'tolvex outlived the launcher');
    assert.deepEqual(await server.ended, { code: null, signal: 'SIGTERM' });
  } finally {
    server.close();
  }
});
