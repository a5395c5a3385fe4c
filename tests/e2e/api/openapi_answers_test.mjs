// The served /openapi.json against the service's real answers, as a client generated from it
// would meet them: every public operation is called on its success path and on its refusals, and
// each answer must carry a status the operation documents, the documented content type, and a
// JSON body that the documented schema accepts (ajv, with the document's OpenAPI 3.0 schemas).
// Every GET route also answers HEAD with the same status and fields and no body.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';

import { check, finish, startApi, stopApi } from './harness.mjs';

const require = createRequire(new URL('../../peers/package.json', import.meta.url));
const Ajv = require('ajv');
const addFormats = require('ajv-formats');

const [apiBin] = process.argv.slice(2).map((p) => path.resolve(p));
if (!apiBin) {
  console.error('usage: openapi_answers_test.mjs API_BINARY');
  process.exit(2);
}

// OpenAPI 3.0 writes "may be null" as `nullable`; JSON Schema as a type list.
function toJsonSchema(node) {
  if (Array.isArray(node)) return node.map(toJsonSchema);
  if (!node || typeof node !== 'object') return node;
  const out = {};
  for (const [k, v] of Object.entries(node)) {
    if (k === 'nullable' || k === 'example' || k === 'xml' || k === 'externalDocs') continue;
    out[k] = toJsonSchema(v);
  }
  if (node.nullable === true) {
    if (typeof out.type === 'string') out.type = [out.type, 'null'];
    else if (out.$ref) return { anyOf: [{ $ref: out.$ref }, { type: 'null' }] };
    if (Array.isArray(out.enum) && !out.enum.includes(null)) out.enum = [...out.enum, null];
  }
  return out;
}

const work = mkdtempSync(path.join(os.tmpdir(), 'gw-openapi-'));
const xlsx = path.join(work, 'book.xlsx');
// openpyxl (Debian python3-openpyxl) writes the workbook: a writer we did not write.
execFileSync('/usr/bin/python3', ['-c', `
import openpyxl, sys
wb = openpyxl.Workbook(); ws = wb.active; ws.title = 'Лист'
ws.append(['Товар', 'Цена'])
ws.append(['Чай', 150.5])
ws.append(['Кофе', 320])
wb.save(sys.argv[1])`, xlsx]);
const book = readFileSync(xlsx);
const big = Buffer.alloc(2 * 1024 * 1024 + 1, 0x61);  // over the 1 MB demo and the 2 MB limits below

let api;
const ok = (h) => ({ 'Content-Type': 'application/octet-stream', ...h });
const opts = (o) => JSON.stringify(o);
const json = opts({ read: { format: 'xlsx' }, write: { format: 'json' } });
// Each call: operation (method, documented path), request, and the status it must get.
const CALLS = [
  ['get', '/health', {}, 200],
  ['get', '/', {}, 200],
  ['get', '/docs', {}, 200],
  ['get', '/docs-site', {}, 307],
  ['get', '/openapi.json', {}, 200],
  ['get', '/test-page', {}, 200],
  ['get', '/api/v1/stats', {}, 200],
  ['get', '/api/v1/config/default', {}, 200],
  ['post', '/api/v1/convert', { headers: ok({ 'X-File-Name': 'book.xlsx', 'x-job-options': json }), body: book }, 200],
  ['post', '/api/v1/convert', { headers: ok({ 'X-File-Name': 'book.xlsx', 'x-job-options': opts({ job: { mode: 'nope' } }) }), body: book }, 422],
  ['post', '/api/v1/convert', { headers: ok({ 'X-File-Name': 'book.xlsx' }), body: book }, 400],
  ['post', '/api/v1/convert', { headers: ok({ 'X-File-Name': 'book.xlsx', 'x-job-options': json }), body: Buffer.from('plain text, not a workbook') }, 415],
  ['post', '/api/v1/convert', { headers: ok({ 'X-File-Name': 'book.xlsx', 'x-job-options': json }), body: big }, 413],
  // Without a queue an asynchronous job cannot be taken.
  ['post', '/api/v1/convert', { headers: ok({ 'X-File-Name': 'book.xlsx', 'x-job-options': opts({ job: { mode: 'async' }, write: { format: 'json' } }) }), body: book }, 503],
  ['post', '/api/v1/demo/convert', { headers: ok({ 'X-File-Name': 'book.xlsx' }), body: book }, 200],
  ['post', '/api/v1/demo/convert', { headers: ok({ 'X-File-Name': 'book.exe' }), body: book }, 400],
  ['post', '/api/v1/demo/convert', { headers: ok({ 'X-File-Name': 'book.xlsx' }), body: big }, 413],
  ['post', '/api/v1/validate', { headers: { 'x-job-options': opts({ write: { format: 'json' } }) } }, 200],
  ['post', '/api/v1/validate', { headers: { 'x-job-options': opts({ job: { mode: 'nope' } }) } }, 200],
  ['post', '/api/v1/validate', {}, 400],
  ['post', '/api/v1/analyze', { headers: ok({ 'X-File-Name': 'book.xlsx' }), body: book }, 200],
  ['post', '/api/v1/analyze', { headers: ok({ 'X-File-Name': 'book.xlsx' }), body: Buffer.alloc(0) }, 400],
  ['post', '/api/v1/analyze', { headers: ok({ 'X-File-Name': 'book.xlsx' }), body: big }, 413],
  ['post', '/api/v1/demo/analyze', { headers: ok({ 'X-File-Name': 'book.xlsx' }), body: book }, 200],
  ['post', '/api/v1/demo/analyze', { headers: ok({ 'X-File-Name': 'book.xlsx' }), body: Buffer.alloc(0) }, 400],
  ['post', '/api/v1/demo/analyze', { headers: ok({ 'X-File-Name': 'book.xlsx' }), body: big }, 413],
  ['post', '/api/v1/sample', { headers: ok({ 'X-File-Name': 'book.xlsx', 'x-job-options': json }), body: book }, 200],
  ['post', '/api/v1/sample', { headers: ok({ 'X-File-Name': 'book.xlsx' }), body: book }, 400],
  ['post', '/api/v1/sample', { headers: ok({ 'X-File-Name': 'book.xlsx', 'x-job-options': json }), body: big }, 413],
  ['post', '/mcp', { headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 't', version: '1' } } }) }, 200],
  ['post', '/mcp', { headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }) }, 202],
  ['post', '/mcp', { headers: { 'Content-Type': 'application/json' }, body: '{not json' }, 400],
];

