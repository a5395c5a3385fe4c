// The agent workflow of the MCP server's own instructions, driven by the official MCP TypeScript
// SDK (a client we did not write) over streamable HTTP against a fresh gridwell-api: the reference,
// a chunked upload whose parts come out of order, analysis, validation of the recommendation, a
// sample run and a synchronous conversion of the uploaded file; with the queue worker's program
// given, also an async conversion (on a private Redis) followed through job_status and download_url
// to its archive.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';

import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';

import { check, finish, freePort, startApi, stopApi } from './harness.mjs';

const require = createRequire(new URL('../../peers/package.json', import.meta.url));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = require('@modelcontextprotocol/sdk/client/streamableHttp.js');

const [apiBin, workerBin] = process.argv.slice(2).map((p) => path.resolve(p));
const startServices = fileURLToPath(new URL('../../../scripts/start-services.sh', import.meta.url));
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
let worker;
let redisDir;

// A tool's JSON answer (its first text item), or the error text when the tool failed.
function payload(res, what) {
  const text = res.content?.find((c) => c.type === 'text')?.text ?? '';
  check(!res.isError, `${what}: no tool error (${text.slice(0, 300)})`);
  try { return JSON.parse(text); } catch { return text; }
}

// A private Redis and one queue worker on it; the gateway's environment for them.
async function startQueue() {
  redisDir = path.join(work, 'redis');
  mkdirSync(redisDir);
  const redisPort = await freePort();
  execFileSync('bash', [startServices, 'start', 'redis', '--dir', redisDir, '--port', String(redisPort)]);
  const temp = path.join(work, 'temp');
  mkdirSync(temp);
  writeFileSync(path.join(work, 'service.toml'),
    `[transport]\ntype = "redis"\n[transport.redis]\nhost = "127.0.0.1"\nport = ${redisPort}\n` +
    `[health]\nhost = "127.0.0.1"\nport = ${await freePort()}\n[performance]\nheartbeat_interval_secs = 1\n` +
    `[queues]\nblpop_timeout = 1\n[storage]\nallowed_dirs = ["${temp}"]\n`);
  worker = { output: '' };
  worker.proc = spawn(workerBin, ['--config', 'service.toml'], {
    cwd: work, stdio: ['ignore', 'pipe', 'pipe'],
    env: { PATH: process.env.PATH, ASAN_OPTIONS: process.env.ASAN_OPTIONS || 'detect_leaks=0' },
  });
  worker.proc.stdout.on('data', (d) => { worker.output += d; });
  worker.proc.stderr.on('data', (d) => { worker.output += d; });
  return { REDIS_URL: `redis://127.0.0.1:${redisPort}/0`, APP_TEMP_DIR: temp, APP_WORKER_WATCH_INTERVAL_SEC: '1' };
}

// The async path the server's instructions point large files to: POST /api/v1/convert with
// mode "async", then the job_status and download_url tools, then the archive itself.
async function asyncConvert(config) {
  const form = new FormData();
  form.append('x-job-options', JSON.stringify({ ...config, job: { ...(config.job || {}), mode: 'async' }, write: { format: 'json' } }));
  form.append('file', new Blob([readFileSync(xlsx)]), 'book.xlsx');
  let queued;
  for (let i = 0; i < 100; i++) {  // until the gateway has seen the worker's heartbeat
    const res = await fetch(api.base + '/api/v1/convert', { method: 'POST', body: form });
    queued = { status: res.status, body: await res.json().catch(() => ({})) };
    if (queued.status !== 503) break;
    await new Promise((r) => setTimeout(r, 200));
  }
  check(queued.status === 202 && typeof queued.body.job_id === 'string', 'async convert queued: ' + JSON.stringify(queued));
  const jobId = queued.body.job_id;
  let st;
  for (let i = 0; i < 300; i++) {
    st = payload(await client.callTool({ name: 'job_status', arguments: { job_id: jobId } }), 'job_status');
    if (st.status === 'completed' || st.status === 'failed') break;
    await new Promise((r) => setTimeout(r, 200));
  }
  check(st.status === 'completed', 'the async job completes: ' + JSON.stringify(st));
  const dl = payload(await client.callTool({ name: 'download_url', arguments: { job_id: jobId } }), 'download_url');
  const url = typeof dl === 'object' ? dl.download_url : String(dl);
  check(typeof url === 'string' && url.includes(jobId), 'download_url names the job: ' + JSON.stringify(dl));
  const zipRes = await fetch(new URL(url, api.base));
  const zip = Buffer.from(await zipRes.arrayBuffer());
  check(zipRes.status === 200 && zip.subarray(0, 2).toString() === 'PK', `the download is a ZIP archive (${zipRes.status})`);
  const zipPath = path.join(work, 'result.zip');
  writeFileSync(zipPath, zip);
  // Read by Python's zipfile, not by us: the sheet's rows came through the worker.
  const rows = JSON.parse(execFileSync('/usr/bin/python3', ['-c', `
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
name = [n for n in z.namelist() if n.startswith('data/') and n.endswith('.json')][0]
d = json.loads(z.read(name))
print(json.dumps(d if isinstance(d, list) else d.get('rows', d)))`, zipPath]).toString());
  check(Array.isArray(rows) && rows.length === 200, 'the archive holds the 200 rows: ' + JSON.stringify(rows).slice(0, 200));
}

let client;
try {
  const queueEnv = workerBin ? await startQueue() : {};
  if (!workerBin) console.log('note: no queue worker program given, the async conversion is not followed');
  api = await startApi(apiBin, work, { MCP_ENABLED: 'true', ...queueEnv });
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
  if (workerBin) await asyncConvert(config);
} catch (e) {
  check(false, 'run: ' + (e.stack || e));
} finally {
  if (client) await client.close().catch(() => {});
  await stopApi(api);
  if (worker) {
    worker.proc.kill('SIGTERM');
    await new Promise((r) => (worker.proc.exitCode !== null ? r() : worker.proc.on('exit', r)));
  }
  if (redisDir) execFileSync('bash', [startServices, 'stop', 'redis', '--dir', redisDir]);
  rmSync(work, { recursive: true, force: true });
}
process.exit(finish((api ? api.output : '') + (worker ? '\n--- worker ---\n' + worker.output : '')));
