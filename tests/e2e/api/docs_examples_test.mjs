// Every example of the documentation site (web/docs-src) run against a fresh gridwell-api, as a
// reader would run it: shell blocks with bash (the service's address put in), configuration blocks
// posted to /api/v1/convert with a real workbook, config.yaml and core.toml blocks given to a second
// gateway, and the 1C integration-bus block's request made as it describes. A block answers 200 unless an
// `<!-- expect: NNN -->` comment after it says otherwise. Blocks that install or build (scripts/)
// are the README's business.
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync, mkdirSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { check, checksSoFar, finish, startApi, stopApi } from './harness.mjs';

const [apiBin, docsDir] = process.argv.slice(2).map((p) => path.resolve(p));
if (!apiBin || !docsDir) {
  console.error('usage: docs_examples_test.mjs API_BINARY DOCS_SRC_DIR');
  process.exit(2);
}
// Fenced blocks of every page: language, text, and the expected status noted after it.
function blocks() {
  const out = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir).sort()) {
      const full = path.join(dir, name);
      if (statSync(full).isDirectory()) walk(full);
      else if (name.endsWith('.md')) {
        const text = readFileSync(full, 'utf8');
        const re = /^([ \t]*)```(\w*)[^\n]*\n([\s\S]*?)^\1```[ \t]*$/gm;
        let m;
        while ((m = re.exec(text)) !== null) {
          const indent = m[1];
          const body = m[3].split('\n').map((l) => (l.startsWith(indent) ? l.slice(indent.length) : l)).join('\n');
          const after = text.slice(re.lastIndex, re.lastIndex + 800).split(/\n```|\n#/)[0];
          const expect = /<!--\s*expect:\s*(\d{3})\s*-->/.exec(after);
          out.push({ page: path.relative(docsDir, full), lang: m[2], body, status: expect ? Number(expect[1]) : 200 });
        }
      }
    }
  };
  walk(docsDir);
  return out;
}

const work = mkdtempSync(path.join(os.tmpdir(), 'gw-docs-'));
const runDir = path.join(work, 'reader');
mkdirSync(runDir);
// The reader's report.xlsx, written by openpyxl (Debian python3-openpyxl): two sheets.
execFileSync('/usr/bin/python3', ['-c', `
import openpyxl, sys
wb = openpyxl.Workbook(); ws = wb.active; ws.title = 'Продажи'
ws.append(['Товар', 'Сумма'])
for i, name in enumerate(['Чай', 'Кофе', 'Сахар', 'Мёд']): ws.append([name, 50 + i * 40.5])
ws2 = wb.create_sheet('Остатки'); ws2.append(['Товар', 'Количество']); ws2.append(['Чай', 3])
wb.save(sys.argv[1])`, path.join(runDir, 'report.xlsx')]);
const report = readFileSync(path.join(runDir, 'report.xlsx'));

let api;
try {
  api = await startApi(apiBin, work, {});
  const base = api.base;
  const all = blocks();
  check(all.length >= 8, `documentation blocks found: ${all.length}`);
  for (const b of all) {
    const label = `${b.page} (${b.lang || 'text'})`;
    if (b.lang === 'bash') {
      if (/scripts\//.test(b.body)) continue;
      const script = b.body.replaceAll('http://localhost:11878', base);
      check(script !== b.body, `${label}: the example calls the service`);
      rmSync(path.join(runDir, 'result.zip'), { force: true });
      // curl fails on an error status, as a reader would notice it.
      const r = spawnSync('bash', ['-euo', 'pipefail', '-c', `curl() { command curl -sS --fail-with-body "$@"; }\n${script}`],
                          { cwd: runDir, encoding: 'utf8', timeout: 60000 });
      check(r.status === 0, `${label}: exits 0 (${r.status}): ${(r.stderr + r.stdout).slice(0, 400)}`);
      if (/-o result\.zip/.test(b.body)) {
        const z = spawnSync('/usr/bin/python3', ['-c', 'import zipfile,sys,json; z=zipfile.ZipFile(sys.argv[1]); print(json.loads(z.read("metadata.json"))["status"])',
                                                 path.join(runDir, 'result.zip')], { encoding: 'utf8' });
        check(z.stdout.trim() === 'success', `${label}: result.zip holds a successful run: ${z.stdout}${z.stderr}`);
      }
    } else if (b.lang === 'json') {
      const form = new FormData();
      form.append('file', new Blob([report]), 'report.xlsx');
      form.append('x-job-options', b.body);
      const res = await fetch(base + '/api/v1/convert', { method: 'POST', body: form });
      const body = Buffer.from(await res.arrayBuffer());
      check(res.status === b.status, `${label}: answered ${res.status}, documented ${b.status}: ${body.toString().slice(0, 300)}`);
      if (res.status === 200) check(res.headers.get('content-type') === 'application/zip', `${label}: result.zip`);
    } else if (b.lang === 'yaml') {
      // A configuration file: a second gateway starts with it (on a free port) and answers.
      const dir = path.join(work, 'yaml-' + checksSoFar());
      mkdirSync(dir);
      writeFileSync(path.join(dir, 'config.yaml'), b.body);
      let second;
      try {
        second = await startApi(apiBin, dir, {});
        check(!second.output.includes('Не удалось прочитать config.yaml') && !second.output.includes('config.yaml not found'),
              `${label}: the file was read without complaint: ${second.output.slice(0, 400)}`);
      } catch (e) {
        check(false, `${label}: gateway with this config.yaml: ${e.message}`);
      } finally {
        if (second) await stopApi(second);
      }
    } else if (b.lang === 'toml') {
      // The core's settings file: a gateway whose working folder holds it as core.toml still converts.
      const dir = path.join(work, 'toml-' + checksSoFar());
      mkdirSync(dir);
      writeFileSync(path.join(dir, 'core.toml'), b.body);
      let second;
      try {
        second = await startApi(apiBin, dir, {});
        const form = new FormData();
        form.append('file', new Blob([report]), 'report.xlsx');
        form.append('x-job-options', JSON.stringify({ write: { format: 'json' } }));
        const res = await fetch(second.base + '/api/v1/convert', { method: 'POST', body: form });
        check(res.status === b.status, `${label}: a conversion under this core.toml answered ${res.status}: ${(await res.text()).slice(0, 300)}`);
      } catch (e) {
        check(false, `${label}: gateway with this core.toml: ${e.message}`);
      } finally {
        if (second) await stopApi(second);
      }
    } else if (b.lang === 'bsl') {
      // The 1C request as written: its headers, the file as the raw body, the answer saved.
      const headers = {};
      for (const m of b.body.matchAll(/Заголовки\.Вставить\("([^"]+)",\s*"((?:[^"]|"")*)"\)/g)) headers[m[1]] = m[2].replaceAll('""', '"');
      const target = /HTTPЗапрос\("([^"]+)"\)/.exec(b.body)?.[1];
      check(target && Object.keys(headers).length > 0, `${label}: request read from the example`);
      const res = await fetch(base + target, { method: 'POST', headers, body: report });
      check(res.status === b.status, `${label}: answered ${res.status}: ${(await res.text()).slice(0, 300)}`);
    } else if (b.lang !== 'mermaid' && b.lang !== 'text') {
      // Diagrams and `text` blocks (commands that need values from a run the reader made, such as a
      // queued job's id) show, they do not run.
      check(false, `${label}: a block of a kind this test does not run`);
    }
  }
} catch (e) {
  check(false, 'run: ' + (e.stack || e));
} finally {
  await stopApi(api);
  rmSync(work, { recursive: true, force: true });
}
process.exit(finish(api ? api.output : ''));
