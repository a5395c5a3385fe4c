// The web front in a real browser: headless Chromium loads the start page, the API page, the
// documentation site and the demo page of a fresh gridwell-api process; walks the demo page's
// whole click path (choose a file by keyboard, convert, recommend, apply, convert again, validate)
// with a real XLSX; searches the documentation in Russian; checks every page at desktop and phone
// width in both themes for horizontal scrolling and with axe-core for serious accessibility
// faults; and fails on any console error, page error, failed request or unexpected error status.
// Screenshots go to the given folder.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const require = createRequire(new URL('../../peers/package.json', import.meta.url));
const { chromium } = require('playwright-core');
const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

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
// A Cyrillic name with a blank: it travels percent-encoded in X-File-Name.
const bookName = 'Продажи март.xlsx';
const xlsx = path.join(work, bookName);
// The fixture comes from openpyxl (Debian python3-openpyxl), a writer we did not write: 25 rows,
// more than the demo's default of 20 rows read.
execFileSync('/usr/bin/python3', ['-c', `
import openpyxl, datetime, sys
wb = openpyxl.Workbook(); ws = wb.active; ws.title = 'Продажи'
ws.append(['Дата', 'Товар', 'Сумма', 'Оплачено'])
goods = ['Чай', 'Кофе', 'Сахар', 'Мёд', 'Соль']
for i in range(25):
    ws.append([datetime.date(2026, 3, 1 + i), goods[i % 5], 100 + i * 10.5, i % 2 == 0])
wb.save(sys.argv[1])`, xlsx]);

const port = await freePort();
const base = `http://127.0.0.1:${port}`;
let output = '';
const api = spawn(apiBin, [], {
  cwd: work,
  // Room in the demo's rate limit for every page pass below; the last step spends the rest.
  env: { PATH: process.env.PATH, SERVER_HOST: '127.0.0.1', SERVER_PORT: String(port), DEMO_MAX_ATTEMPTS_PER_MINUTE: '40',
         ASAN_OPTIONS: process.env.ASAN_OPTIONS || 'detect_leaks=0' },
  stdio: ['ignore', 'pipe', 'pipe'],
});
api.stdout.on('data', (d) => { output += d; });
api.stderr.on('data', (d) => { output += d; });

// Our own pages, and documentation pages chosen to cover tables, code, lists and diagrams.
const PAGES = ['/', '/docs', '/test-page', '/legal/license', '/docs-site/', '/docs-site/getting-started/quick-start/',
  '/docs-site/gateway/configuration/', '/docs-site/gateway/convert/', '/docs-site/gateway/mcp/',
  '/docs-site/api-reference/write/', '/docs-site/examples/sync/', '/docs-site/support/faq/'];
const SIZES = [{ name: 'desktop', width: 1280, height: 900 }, { name: 'phone', width: 390, height: 844 }];
const THEMES = ['dark', 'light'];

let browser;
const problems = [];
let refusalsExpected = false;
function watch(page) {
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    if (refusalsExpected && /status of 429/.test(m.text())) return;
    problems.push(`console error on ${page.url()}: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error on ${page.url()}: ${e.message}`));
  page.on('requestfailed', (r) => problems.push(`request failed: ${r.url()} (${r.failure()?.errorText})`));
  page.on('response', (r) => {
    if (r.status() < 400 || (refusalsExpected && r.status() === 429)) return;
    problems.push(`HTTP ${r.status()} for ${r.url()}`);
  });
}

