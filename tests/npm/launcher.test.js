'use strict';
// The npm launcher without npm: its platform choice for every machine, the packages stage.js lays
// out, and the launcher run from a node_modules folder made here around a fake binary.
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { once } = require('node:events');
const { test, before, after } = require('node:test');

const npm = path.join(__dirname, '../../packaging/npm');
const { choose, unavailable } = require(path.join(npm, 'launcher/lib/platform.js'));

test('each of the five platforms gets its own package and binary', () => {
  const cases = [
    ['linux', 'x64', '@tolvex/cli-linux-x64', 'tolvex'],
    ['linux', 'arm64', '@tolvex/cli-linux-arm64', 'tolvex'],
    ['darwin', 'arm64', '@tolvex/cli-darwin-arm64', 'tolvex'],
    ['darwin', 'x64', '@tolvex/cli-darwin-x64', 'tolvex'],
    ['win32', 'x64', '@tolvex/cli-win32-x64', 'tolvex.exe'],
  ];
  for (const [platform, arch, name, binary] of cases) {
    assert.deepEqual(choose({ platform, arch, musl: false }),
      { target: `${platform}-${arch}`, package: name, binary });
  }
  // musl is a Linux matter: elsewhere the answer does not change.
  assert.equal(choose({ platform: 'darwin', arch: 'arm64', musl: true }).binary, 'tolvex');
});

test('an unsupported machine or a musl Linux gets one line naming the package', () => {
  const cases = [
    [{ platform: 'linux', arch: 'x64', musl: true }, '@tolvex/cli-linux-x64', /musl/],
    [{ platform: 'linux', arch: 'arm64', musl: true }, '@tolvex/cli-linux-arm64', /musl/],
    [{ platform: 'linux', arch: 'ia32', musl: false }, '@tolvex/cli-linux-ia32', /linux on ia32/],
    [{ platform: 'win32', arch: 'arm64', musl: false }, '@tolvex/cli-win32-arm64', /win32 on arm64/],
    [{ platform: 'freebsd', arch: 'x64', musl: false }, '@tolvex/cli-freebsd-x64', /freebsd/],
    [{ platform: 'linux', arch: 'constructor', musl: false }, '@tolvex/cli-linux-constructor', /no/],
  ];
  for (const [machine, name, why] of cases) {
    const choice = choose(machine);
    assert.equal(choice.binary, undefined, JSON.stringify(machine));
    assert.equal(choice.package, name);
    const line = unavailable(choice);
    assert.match(line, why);
    assert.ok(line.startsWith(`${name} cannot serve this machine: `), line);
    assert.doesNotMatch(line, /\n/);
  }
  const missing = unavailable(choose({ platform: 'linux', arch: 'x64', musl: false }));
  assert.match(missing, /^@tolvex\/cli-linux-x64 is not installed .*--omit=optional/);
  assert.doesNotMatch(missing, /\n/);
});

