'use strict';
// Runs the binary as nearly in this process's place as Node allows: the same standard streams,
// the signals that end a program passed on, and its end made this process's end. Standard output
// belongs to the binary alone (an MCP host reads only frames there), so this writes only to
// standard error. The bundle's launcher shares it.

const { spawn } = require('node:child_process');
const { writeSync } = require('node:fs');
const { constants } = require('node:os');

const forwarded = ['SIGINT', 'SIGTERM', 'SIGHUP'];

// Written at once: process.stderr may write later (a pipe on macOS), after the exit.
function fail(line) {
  writeSync(2, `tolvex: ${line}\n`);
  process.exit(1);
}

// `cannotStart(error)` gives the line for a binary that does not start.
function run(binary, args, cannotStart) {
  // Listening before the binary starts: a signal that comes while it starts is then handled
  // once it runs, not by the default action that would leave it running without us.
  let child;
  const forward = (signal) => child.kill(signal);
  for (const signal of forwarded) process.on(signal, forward);
  child = spawn(binary, args, { stdio: 'inherit', windowsHide: true });
  child.on('error', (error) => fail(cannotStart(error)));
  child.on('exit', (code, signal) => {
    if (signal === null) process.exit(code);
    // Ending by the same signal tells a shell or a host what ended the binary. Without a
    // listener Node leaves the signal to its default action; the status is for those it ignores.
    for (const each of forwarded) process.off(each, forward);
    process.kill(process.pid, signal);
    process.exit(128 + (constants.signals[signal] ?? 0));
  });
}

module.exports = { run, fail };
