'use strict';
// Which build of tolvex fits a machine, and what to tell its user when none does. Pure, so that
// every platform can be tested from any one; the bundle's launcher shares it.

const scope = '@tolvex/cli-';
const releases = 'https://github.com/tolvex/tolvex/releases';

// The builds, by Node's platform and arch. The Linux ones link glibc.
const targets = {
  'linux-x64': { os: 'linux', cpu: 'x64', libc: 'glibc', files: ['tolvex'] },
  'linux-arm64': { os: 'linux', cpu: 'arm64', libc: 'glibc', files: ['tolvex'] },
  'darwin-arm64': { os: 'darwin', cpu: 'arm64', files: ['tolvex'] },
  'darwin-x64': { os: 'darwin', cpu: 'x64', files: ['tolvex'] },
  // The DLL must sit beside the program, where Windows looks first.
  'win32-x64': { os: 'win32', cpu: 'x64', files: ['tolvex.exe', 'libcurl-4.dll'] },
};

// { target, package, binary } for a machine, or { package, problem } where no build fits it.
function choose({ platform, arch, musl }) {
  const target = `${platform}-${arch}`;
  const name = scope + target;
  if (!Object.hasOwn(targets, target)) {
    return { package: name, problem: `there is no tolvex build for ${platform} on ${arch}` };
  }
  if (targets[target].libc === 'glibc' && musl) {
    return { package: name, problem: 'its build needs glibc, and this system\'s C library is musl' };
  }
  return { target, package: name, binary: targets[target].files[0] };
}

// The one line for a machine where the build cannot be found or started.
function unavailable(choice) {
  if (choice.problem) {
    return `${choice.package} cannot serve this machine: ${choice.problem}; ` +
      `build tolvex from source (${releases})`;
  }
  return `${choice.package} is not installed (installed with --omit=optional?); reinstall tolvex ` +
    `with its optional dependencies, or download the ${choice.target} build from ${releases}`;
}

// Whether this machine's C library is musl, where it may matter: Node reports the glibc it runs
// on, and none on musl. Costs tens of milliseconds, so it is asked only when something failed.
function runsOnMusl() {
  if (process.platform !== 'linux') return false;
  try {
    return !process.report.getReport().header.glibcVersionRuntime;
  } catch {
    return false;
  }
}

module.exports = { targets, choose, unavailable, runsOnMusl };
