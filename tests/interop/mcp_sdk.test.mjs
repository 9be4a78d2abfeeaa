// `tolvex mcp` driven by the official MCP TypeScript SDK 1.x (initialize-based revisions), against
// the stand-in service. TOLVEX_BINARY and TOLVEX_STANDIN name the built programs. A small recorder
// sits between tolvex and the stand-in so that the test can see each request exactly as it went
// over the wire.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import {
  binary, token, toolNames, useService, textOf, callEveryTool,
  checkJournal,
} from './support.mjs';

const service = useService();
const { journal } = service;

async function connect() {
  const transport = new StdioClientTransport({
    command: binary,
    args: ['mcp'],
    env: { HOME: service.home, TOLVEX_API_URL: service.recorder.url, TOLVEX_API_TOKEN: token },
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (chunk) => { stderr += chunk; });
  const client = new Client({ name: 'tolvex-interop', version: '1.0.0' });
  await client.connect(transport);
  return { client, stderr: () => stderr };
}


test('initialize, ping and the tool list pass the SDK', { timeout: 60_000 }, async () => {
  const { client, stderr } = await connect();
  try {
    assert.deepEqual(client.getServerVersion(), { name: 'tolvex', version: '0.2.0' });
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
    assert.deepEqual(await client.ping(), {});

    // listTools validates the result against the SDK's own schema.
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((tool) => tool.name), toolNames);
    for (const tool of tools) {
      assert.equal(tool.inputSchema.type, 'object');
      assert.equal(tool.inputSchema.additionalProperties, false);
    }
    assert.deepEqual((await client.listTools()).tools, tools);
  } finally {
    await client.close();
  }
  assert.equal(stderr(), `tolvex mcp: serving Tolvex tools over stdio (api: ${service.recorder.url})\n`);
});

test('every tool reaches the service with its one request', { timeout: 60_000 }, async () => {
  journal.length = 0;
  const { client } = await connect();
  const call = (name, args) => client.callTool({ name, arguments: args });
  let ids;
  try {
    ids = await callEveryTool(call);
    // In these revisions an unknown tool is a tool error, and nothing is sent.
    const unknown = await call('nope', {});
    assert.equal(unknown.isError, true);
    assert.equal(textOf(unknown), 'error: unknown tool: nope');
  } finally {
    await client.close();
  }
  checkJournal(journal, ids);
});