try {
  api = await startApi(apiBin, work, { APP_MAX_FILE_SIZE_MB: '2', MCP_ENABLED: 'true', DEMO_MAX_ATTEMPTS_PER_MINUTE: '1000' });
  const base = api.base;
  const doc = await (await fetch(base + '/openapi.json')).json();
  const ajv = new Ajv({ strict: false, allErrors: true });
  addFormats(ajv);
  ajv.addSchema({ $id: 'openapi', components: toJsonSchema(doc.components || {}) });
  const validators = new Map();
  const validatorFor = (schema) => {
    const key = JSON.stringify(schema);
    if (!validators.has(key)) {
      const local = JSON.parse(key.replaceAll('"#/components/', '"openapi#/components/'));
      validators.set(key, ajv.compile(toJsonSchema(local)));
    }
    return validators.get(key);
  };

  const seen = new Set();
  for (const [method, route, req, want] of CALLS) {
    const label = `${method.toUpperCase()} ${route} → ${want}`;
    const op = doc.paths?.[route]?.[method];
    check(op, `${label}: operation documented`);
    if (!op) continue;
    seen.add(`${method} ${route}`);
    check(typeof op.operationId === 'string' && op.operationId !== '', `${label}: operation has an operationId`);
    const res = await fetch(base + route, { method: method.toUpperCase(), headers: req.headers, body: req.body, redirect: 'manual' });
    const text = Buffer.from(await res.arrayBuffer());
    check(res.status === want, `${label}: answered ${res.status} ${text.toString().slice(0, 200)}`);
    const documented = op.responses?.[String(res.status)];
    check(documented, `${label}: status ${res.status} documented (${Object.keys(op.responses || {}).join(', ')})`);
    if (!documented) continue;
    const type = (res.headers.get('content-type') || '').split(';')[0].trim();
    const content = documented.content || {};
    if (Object.keys(content).length === 0) {
      check(text.length === 0 || res.status >= 300, `${label}: documented without a body but has ${type}`);
      continue;
    }
    check(type in content, `${label}: content type ${type} documented (${Object.keys(content).join(', ')})`);
    const schema = content[type]?.schema;
    if (type === 'application/json' && schema) {
      let body;
      try { body = JSON.parse(text.toString()); } catch { body = undefined; }
      check(body !== undefined, `${label}: body is JSON`);
      const validate = validatorFor(schema);
      check(validate(body), `${label}: body matches the schema: ${ajv.errorsText(validate.errors)} in ${text.toString().slice(0, 300)}`);
      // JSON-RPC answers carry their own error object.
      if (res.status >= 400 && route !== '/mcp') check(typeof body?.error === 'string' && body.error !== '', `${label}: refusal names its error in "error"`);
    }
  }
  for (const [route, item] of Object.entries(doc.paths)) {
    for (const method of Object.keys(item)) check(seen.has(`${method} ${route}`), `${method.toUpperCase()} ${route}: called by this test`);
  }

  // HEAD wherever GET is served: same status and fields, no body.
  for (const route of ['/health', '/ready', '/', '/docs', '/docs-site', '/docs-site/', '/openapi.json', '/test-page',
                       '/api/v1/stats', '/api/v1/config/default', '/legal/license', '/static/common/css/style.css']) {
    const g = await fetch(base + route, { redirect: 'manual' });
    const gbody = Buffer.from(await g.arrayBuffer());
    const h = await fetch(base + route, { method: 'HEAD', redirect: 'manual' });
    const hbody = Buffer.from(await h.arrayBuffer());
    check(h.status === g.status, `HEAD ${route}: ${h.status}, GET ${g.status}`);
    check(hbody.length === 0, `HEAD ${route}: no body`);
    check(h.headers.get('content-type') === g.headers.get('content-type'), `HEAD ${route}: same content type`);
    if (!/^(\/|\/test-page|\/docs|\/health|\/api\/v1\/stats|\/openapi.json)$/.test(route)) {
      // Pages with a per-request token or clock differ in length; the others must not.
      check(h.headers.get('content-length') === String(gbody.length), `HEAD ${route}: length of the GET body (${h.headers.get('content-length')} vs ${gbody.length})`);
    }
  }
} catch (e) {
  check(false, 'run: ' + (e.stack || e));
} finally {
  await stopApi(api);
  rmSync(work, { recursive: true, force: true });
}
process.exit(finish(api ? api.output : ''));
