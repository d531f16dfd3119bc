// Drives zellori-mcp with the official MCP TypeScript SDK client over stdio: initialize, list the
// one tool, call it with keys, and see the tool list change announced. Exits non-zero on failure.
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { ToolListChangedNotificationSchema } from "@modelcontextprotocol/sdk/types.js";

const server = process.argv[2];
assert.ok(server, "usage: node sdk_client_check.mjs PATH-TO-zellori-mcp");

const transport = new StdioClientTransport({ command: server, args: [], stderr: "inherit" });
const client = new Client({ name: "sdk-check", version: "1.0.0" });
let listChanged = 0;
client.setNotificationHandler(ToolListChangedNotificationSchema, () => { listChanged += 1; });

try {
  await client.connect(transport);
  assert.deepEqual(client.getServerVersion(), { name: "ZelloriClient", version: "1.0.0" });
  assert.deepEqual(client.getServerCapabilities().tools, { listChanged: true });

  const { tools } = await client.listTools();
  assert.equal(tools.length, 1);
  assert.equal(tools[0].name, "zellori");
  assert.deepEqual(tools[0].inputSchema.required, ["keys"]);

  const opened = await client.callTool({ name: "zellori", arguments: { keys: ":o zellori://home/" } });
  assert.notEqual(opened.isError, true);
  assert.match(opened.content[0].text, /^````diff\n--- \/dev\/null\n\+\+\+ zellori:\/\/home\/\n/);
  assert.match(opened.content[0].text, /\+:search <q>  Search registered services/);

  const failed = await client.callTool({ name: "zellori", arguments: { keys: "no colon" } });
  assert.equal(failed.isError, true);
  assert.match(failed.content[0].text, /^Commands start with ':'\./);

  await client.ping();
  assert.ok(listChanged >= 1, "the page change was announced");
  console.log("MCP SDK client: initialize, tools/list, tools/call and list_changed all passed");
} finally {
  await client.close();
}