let work;
before(() => { work = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvex-npm-launcher-')); });
after(() => fs.rmSync(work, { recursive: true, force: true }));

test('the staged packages: launcher and platforms agree on one version, no install scripts',
  () => {
    const binaries = path.join(work, 'binaries');
    const { targets } = require(path.join(npm, 'launcher/lib/platform.js'));
    for (const [target, { files }] of Object.entries(targets)) {
      fs.mkdirSync(path.join(binaries, target), { recursive: true });
      for (const file of files) fs.writeFileSync(path.join(binaries, target, file), target);
    }
    const out = path.join(work, 'staged');
    const staged = spawnSync(process.execPath, [path.join(npm, 'stage.js'), out, '1.2.3', binaries],
      { encoding: 'utf8' });
    assert.equal(staged.status, 0, staged.stderr);
    const read = (folder) => JSON.parse(fs.readFileSync(path.join(out, folder, 'package.json')));

    const launcher = read('tolvex');
    assert.equal(launcher.version, '1.2.3');
    assert.deepEqual(launcher.bin, { tolvex: 'bin/tolvex.js' });
    assert.match(launcher.mcpName, /^[a-zA-Z0-9.-]+\/[a-zA-Z0-9._-]+$/);
    assert.deepEqual(launcher.optionalDependencies, {
      '@tolvex/cli-linux-x64': '1.2.3', '@tolvex/cli-linux-arm64': '1.2.3',
      '@tolvex/cli-darwin-arm64': '1.2.3', '@tolvex/cli-darwin-x64': '1.2.3',
      '@tolvex/cli-win32-x64': '1.2.3',
    });
    const platforms = [
      ['linux-x64', ['linux'], ['x64'], ['glibc'], ['tolvex']],
      ['linux-arm64', ['linux'], ['arm64'], ['glibc'], ['tolvex']],
      ['darwin-arm64', ['darwin'], ['arm64'], undefined, ['tolvex']],
      ['darwin-x64', ['darwin'], ['x64'], undefined, ['tolvex']],
      ['win32-x64', ['win32'], ['x64'], undefined, ['libcurl-4.dll', 'tolvex.exe']],
    ];
    for (const [target, osList, cpu, libc, files] of platforms) {
      const manifest = read(`cli-${target}`);
      assert.equal(manifest.name, `@tolvex/cli-${target}`);
      assert.equal(manifest.version, '1.2.3');
      assert.deepEqual([manifest.os, manifest.cpu, manifest.libc], [osList, cpu, libc], target);
      assert.equal(manifest.preferUnplugged, true);
      assert.equal(manifest.bin, undefined);
      assert.deepEqual(fs.readdirSync(path.join(out, `cli-${target}`, 'bin')).sort(), files);
    }
    for (const manifest of [launcher, ...platforms.map(([target]) => read(`cli-${target}`))]) {
      assert.equal(manifest.scripts, undefined, manifest.name);
      assert.equal(manifest.dependencies, undefined, manifest.name);
      assert.ok(manifest.license && manifest.repository?.url, manifest.name);
    }
  });

// What follows runs shell scripts as the binary.
const posix = process.platform !== 'win32';
const here = `${process.platform}-${process.arch}`;

// A node_modules folder with the launcher and, given a script, this machine's platform package
// holding it as the binary. Returns the launcher's path.
function install(name, script) {
  const modules = path.join(work, name, 'node_modules');
  fs.cpSync(path.join(npm, 'launcher'), path.join(modules, 'tolvex'), { recursive: true });
  if (script !== undefined) {
    const platform = path.join(modules, '@tolvex', `cli-${here}`);
    fs.mkdirSync(path.join(platform, 'bin'), { recursive: true });
    fs.writeFileSync(path.join(platform, 'package.json'), '{"name":"@tolvex/cli-x","version":"1.0.0"}');
    fs.writeFileSync(path.join(platform, 'bin', 'tolvex'), `#!/bin/sh\n${script}\n`, { mode: 0o755 });
  }
  return path.join(modules, 'tolvex', 'bin', 'tolvex.js');
}

function launch(launcher, args = []) {
  const child = spawn(process.execPath, [launcher, ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
  const output = { stdout: '', stderr: '' };
  child.stdout.on('data', (chunk) => { output.stdout += chunk; });
  child.stderr.on('data', (chunk) => { output.stderr += chunk; });
  const ended = once(child, 'close').then(([code, signal]) => ({ code, signal, ...output }));
  return { child, output, ended };
}

async function until(condition) {
  for (let i = 0; i < 200 && !condition(); i++) await new Promise((r) => setTimeout(r, 25));
  assert.ok(condition());
}

test('arguments, standard streams and the exit status pass through untouched',
  { skip: !posix }, async () => {
    const launcher = install('status', 'printf "%s|" "$@"; read line; echo "in:$line"; echo err >&2; exit 7');
    const { child, ended } = launch(launcher, ['mcp', 'two words', '']);
    child.stdin.end('frame\n');
    assert.deepEqual(await ended,
      { code: 7, signal: null, stdout: 'mcp|two words||in:frame\n', stderr: 'err\n' });
  });

test('SIGINT, SIGTERM and SIGHUP reach the binary, and its status comes back',
  { skip: !posix }, async () => {
    // The binary reports the signal it got and exits as a shell does for it.
    const script = 'for s in INT TERM HUP; do trap "kill \\$!; echo got $s >&2; exit 99" $s; done\n' +
      'sleep 60 & echo ready; wait $!';
    const launcher = install('forward', script);
    for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
      const { child, output, ended } = launch(launcher);
      await until(() => output.stdout === 'ready\n');
      child.kill(signal);
      const { code, stderr } = await ended;
      assert.deepEqual([code, stderr], [99, `got ${signal.slice(3)}\n`], signal);
    }
  });

test('a binary ended by a signal ends the launcher by the same signal', { skip: !posix },
  async () => {
    for (const signal of ['TERM', 'KILL', 'INT']) {
      const { ended } = launch(install(`raise-${signal}`, `kill -${signal} $$`));
      assert.deepEqual(await ended,
        { code: null, signal: `SIG${signal}`, stdout: '', stderr: '' }, signal);
    }
  });

test('a missing platform package or a binary that cannot start: one line, status 1',
  { skip: !posix }, async () => {
    const missing = await launch(install('missing')).ended;
    assert.equal(missing.code, 1);
    assert.equal(missing.stdout, '');
    assert.match(missing.stderr,
      new RegExp(`^tolvex: @tolvex/cli-${here} is not installed [^\\n]*--omit=optional[^\\n]*\\n$`));

    const launcher = install('not-executable', 'exit 0');
    const binary = path.join(work, 'not-executable/node_modules/@tolvex', `cli-${here}`, 'bin/tolvex');
    fs.chmodSync(binary, 0o644);
    const refused = await launch(launcher).ended;
    assert.equal(refused.code, 1);
    assert.equal(refused.stdout, '');
    assert.match(refused.stderr, new RegExp(`^tolvex: could not start ${binary}: [^\\n]*EACCES[^\\n]*\\n$`));
  });
