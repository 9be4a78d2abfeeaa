'use strict';
// Writes the bundle's manifest.json: its tools are what the server itself lists, asked of the
// binary given, so the manifest and the catalogue cannot drift apart.
//   node packaging/mcpb/manifest.js OUT_FILE VERSION TOLVEX_BINARY
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const [out, version, binary] = process.argv.slice(2);
if (!out || !version || !binary) {
  console.error('usage: manifest.js OUT_FILE VERSION TOLVEX_BINARY');
  process.exit(2);
}
const project = JSON.parse(fs.readFileSync(path.join(__dirname, '..', 'project.json'), 'utf8'));

const request = { jsonrpc: '2.0', id: 1, method: 'tools/list' };
const answer = execFileSync(binary, ['mcp'], {
  input: `${JSON.stringify(request)}\n`,
  env: { ...process.env, TOLVEX_API_TOKEN: 'tv_unused' },
  stdio: ['pipe', 'pipe', 'ignore'],
  maxBuffer: 1 << 20,
});
const { tools } = JSON.parse(answer.toString('utf8').split('\n')[0]).result;

const manifest = {
  manifest_version: '0.3',
  name: project.npmName,
  display_name: 'Tolvex',
  version,
  description: project.description,
  author: { name: 'Tolvex', url: project.homepage },
  homepage: project.homepage,
  repository: { type: 'git', url: project.repository },
  license: project.license,
  server: {
    type: 'node',
    entry_point: 'launch.js',
    mcp_config: {
      command: 'node',
      args: ['${__dirname}/launch.js', 'mcp'],
      env: { TOLVEX_API_TOKEN: '${user_config.api_token}' },
    },
  },
  tools: tools.map(({ name, description }) => ({ name, description })),
  user_config: {
    api_token: {
      type: 'string',
      title: 'Tolvex API token',
      description: 'The token the tools act with (tv_…), from the Tolvex web app or `tolvex login`.',
      required: true,
      sensitive: true,
    },
  },
  compatibility: {
    platforms: ['darwin', 'win32', 'linux'],
    runtimes: { node: '>=18.0.0' },
  },
};
fs.writeFileSync(out, `${JSON.stringify(manifest, null, 2)}\n`);
