'use strict';
// Lays out the six npm packages of one version, ready for `npm pack`:
//   node packaging/npm/stage.js OUT VERSION BINARIES
// OUT/tolvex is the launcher; OUT/cli-<target> each platform package, made from the template in
// platform/ and the binaries in BINARIES/<target>/. The platforms come from the launcher's own
// table, so the packages and the launcher's choice cannot drift apart.
const fs = require('node:fs');
const path = require('node:path');
const { targets } = require('./launcher/lib/platform.js');

const [out, version, binaries] = process.argv.slice(2);
if (!out || !/^\d+\.\d+\.\d+(-[0-9A-Za-z.-]+)?$/.test(version ?? '') || !binaries) {
  console.error('usage: stage.js OUT VERSION BINARIES (VERSION as 1.2.3)');
  process.exit(2);
}
const here = __dirname;
const readJson = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));
const writeJson = (file, value) => fs.writeFileSync(file, `${JSON.stringify(value, null, 2)}\n`);

fs.rmSync(out, { recursive: true, force: true });

const launcher = path.join(out, 'tolvex');
fs.cpSync(path.join(here, 'launcher'), launcher, { recursive: true });
const manifest = readJson(path.join(launcher, 'package.json'));
const packages = Object.keys(targets).map((target) => `@tolvex/cli-${target}`);
const listed = Object.keys(manifest.optionalDependencies);
if (listed.join() !== packages.join()) {
  console.error(`stage: the launcher lists ${listed.join(', ')}; its table has ${packages.join(', ')}`);
  process.exit(1);
}
manifest.version = version;
manifest.optionalDependencies = Object.fromEntries(packages.map((name) => [name, version]));
writeJson(path.join(launcher, 'package.json'), manifest);

const template = readJson(path.join(here, 'platform', 'package.json'));
const readme = fs.readFileSync(path.join(here, 'platform', 'README.md'), 'utf8');
for (const [target, { os, cpu, libc, files }] of Object.entries(targets)) {
  const folder = path.join(out, `cli-${target}`);
  fs.mkdirSync(path.join(folder, 'bin'), { recursive: true });
  const fields = { os: [os], cpu: [cpu], ...(libc ? { libc: [libc] } : {}) };
  const name = template.name.replace('TARGET', target);
  const description = template.description.replace('TARGET', target);
  writeJson(path.join(folder, 'package.json'), { ...template, name, version, description, ...fields });
  fs.writeFileSync(path.join(folder, 'README.md'), readme.replaceAll('TARGET', target));
  for (const file of files) {
    const from = path.join(binaries, target, file);
    if (!fs.existsSync(from)) {
      console.error(`stage: ${from} is missing`);
      process.exit(1);
    }
    const to = path.join(folder, 'bin', file);
    fs.copyFileSync(from, to);
    fs.chmodSync(to, 0o755);
  }
}
