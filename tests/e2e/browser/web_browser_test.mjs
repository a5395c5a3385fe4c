// The web front in a real browser: headless Chromium loads the start page, the API page, the
// documentation site and the demo page of a fresh gridwell-api process, posts a small XLSX through
// the demo page's own script and sees the six renderings, switches the theme, and fails on any
// console error, page error, failed request or error status. Screenshots go to the given folder.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const require = createRequire(new URL('../../peers/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const [apiBin, shotDir] = process.argv.slice(2).map((p) => path.resolve(p));
if (!apiBin || !shotDir) {
  console.error('usage: web_browser_test.mjs API_BINARY SHOT_DIR');
  process.exit(2);
}
mkdirSync(shotDir, { recursive: true });

let passed = 0;
let failed = 0;
const failures = [];
function check(cond, what) {
  if (cond) { passed++; return; }
  failed++;
  failures.push(what);
  console.error('FAIL: ' + what);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => { const { port } = srv.address(); srv.close(() => resolve(port)); });
    srv.on('error', reject);
  });
}

async function waitReady(port, proc) {
  for (let i = 0; i < 150; i++) {
    if (proc.exitCode !== null) throw new Error('gridwell-api exited with ' + proc.exitCode);
    try {
      const r = await fetch(`http://127.0.0.1:${port}/ready`);
      if (r.status === 200) return;
    } catch { /* not listening yet */ }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('gridwell-api did not become ready');
}

const work = mkdtempSync(path.join(os.tmpdir(), 'gw-browser-'));
const xlsx = path.join(work, 'book.xlsx');
// The fixture comes from openpyxl (Debian python3-openpyxl), a writer we did not write.
execFileSync('/usr/bin/python3', ['-c', `
import openpyxl, datetime, sys
wb = openpyxl.Workbook(); ws = wb.active; ws.title = 'Продажи'
ws.append(['Дата', 'Товар', 'Сумма', 'Оплачено'])
ws.append([datetime.date(2026, 3, 5), 'Чай', 150.5, True])
ws.append([datetime.date(2026, 3, 6), 'Кофе', 320, False])
ws.append([datetime.date(2026, 3, 7), 'Сахар', 45.25, True])
wb.save(sys.argv[1])`, xlsx]);

const port = await freePort();
const base = `http://127.0.0.1:${port}`;
let output = '';
const api = spawn(apiBin, [], {
  cwd: work,
  env: { PATH: process.env.PATH, SERVER_HOST: '127.0.0.1', SERVER_PORT: String(port),
         ASAN_OPTIONS: process.env.ASAN_OPTIONS || 'detect_leaks=0' },
  stdio: ['ignore', 'pipe', 'pipe'],
});
api.stdout.on('data', (d) => { output += d; });
api.stderr.on('data', (d) => { output += d; });

let context;
const problems = [];
try {
  await waitReady(port, api);
  const profile = path.join(work, 'profile');
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 900 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const page = context.pages()[0] || await context.newPage();
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console error on ${page.url()}: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`page error on ${page.url()}: ${e.message}`));
  page.on('requestfailed', (r) => problems.push(`request failed: ${r.url()} (${r.failure()?.errorText})`));
  page.on('response', (r) => { if (r.status() >= 400) problems.push(`HTTP ${r.status()} for ${r.url()}`); });

  // Start page: the figures come from /api/v1/stats.
  await page.goto(base + '/', { waitUntil: 'networkidle' });
  await page.locator('#stat-health', { hasText: 'OK' }).waitFor();
  check((await page.textContent('#stat-version')) === 'v0.3.5', 'start page shows the version from /api/v1/stats');
  check((await page.title()).includes('Gridwell Converter'), 'start page title carries the product name');
  await page.screenshot({ path: path.join(shotDir, 'start.png'), fullPage: true });

  // A `csrf` cookie planted by a sibling host with markup in it: the start page neither runs it
  // nor echoes it; the page carries a fresh token of its own instead.
  await context.addCookies([{ name: 'csrf', value: '"></script><script>window.__planted=1</script>', url: base + '/' }]);
  await page.goto(base + '/', { waitUntil: 'networkidle' });
  check((await page.evaluate(() => window.__planted)) === undefined, 'a planted csrf cookie does not run on /');
  const token = await page.getAttribute('meta[name="csrf-token"]', 'content');
  check(/^[A-Za-z0-9_-]{1,128}$/.test(token || ''), 'the start page carries a token of its own shape: ' + token);
  check(!(await page.content()).includes('__planted'), 'the planted value is not in the page');
  await context.clearCookies();

  // API page: the viewer renders the gateway's own document.
  await page.goto(base + '/docs', { waitUntil: 'networkidle' });
  await page.waitForSelector('.opblock', { timeout: 20000 });
  check((await page.locator('.opblock').count()) >= 8, 'API page lists the operations');
  check((await page.textContent('body')).includes('/api/v1/demo/convert'), 'API page shows the demo endpoint');
  await page.screenshot({ path: path.join(shotDir, 'api.png') });

  // Documentation site: Russian pages, search index, the diagram drawn by the served mermaid.
  await page.goto(base + '/docs-site', { waitUntil: 'networkidle' });
  check(page.url() === base + '/docs-site/', 'docs-site redirects to its folder');
  await page.waitForSelector('.gw-diagram svg', { timeout: 20000 });
  check((await page.textContent('h1')).includes('Gridwell'), 'docs site home page');
  await page.goto(base + '/docs-site/gateway/configuration/', { waitUntil: 'networkidle' });
  check((await page.textContent('article')).includes('app.max_file_size_mb'), 'configuration page lists real keys');
  await page.screenshot({ path: path.join(shotDir, 'docs-site.png') });

  // Demo page: a real upload through the page's own script.
  await page.goto(base + '/test-page', { waitUntil: 'networkidle' });
  await page.setInputFiles('#demo-file', xlsx);
  await page.click('#btn-run');
  await page.waitForSelector('#results:not(.d-none)', { timeout: 30000 });
  const formats = (await page.getAttribute('#results', 'data-formats')).split(',').sort();
  check(JSON.stringify(formats) === JSON.stringify(['1c_VT', 'csv', 'json', 'json1c', 'xml', 'xml1c']),
        'demo shows the six renderings: ' + formats.join(','));
  const headers = await page.locator('#preview-table thead th').allTextContents();
  check(headers.length === 4 && headers[0].startsWith('Дата') && headers[1].startsWith('Товар'),
        'preview keeps the column order: ' + headers.join('|'));
  check(headers[0].includes('дата') && headers[2].includes('число'), 'preview shows the column types');
  check((await page.locator('#preview-table tbody tr').count()) === 3, 'preview has the three rows');
  await page.click('#tab-fmt-1c_VT');
  check((await page.textContent('#pane-fmt-1c_VT')).includes('"Pattern"'), '1C value-table tab shows the rendering');
  await page.click('#tab-preview');
  await page.screenshot({ path: path.join(shotDir, 'demo.png'), fullPage: true });

  // Validate button posts the configuration with the page's CSRF token.
  await page.click('#btn-validate');
  await page.locator('#config-status', { hasText: /\S/ }).waitFor();
  check((await page.textContent('#config-status')) === 'Конфигурация корректна', 'validate button');

  // Theme switch: dark by default, light after the button, kept across a reload.
  check((await page.getAttribute('html', 'data-theme')) === 'dark', 'dark theme by default');
  await page.click('#theme-toggle');
  check((await page.getAttribute('html', 'data-theme')) === 'light', 'theme button switches to light');
  check((await page.getAttribute('html', 'data-bs-theme')) === 'light', 'bootstrap theme follows');
  check((await page.getAttribute('#theme-toggle', 'title')) === 'Переключить на тёмную тему', 'button title follows');
  await page.reload({ waitUntil: 'networkidle' });
  check((await page.getAttribute('html', 'data-theme')) === 'light', 'theme kept in local storage');
  check((await page.evaluate(() => localStorage.getItem('mirot-theme'))) === 'light', 'stored under mirot-theme');
  await page.screenshot({ path: path.join(shotDir, 'demo-light.png') });
} catch (e) {
  check(false, 'browser run: ' + (e.stack || e));
} finally {
  if (context) await context.close();
  api.kill('SIGTERM');
  await new Promise((r) => (api.exitCode !== null ? r() : api.on('exit', r)));
  rmSync(work, { recursive: true, force: true });
}
for (const p of problems) check(false, p);
if (failed) console.error('gridwell-api output:\n' + output.slice(-4000));
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
