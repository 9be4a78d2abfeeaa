'use strict';
// The bundle's entry: desktop hosts start it with the Node they ship. It picks the binary of this
// machine from the bundle's bin/ folder, gives it back the execute bit that a host's unpacking
// may have dropped, and then runs it as the npm launcher does (the same two modules).
const fs = require('node:fs');
const path = require('node:path');
const { choose, unavailable, runsOnMusl } = require('./lib/platform.js');
const { run, fail } = require('./lib/run.js');

const choice = choose({ platform: process.platform, arch: process.arch, musl: runsOnMusl() });
if (choice.problem) fail(unavailable(choice));
const binary = path.join(__dirname, 'bin', choice.target, choice.binary);
if (process.platform !== 'win32') {
  try {
    fs.accessSync(binary, fs.constants.X_OK);
  } catch {
    try {
      fs.chmodSync(binary, 0o755);
    } catch (error) {
      fail(`could not make ${binary} executable: ${error.message}`);
    }
  }
}
run(binary, process.argv.slice(2), (error) => `could not start ${binary}: ${error.message}`);
