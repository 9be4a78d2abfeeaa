// `tolvex mcp` driven by the official MCP client package 2.x, pinned to protocol revision
// 2026-07-28 and in its automatic mode (which probes with server/discover first), against the
// stand-in service behind a recorder.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { Client, ProtocolError } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';

import {
  binary, token, toolNames, useService, callEveryTool,
  checkJournal, neverAnswered,
} from './support.mjs';

const service = useService();
const { journal } = service;

async function connect(mode) {
  const transport = new StdioClientTransport({
    command: binary,
    args: ['mcp'],
    env: { HOME: service.home, TOLVEX_API_URL: service.recorder.url, TOLVEX_API_TOKEN: token },
    stderr: 'pipe',
  });
  const client = new Client({ name: 'tolvex-interop', version: '2.0.0' },
    { versionNegotiation: { mode } });
  await client.connect(transport);
  return client;
}


const modes = [
  ['pinned to 2026-07-28', { pin: '2026-07-28' }, 'interop-pinned'],
  ['automatic', 'auto', 'interop-auto'],
];
for (const [label, mode, key] of modes) {
  test(`client 2.x ${label}: discover, list, every tool, an unknown tool`, { timeout: 60_000 },
    async () => {
      journal.length = 0;
      const client = await connect(mode);
      let ids;
      try {
        assert.equal(client.getProtocolEra(), 'modern');
        assert.equal(client.getNegotiatedProtocolVersion(), '2026-07-28');
        assert.deepEqual(client.getServerVersion(), { name: 'tolvex', version: '0.2.0' });
        assert.deepEqual(client.getServerCapabilities(), { tools: {} });

        const discovered = await client.discover();
        assert.deepEqual(discovered.supportedVersions, ['2026-07-28']);
        assert.deepEqual(discovered.capabilities, { tools: {} });
        assert.equal(discovered.ttlMs, 3_600_000);
        assert.equal(discovered.cacheScope, 'public');

        // listTools checks resultType and the caching hints against the client's own schema.
        const { tools } = await client.listTools();
        assert.deepEqual(tools.map((tool) => tool.name), toolNames);
        for (const tool of tools) {
          assert.equal(tool.inputSchema.type, 'object');
          assert.equal(tool.inputSchema.additionalProperties, false);
        }

        const call = (name, args) => client.callTool({ name, arguments: args });
        ids = await callEveryTool(call, key);

        // In this revision an unknown tool is a protocol error, and nothing is sent.
        await assert.rejects(call('nope', {}), (error) => {
          assert.ok(error instanceof ProtocolError, String(error));
          assert.equal(error.code, -32602);
          assert.match(error.message, /unknown tool: nope/);
          return true;
        });
      } finally {
        await client.close();
      }
      checkJournal(journal, ids);
    });
}

test('client 2.x: a call the service never answers is cancelled, and the server moves on',
  { timeout: 60_000 }, async () => {
    const client = await connect({ pin: '2026-07-28' });
    const errors = [];
    client.onerror = (error) => errors.push(error);
    try {
      // The client's own time-out sends notifications/cancelled for the call.
      await assert.rejects(
        client.callTool({ name: 'get_task', arguments: { task_id: 'never-answered' } },
          { timeout: 500 }),
        /timed out|timeout/i);
      assert.ok(journal.some((request) => request.target === neverAnswered));
      // Answered while the service is still silent about the first call.
      const { tools } = await client.listTools();
      assert.equal(tools.length, toolNames.length);
      const whoami = await client.callTool({ name: 'whoami', arguments: {} });
      assert.equal(whoami.isError, false);
      // A late answer to the cancelled call would show up here as an unknown message id.
      await new Promise((resolve) => setTimeout(resolve, 300));
      assert.deepEqual(errors, []);
    } finally {
      await client.close();
    }
  });
