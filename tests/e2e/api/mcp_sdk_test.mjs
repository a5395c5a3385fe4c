// The agent workflow of the MCP server's own instructions, driven by the official MCP TypeScript
// SDK (a client we did not write) over streamable HTTP against a fresh gridwell-api: the reference,
// a chunked upload whose parts come out of order, analysis, validation of the recommendation, a
// sample run and a synchronous conversion of the uploaded file.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';

import { check, finish, startApi, stopApi } from './harness.mjs';

const require = createRequire(new URL('../../peers/package.json', import.meta.url));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = require('@modelcontextprotocol/sdk/client/streamableHttp.js');

const [apiBin] = process.argv.slice(2).map((p) => path.resolve(p));
const work = mkdtempSync(path.join(os.tmpdir(), 'gw-mcp-'));
const xlsx = path.join(work, 'book.xlsx');
execFileSync('/usr/bin/python3', ['-c', `
import openpyxl, sys
wb = openpyxl.Workbook(); ws = wb.active; ws.title = 'Поставка'
ws.append(['Артикул', 'Товар', 'Цена', 'Количество'])
for i in range(200): ws.append(['A%04d' % i, 'Товар %d' % i, 10 + i * 0.5, i % 7])
wb.save(sys.argv[1])`, xlsx]);
const b64 = readFileSync(xlsx).toString('base64');

let api;

// A tool's JSON answer (its first text item), or the error text when the tool failed.
function payload(res, what) {
  const text = res.content?.find((c) => c.type === 'text')?.text ?? '';
  check(!res.isError, `${what}: no tool error (${text.slice(0, 300)})`);
  try { return JSON.parse(text); } catch { return text; }
}

let client;
try {
  api = await startApi(apiBin, work, { MCP_ENABLED: 'true' });
  client = new Client({ name: 'gridwell-test-agent', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(api.base + '/mcp')));
  check((client.getInstructions() || '').includes('file_upload'), 'instructions describe the upload');
  const names = (await client.listTools()).tools.map((t) => t.name).sort();
  check(['analyze_file', 'convert', 'default_config', 'file_upload', 'sample_run', 'validate_config'].every((n) => names.includes(n)),
        'tools listed: ' + names.join(','));
  const ref = payload(await client.callTool({ name: 'default_config', arguments: {} }), 'default_config');
  check(typeof ref === 'object', 'default_config answers a reference');

  // Chunks of at most 12K characters, each whole Base64 quanta; after the first (which creates the
  // upload), in any order: the third before the second, which is sent last and so carries `final`.
  const size = Math.ceil(b64.length / 12) * 4;
  const chunks = [b64.slice(0, size), b64.slice(size, 2 * size), b64.slice(2 * size)];
  check(chunks.every((c) => c.length > 0 && c.length <= 12000), 'three chunks of at most 12K characters');
  const first = payload(await client.callTool({ name: 'file_upload', arguments: { file_name: 'book.xlsx', part: 1, data: chunks[0] } }), 'file_upload part 1');
  const fileId = first.file_id;
  check(typeof fileId === 'string' && fileId !== '' && first.status === 'partial', 'first chunk: a partial upload ' + JSON.stringify(first));
  const third = payload(await client.callTool({ name: 'file_upload', arguments: { file_id: fileId, part: 3, data: chunks[2] } }), 'file_upload part 3');
  check(third.status === 'partial', 'the third part before the second: still partial ' + JSON.stringify(third));
  const last = payload(await client.callTool({ name: 'file_upload', arguments: { file_id: fileId, part: 2, final: true, data: chunks[1] } }), 'file_upload part 2 (final)');
  check(last.status === 'complete' && last.size_bytes === readFileSync(xlsx).length, 'upload complete with the file\'s size: ' + JSON.stringify(last));

  const analysis = payload(await client.callTool({ name: 'analyze_file', arguments: { file_id: fileId } }), 'analyze_file');
  const config = analysis.recommended_config;
  check(config && config.read && config.read.format === 'xlsx', 'analysis recommends a configuration');
  check(analysis.selected_sheet?.column_names?.join('|') === 'Артикул|Товар|Цена|Количество', 'analysis finds the columns');
  const valid = payload(await client.callTool({ name: 'validate_config', arguments: { config } }), 'validate_config');
  check(JSON.stringify(valid).includes('true'), 'the recommendation validates: ' + JSON.stringify(valid).slice(0, 200));
  const sample = payload(await client.callTool({ name: 'sample_run', arguments: { file_id: fileId, config } }), 'sample_run');
  check(Array.isArray(sample.preview) && sample.preview.length > 0, 'sample run previews rows');
  const conv = payload(await client.callTool({ name: 'convert', arguments: { file_id: fileId, config: { ...config, write: { format: 'json' } } } }), 'convert');
  check(JSON.stringify(conv).length > 0 && !/error/i.test(String(conv.status || '')), 'convert answers: ' + JSON.stringify(conv).slice(0, 300));
} catch (e) {
  check(false, 'run: ' + (e.stack || e));
} finally {
  if (client) await client.close().catch(() => {});
  await stopApi(api);
  rmSync(work, { recursive: true, force: true });
}
process.exit(finish(api ? api.output : ''));
