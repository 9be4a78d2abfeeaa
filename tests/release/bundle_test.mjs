// The MCP bundle as a desktop host meets it: `mcpb validate`, a pack/unpack round trip, and the
// launch configuration the host derives from the manifest (the reference tooling's own
// getMcpConfigForManifest), started as a host starts it, serving initialize, tools/list (equal to
// the manifest's tools and to what tolvex itself lists) and a tool call against the stand-in;
// the same once every file is unpacked at mode 0600 (as one host on macOS unpacks); and no
// configuration at all when the required token is left empty.
//
//   node tests/release/bundle_test.mjs BUNDLE STANDIN
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import { test, after } from 'node:test';
import { pathToFileURL } from 'node:url';

const [bundle, standin] = process.argv.slice(2);
const cache = process.env.XDG_CACHE_HOME || path.join(os.homedir(), '.cache');
const tooling = path.join(cache, 'tolvex/mcpb/node_modules/@anthropic-ai/mcpb');
const mcpbCli = path.join(tooling, '..', '..', '.bin', 'mcpb');
const { getMcpConfigForManifest } = await import(pathToFileURL(path.join(tooling, 'dist/index.js')));

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvex-bundle-'));
after(() => fs.rmSync(work, { recursive: true, force: true }));
const mcpb = (...args) => execFileSync(mcpbCli, args, { stdio: ['ignore', 'pipe', 'pipe'] });

// The stand-in, stopped by closing its input when the test ends.
const service = spawn(standin, ['--port', '0', '--until-eof'], { stdio: ['pipe', 'pipe', 'inherit'] });
after(() => service.stdin.end());
const base = await new Promise((resolve, reject) => {
  let seen = '';
  service.stdout.on('data', (chunk) => {
    seen += chunk;
    const match = /listening on (\S+)/.exec(seen);
    if (match) resolve(match[1]);
  });
  service.on('exit', () => reject(new Error(`the stand-in ended: ${seen}`)));
});

function unpack(name) {
  const dir = path.join(work, name);
  mcpb('unpack', bundle, dir);
  return dir;
}

function files(dir) {
  return fs.readdirSync(dir, { recursive: true }).sort()
    .filter((f) => fs.statSync(path.join(dir, f)).isFile())
    .map((f) => [f, fs.readFileSync(path.join(dir, f)).toString('base64')]);
}

// Starts a host's configuration and holds the conversation: each request's answer, by id.
async function converse(config, requests) {
  const child = spawn(config.command, config.args, {
    env: { ...process.env, TOLVEX_API_URL: base, HOME: work, ...config.env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  child.stdout.on('data', (c) => { out += c; });
  child.stderr.on('data', (c) => { err += c; });
  for (const r of requests) child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', ...r })}\n`);
  child.stdin.end();
  const status = await new Promise((resolve) => child.on('exit', resolve));
  assert.equal(status, 0, `the server ended with ${status}: ${err}`);
  const frames = out.split('\n').filter(Boolean).map((line) => JSON.parse(line));
  return Object.fromEntries(frames.map((f) => [f.id, f]));
}

const token = 'tv_test_workspace';
const hostConfig = (dir, userConfig) => getMcpConfigForManifest({
  manifest: JSON.parse(fs.readFileSync(path.join(dir, 'manifest.json'), 'utf8')),
  extensionPath: dir,
  systemDirs: { HOME: work },
  userConfig,
  pathSeparator: path.sep,
});

async function servesAsAHostStartsIt(dir) {
  const manifest = JSON.parse(fs.readFileSync(path.join(dir, 'manifest.json'), 'utf8'));
  const config = await hostConfig(dir, { api_token: token });
  assert.ok(config, 'the host got no configuration');
  assert.equal(config.env.TOLVEX_API_TOKEN, token);
  const answers = await converse(config, [
    { id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'host', version: '1' } } },
    { id: 2, method: 'tools/list' },
    { id: 3, method: 'tools/call', params: { name: 'whoami', arguments: {} } },
  ]);
  assert.equal(answers[1].result.serverInfo.name, 'tolvex');
  const listed = answers[2].result.tools;
  assert.deepEqual(manifest.tools, listed.map(({ name, description }) => ({ name, description })));
  assert.equal(listed.length, 9);
  assert.equal(answers[3].result.isError, false, JSON.stringify(answers[3]));
  return listed;
}

test('mcpb validate passes, and pack and unpack round-trip', () => {
  const first = unpack('first');
  mcpb('validate', path.join(first, 'manifest.json'));
  const repacked = path.join(work, 'again.mcpb');
  mcpb('pack', first, repacked);
  const second = path.join(work, 'second');
  mcpb('unpack', repacked, second);
  assert.deepEqual(files(second), files(first));
});

test('the host configuration serves initialize, the catalogue and a tool call', async () => {
  const dir = unpack('served');
  const listed = await servesAsAHostStartsIt(dir);
  // The catalogue as tolvex itself serves it, asked of the binary directly.
  const direct = execFileSync(path.join(dir, 'bin', `${process.platform}-${process.arch}`, 'tolvex'),
    ['mcp'], { input: '{"jsonrpc":"2.0","id":1,"method":"tools/list"}\n', env: { ...process.env, TOLVEX_API_TOKEN: token }, stdio: ['pipe', 'pipe', 'ignore'] });
  assert.deepEqual(JSON.parse(direct.toString()).result.tools, listed);
});

test('unpacked with every file at mode 0600, the binary is made runnable again', async () => {
  const dir = unpack('private');
  for (const f of fs.readdirSync(dir, { recursive: true })) {
    const file = path.join(dir, f);
    if (fs.statSync(file).isFile()) fs.chmodSync(file, 0o600);
  }
  await servesAsAHostStartsIt(dir);
});

test('with the token left empty the host gets no configuration', async () => {
  const dir = unpack('empty');
  assert.equal(await hostConfig(dir, { api_token: '' }), undefined);
  assert.equal(await hostConfig(dir, {}), undefined);
});
