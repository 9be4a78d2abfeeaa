#!/usr/bin/env node
'use strict';
// Starts the tolvex binary of this machine's platform package, which npm installed beside this
// one as an optional dependency (only the one whose os, cpu and libc match).
const path = require('node:path');
const { choose, unavailable, runsOnMusl } = require('../lib/platform.js');
const { run, fail } = require('../lib/run.js');

const machine = { platform: process.platform, arch: process.arch, musl: false };
// Musl is looked for only once something failed: it is slow to ask, and npm leaves the glibc
// package out there anyway.
const onMusl = () => choose({ ...machine, musl: runsOnMusl() });

const choice = choose(machine);
if (choice.problem) fail(unavailable(choice));
let folder;
try {
  folder = path.dirname(require.resolve(`${choice.package}/package.json`));
} catch {
  fail(unavailable(onMusl()));
}
const binary = path.join(folder, 'bin', choice.binary);
run(binary, process.argv.slice(2), (error) => {
  const again = onMusl();
  return again.problem ? unavailable(again) : `could not start ${binary}: ${error.message}`;
});