// Serious and critical axe-core findings on the page as it stands. The API page's viewer is a
// vendored widget whose markup we do not write; the page around it is checked.
async function axeFindings(page, url) {
  // Evaluated through the browser's debugging protocol: the pages' policy allows no inline script,
  // and a tag carrying the checker would be refused like any other.
  await page.evaluate(axeSource);
  return page.evaluate(async (ctx) => {
    const res = await window.axe.run(ctx || document, { resultTypes: ['violations'] });
    return res.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id} (${v.impact}): ` + v.nodes.slice(0, 3).map((n) => n.target.join(' ') + ' ' +
        (n.failureSummary || '').replace(/\s+/g, ' ').slice(0, 200)).join(' | '));
  }, url === '/docs' ? { exclude: [['#swagger-ui']] } : null);
}

// Polls a condition in the page (waitForFunction would need eval, which the pages' policy forbids).
async function waitUntil(page, fn, timeout = 30000) {
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    if (await page.evaluate(fn)) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('timed out waiting for ' + fn);
}

async function setTheme(page, url, theme) {
  if (url.startsWith('/docs-site')) {
    await page.evaluate((t) => document.body.setAttribute('data-md-color-scheme', t === 'dark' ? 'slate' : 'default'), theme);
  }
}

try {
  await waitReady(port, api);
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  watch(page);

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

  // Documentation site: Russian pages, the diagram drawn by the served mermaid, canonical
  // addresses that name no host, and a search that finds Russian words.
  await page.goto(base + '/docs-site', { waitUntil: 'networkidle' });
  check(page.url() === base + '/docs-site/', 'docs-site redirects to its folder');
  await page.waitForSelector('.gw-diagram svg', { timeout: 20000 });
  check((await page.textContent('h1')).includes('Gridwell'), 'docs site home page');
  await page.goto(base + '/docs-site/gateway/configuration/', { waitUntil: 'networkidle' });
  check((await page.textContent('article')).includes('app.max_file_size_mb'), 'configuration page lists real keys');
  const canonical = await page.getAttribute('link[rel="canonical"]', 'href');
  check(canonical === '/docs-site/gateway/configuration/', 'canonical address is host-relative: ' + canonical);
  await page.screenshot({ path: path.join(shotDir, 'docs-site.png') });
  for (const [query, expected] of [['конвертации', 'Конвертация'], ['токены', 'Авторизация'], ['шлюза', 'Настройка шлюза']]) {
    await page.goto(base + '/docs-site/', { waitUntil: 'networkidle' });
    await page.click('input.md-search__input');
    // The theme searches on key events; fill() inserts Cyrillic text without one, so a key follows.
    await page.fill('input.md-search__input', query);
    await page.press('input.md-search__input', 'End');
    const items = page.locator('.md-search-result__item');
    try { await items.first().waitFor({ timeout: 10000 }); } catch { /* counted below */ }
    const titles = (await page.locator('.md-search-result__item h1, .md-search-result__item h2').allTextContents()).join(' | ');
    check((await items.count()) > 0 && titles.includes(expected),
          `documentation search finds "${query}" (${await items.count()} results: ${titles.slice(0, 200)})`);
  }

  // Demo page, whole click path. The file is chosen by keyboard: Tab reaches the chooser button.
  // The listener is in place before the page loads, so that the dialog is intercepted for sure.
  let chooser = null;
  page.on('filechooser', (fc) => { chooser = fc; });
  await page.goto(base + '/test-page', { waitUntil: 'networkidle' });
  await page.focus('#btn-format');
  for (let i = 0; i < 12; i++) {
    await page.keyboard.press('Tab');
    if ((await page.evaluate(() => document.activeElement && document.activeElement.id)) === 'btn-choose') {
      await page.keyboard.press('Enter');
      for (let t = 0; t < 50 && !chooser; t++) await new Promise((r) => setTimeout(r, 100));
      break;
    }
  }
  check(chooser !== null, 'a keyboard user reaches the file chooser');
  if (chooser) await chooser.setFiles(xlsx);
  else await page.setInputFiles('#demo-file', xlsx);
  check((await page.textContent('#file-name')).startsWith(bookName), 'chosen file is named on the page');

  // 1. Convert with the page's own configuration: the six renderings of the first 20 rows.
  await page.click('#btn-run');
  await page.waitForSelector('#results:not(.d-none)', { timeout: 30000 });
  const formats = (await page.getAttribute('#results', 'data-formats')).split(',').sort();
  check(JSON.stringify(formats) === JSON.stringify(['1c_VT', 'csv', 'json', 'json1c', 'xml', 'xml1c']),
        'demo shows the six renderings: ' + formats.join(','));
  const headers = await page.locator('#preview-table thead th').allTextContents();
  check(headers.length === 4 && headers[0].startsWith('Дата') && headers[1].startsWith('Товар'),
        'preview keeps the column order: ' + headers.join('|'));
  check(headers[0].includes('дата') && headers[2].includes('число'), 'preview shows the column types');
  check((await page.locator('#preview-table tbody tr').count()) === 20, 'preview has the 20 rows read');
  const runMeta = await page.textContent('#run-meta');
  check(runMeta.startsWith('строк: 20 из 25 '), 'run line counts the rows read and the sheet\'s rows: ' + runMeta);
  await page.click('#tab-fmt-1c_VT');
  check((await page.textContent('#pane-fmt-1c_VT')).includes('"Pattern"'), '1C value-table tab shows the rendering');
  await page.click('#tab-log');
  const logLines = await page.locator('#pane-log li').allTextContents();
  check(logLines.length > 0 && logLines.every((l) => /^\[(INFO|WARN|ERROR)\] /.test(l)),
        'log tab shows INFO and above only: ' + logLines.slice(0, 3).join(' / '));
  check(!logLines.some((l) => /memory|\[MEM\]|\[CALAMINE\]|\[HEADER\]|\[PERF\]/i.test(l)),
        'log tab leaves out the engine\'s internals and the server\'s memory');
  check(logLines.some((l) => l.includes('вывод обрезан с 25 до 20 строк')), 'log tab keeps the user-level lines');
  await page.click('#tab-preview');
  await page.screenshot({ path: path.join(shotDir, 'demo.png'), fullPage: true });

  // 2. Recommendation: shown with the visitor's own file name, applied into the editor.
  await page.click('#btn-analyze');
  await page.waitForSelector('#recommendation:not(.d-none)', { timeout: 30000 });
  const rec = JSON.parse(await page.textContent('#recommendation-text'));
  check(rec.input && rec.input.file_name === bookName, 'recommendation names the file as chosen: ' + JSON.stringify(rec.input));
  check(rec.write && rec.write.format === '1c_VT', 'recommendation chooses the 1C value table');
  await page.click('#btn-apply');
  check(JSON.stringify(JSON.parse(await page.inputValue('#demo-config'))) === JSON.stringify(rec), 'apply puts the recommendation into the editor');
  check((await page.inputValue('#demo-format')) === '1c_VT', 'apply takes over the recommended output format');

  // 3. Convert with the recommendation: the page sends it in demo mode and shows its format.
  await page.evaluate(() => document.getElementById('results').setAttribute('data-formats', ''));
  await page.click('#btn-run');
  await waitUntil(page, () => document.getElementById('results').getAttribute('data-formats') ||
                             !document.getElementById('demo-error').classList.contains('d-none'));
  check(await page.isHidden('#demo-error'), 'convert after apply succeeds: ' + (await page.textContent('#demo-error')));
  check((await page.getAttribute('#results', 'data-formats')) === '1c_VT', 'convert after apply renders the recommended format');
  check((await page.textContent('#pane-fmt-1c_VT')).includes('"Мёд"'), 'the rendering holds the file\'s rows');

  // 4. Validate checks what convert sends: the applied recommendation is valid, a refused one is not.
  await page.click('#btn-validate');
  await page.locator('#config-status', { hasText: 'Конфигурация корректна' }).waitFor({ timeout: 10000 });
  check(true, 'validate accepts the configuration that converted');
  const refused = JSON.parse(await page.inputValue('#demo-config'));
  refused.read.data_start_row = -3;
  await page.fill('#demo-config', JSON.stringify(refused));
  await page.click('#btn-validate');
  await page.locator('#config-status', { hasText: 'data_start_row' }).waitFor({ timeout: 10000 });
  check((await page.getAttribute('#config-status', 'class')).includes('text-danger'), 'validate refuses what the server refuses');
  await page.click('#btn-reset');

  // Every page at both widths in both themes: nothing wider than the screen, the theme button on
  // it, and no serious or critical accessibility fault. The demo page is checked with its
  // results and recommendation shown.
  for (const theme of THEMES) {
    for (const size of SIZES) {
      const ctx = await browser.newContext({ viewport: { width: size.width, height: size.height } });
      await ctx.addInitScript((t) => { try { localStorage.setItem('mirot-theme', t); } catch { /* none */ } }, theme);
      const p = await ctx.newPage();
      watch(p);
      for (const url of PAGES) {
        const label = `${url} (${size.name}, ${theme})`;
        await p.goto(base + url, { waitUntil: 'networkidle' });
        await setTheme(p, url, theme);
        if (url === '/test-page') {
          await p.setInputFiles('#demo-file', xlsx);
          await p.click('#btn-analyze');
          await p.waitForSelector('#recommendation:not(.d-none)', { timeout: 30000 });
          await p.click('#btn-run');
          await p.waitForSelector('#results:not(.d-none)', { timeout: 30000 });
        }
        const layout = await p.evaluate(() => {
          const btn = document.querySelector('[data-theme-toggle]');
          const r = btn ? btn.getBoundingClientRect() : null;
          return { scroll: document.documentElement.scrollWidth, width: window.innerWidth,
                   button: r ? r.right <= window.innerWidth && r.left >= 0 && r.width > 0 : null };
        });
        check(layout.scroll <= layout.width, `${label}: no horizontal scroll (${layout.scroll} px in ${layout.width})`);
        if (layout.button !== null) check(layout.button, `${label}: theme button on screen`);
        const findings = await axeFindings(p, url);
        check(findings.length === 0, `${label}: axe-core ` + findings.join('; '));
        if (size.name === 'phone' && ['/', '/test-page', '/docs-site/'].includes(url)) {
          await p.screenshot({ path: path.join(shotDir, `phone-${theme}${url.replace(/\W+/g, '-')}.png`) });
        }
      }
      await ctx.close();
    }
  }

  // Theme switch: dark by default, light after the button, kept across a reload.
  await page.goto(base + '/test-page', { waitUntil: 'networkidle' });
  check((await page.getAttribute('html', 'data-theme')) === 'dark', 'dark theme by default');
  await page.click('#theme-toggle');
  check((await page.getAttribute('html', 'data-theme')) === 'light', 'theme button switches to light');
  check((await page.getAttribute('html', 'data-bs-theme')) === 'light', 'bootstrap theme follows');
  check((await page.getAttribute('#theme-toggle', 'title')) === 'Переключить на тёмную тему', 'button title follows');
  await page.reload({ waitUntil: 'networkidle' });
  check((await page.getAttribute('html', 'data-theme')) === 'light', 'theme kept in local storage');
  check((await page.evaluate(() => localStorage.getItem('mirot-theme'))) === 'light', 'stored under mirot-theme');
  await page.screenshot({ path: path.join(shotDir, 'demo-light.png') });

  // The demo rate limit: once the attempts of the window are spent, the visitor reads the
  // limiter's Russian message, not its English code.
  await page.setInputFiles('#demo-file', xlsx);
  refusalsExpected = true;
  let refusal = '';
  for (let i = 0; i < 50 && !refusal; i++) {
    await page.click('#btn-run');
    await waitUntil(page, () => !document.getElementById('btn-run').disabled);
    if (await page.isVisible('#demo-error')) refusal = await page.textContent('#demo-error');
  }
  refusalsExpected = false;
  check(/^Слишком много попыток\. Попробуйте через \d+ сек\.$/.test(refusal), 'rate-limit refusal shown in Russian: ' + refusal);
} catch (e) {
  check(false, 'browser run: ' + (e.stack || e));
} finally {
  if (browser) await browser.close();
  api.kill('SIGTERM');
  await new Promise((r) => (api.exitCode !== null ? r() : api.on('exit', r)));
  rmSync(work, { recursive: true, force: true });
}
for (const p of problems) check(false, p);
if (failed) console.error('gridwell-api output:\n' + output.slice(-4000));
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
