// The demo page: edits the job configuration, posts a file to the demo endpoints and shows the
// renderings, the preview, the column types and the run's log in tabs.
(function () {
  'use strict';
  var MAX_BYTES = 1024 * 1024;
  var DEFAULT_CONFIG = {
    job: { mode: 'demo', debug: false },
    read: { format: 'xlsx', sheet_ids: [0], max_read_rows: 20, skip_empty_rows: true },
    transform: { auto_detect: true, sanitize_column_names: true, float_decimal_separator: '.' },
    write: { format: 'demo' }
  };
  var FORMAT_TITLES = { '1c_VT': 'Таблица значений 1С', json1c: '1C JSON', json: 'JSON', csv: 'CSV', xml: 'XML', xml1c: 'XML для 1С' };
  var ACCEPTED = ['xlsx', 'xlsm', 'xlsb', 'xls', 'ods', 'csv', 'json', 'jsonl', 'ndjson', 'parquet', 'zip', 'gz', 'gzip'];

  var $ = function (id) { return document.getElementById(id); };
  var editor = $('demo-config'), rows = $('demo-rows'), fmt = $('demo-format');
  var fileInput = $('demo-file'), drop = $('drop-zone');
  var runBtn = $('btn-run'), analyzeBtn = $('btn-analyze');
  var current = null;

  function csrf() {
    var m = document.querySelector('meta[name="csrf-token"]');
    return m ? m.getAttribute('content') : '';
  }
  function showError(text) {
    var el = $('demo-error');
    el.textContent = text;
    el.classList.toggle('d-none', !text);
  }
  function status(text, ok) {
    var el = $('config-status');
    el.textContent = text;
    el.className = 'small mt-1 ' + (ok ? 'text-success' : 'text-danger');
  }
  function setConfig(obj) { editor.value = JSON.stringify(obj, null, 2); }
  function readConfig() {
    var cfg = JSON.parse(editor.value);
    if (!cfg || typeof cfg !== 'object') throw new Error('конфигурация должна быть JSON-объектом');
    return cfg;
  }
  // The row limit and the output choice are written into the configuration before every call.
  function effectiveConfig() {
    var cfg = readConfig();
    cfg.job = cfg.job || {};
    cfg.read = cfg.read || {};
    cfg.write = cfg.write || {};
    // The demo endpoint always runs in demo mode; a configuration copied from elsewhere (the
    // recommendation says "sync") would otherwise be refused with the demo's own write format.
    cfg.job.mode = 'demo';
    var n = parseInt(rows.value, 10);
    if (!(n >= 1 && n <= 100)) n = 20;
    cfg.read.max_read_rows = n;
    cfg.write.format = fmt.value;
    if (current) {
      var ext = current.name.split('.').pop().toLowerCase();
      if (ext === 'zip' || ext === 'gz' || ext === 'gzip') delete cfg.read.format;
      else if (ext === 'jsonl' || ext === 'ndjson') cfg.read.format = 'jsonl';
      else cfg.read.format = ext;
    }
    return cfg;
  }
  function errorText(body, statusCode) {
    // `message` is the visitor-facing text where an answer has both (the rate limiter's is Russian).
    if (body && typeof body === 'object') return body.message || body.error || ('HTTP ' + statusCode);
    return 'HTTP ' + statusCode;
  }
  function post(url, body, headers) {
    headers = headers || {};
    headers['X-CSRF-Token'] = csrf();
    return fetch(url, { method: 'POST', body: body, headers: headers, credentials: 'same-origin' })
      .then(function (r) {
        return r.text().then(function (t) {
          var j = null;
          try { j = JSON.parse(t); } catch (e) { j = null; }
          if (!r.ok) throw new Error(errorText(j, r.status));
          return j;
        });
      });
  }

  function pickFile(f) {
    showError('');
    if (!f) return;
    var ext = f.name.indexOf('.') >= 0 ? f.name.split('.').pop().toLowerCase() : '';
    if (ACCEPTED.indexOf(ext) < 0) { showError('Этот тип файла демо не принимает: .' + ext); return; }
    if (f.size > MAX_BYTES) { showError('Файл больше 1 МБ: демо принимает файлы до 1 МБ.'); return; }
    current = f;
    $('file-name').textContent = f.name + ' (' + Math.ceil(f.size / 1024) + ' КБ)';
    runBtn.disabled = false;
    analyzeBtn.disabled = false;
  }

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function cellText(v) {
    if (v === null || v === undefined) return '';
    return typeof v === 'object' ? JSON.stringify(v) : String(v);
  }
  function addTab(id, title, content, active) {
    var li = el('li', 'nav-item');
    li.setAttribute('role', 'presentation');
    var a = el('button', 'nav-link' + (active ? ' active' : ''), title);
    a.type = 'button';
    a.setAttribute('data-bs-toggle', 'tab');
    a.setAttribute('data-bs-target', '#pane-' + id);
    a.setAttribute('role', 'tab');
    a.id = 'tab-' + id;
    li.appendChild(a);
    $('result-tabs').appendChild(li);
    var pane = el('div', 'tab-pane fade' + (active ? ' show active' : ''));
    pane.id = 'pane-' + id;
    pane.setAttribute('role', 'tabpanel');
    pane.appendChild(content);
    $('result-panes').appendChild(pane);
  }
  function codeBlock(text, lang) {
    var pre = el('pre', 'demo-code');
    pre.tabIndex = 0;  // a scrolling box the keyboard can reach
    var code = el('code', lang ? 'language-' + lang : '', text);
    pre.appendChild(code);
    if (lang && window.Prism) window.Prism.highlightElement(code);
    return pre;
  }
  function previewTable(preview, types) {
    var wrap = el('div', 'table-responsive');
    if (!preview || !preview.length) { wrap.appendChild(el('p', 'gw-muted', 'Нет строк для предпросмотра.')); return wrap; }
    var t = el('table', 'table table-sm table-striped demo-preview');
    t.id = 'preview-table';
    var cols = Object.keys(preview[0]);
    var head = el('tr');
    cols.forEach(function (c) {
      var th = el('th', '', c);
      if (types && types[c]) { th.appendChild(document.createElement('br')); th.appendChild(el('small', '', types[c])); }
      head.appendChild(th);
    });
    var thead = el('thead'); thead.appendChild(head); t.appendChild(thead);
    var tb = el('tbody');
    preview.forEach(function (row) {
      var tr = el('tr');
      cols.forEach(function (c) { tr.appendChild(el('td', '', cellText(row[c]))); });
      tb.appendChild(tr);
    });
    t.appendChild(tb);
    wrap.appendChild(t);
    return wrap;
  }
  // Visitors see what happened to their file, not the engine's internals: debug lines, lines of
  // an engine component ("[MEM] …", "[CALAMINE] …") and anything about the server's memory stay out.
  var USER_LEVELS = { INFO: 1, WARN: 1, ERROR: 1 };
  function userLine(l) {
    var msg = String(l.msg || '');
    return USER_LEVELS[l.level] === 1 && !/^\s*\[[A-Z_]+\]/.test(msg) && !/memory/i.test(msg);
  }
  function logList(logs) {
    var ul = el('ul', 'list-unstyled small mb-0');
    (logs || []).filter(userLine).forEach(function (l) {
      ul.appendChild(el('li', 'log-' + (l.level || 'INFO'), '[' + (l.level || '') + '] ' + (l.msg || '')));
    });
    if (!ul.children.length) ul.appendChild(el('li', 'gw-muted', 'Лог пуст.'));
    return ul;
  }

  function showResult(res, cfg) {
    $('result-tabs').textContent = '';
    $('result-panes').textContent = '';
    var m = res.meta || {};
    // The rows shown are those read for the preview; the sheet's own size follows when it is larger.
    var shown = (res.preview || []).length, total = m.rows_processed || 0;
    $('run-meta').textContent = 'строк: ' + shown + (total > shown ? ' из ' + total : '') + ' · ' +
      (m.duration_ms || 0).toFixed(1) + ' мс';
    addTab('preview', 'Предпросмотр', previewTable(res.preview, res.column_types), true);
    var names = Object.keys(res.formats || {});
    names.forEach(function (name) {
      var lang = name === 'json' || name === 'json1c' ? 'json' : '';
      addTab('fmt-' + name, FORMAT_TITLES[name] || name, codeBlock(res.formats[name], lang), false);
    });
    addTab('log', 'Лог', logList(res.logs), false);
    addTab('config', 'Конфигурация', codeBlock(JSON.stringify(cfg, null, 2), 'json'), false);
    $('results').classList.remove('d-none');
    $('results').setAttribute('data-formats', names.join(','));
  }

  function run() {
    showError('');
    if (!current) return;
    var cfg;
    try { cfg = effectiveConfig(); } catch (e) { showError('Конфигурация: ' + e.message); return; }
    runBtn.disabled = true;
    post('/api/v1/demo/convert', current, {
      'x-job-options': encodeURIComponent(JSON.stringify(cfg)),
      'X-File-Name': encodeURIComponent(current.name),
      'Content-Type': 'application/octet-stream'
    }).then(function (res) { showResult(res, cfg); })
      .catch(function (e) { showError(e.message); })
      .then(function () { runBtn.disabled = false; });
  }
  function analyze() {
    showError('');
    if (!current) return;
    post('/api/v1/demo/analyze', current, { 'X-File-Name': encodeURIComponent(current.name), 'Content-Type': 'application/octet-stream' })
      .then(function (res) {
        var rec = res && (res.recommended_config || res.config) || res;
        // The file name travelled percent-encoded in X-File-Name; show the visitor's own name.
        if (rec && rec.input && rec.input.file_name) rec.input.file_name = current.name;
        $('recommendation-text').textContent = JSON.stringify(rec, null, 2);
        $('recommendation').classList.remove('d-none');
      })
      .catch(function (e) { showError('Рекомендация недоступна: ' + e.message); });
  }
  // Validates what «Конвертировать» would send: the editor's text with the page's own choices.
  function validate() {
    var cfg;
    try { cfg = effectiveConfig(); } catch (e) { status('JSON некорректен: ' + e.message, false); return; }
    var missing = ['job', 'read', 'write'].filter(function (k) { return !cfg[k]; });
    if (missing.length) { status('Нет обязательных блоков: ' + missing.join(', '), false); return; }
    post('/api/v1/validate', '', { 'x-job-options': encodeURIComponent(JSON.stringify(cfg)) })
      .then(function (r) { status(r && r.valid ? 'Конфигурация корректна' : 'Ошибка: ' + (r && r.error), !!(r && r.valid)); })
      .catch(function (e) { status(e.message, false); });
  }

  setConfig(DEFAULT_CONFIG);
  $('btn-format').addEventListener('click', function () {
    try { setConfig(readConfig()); status('', true); } catch (e) { status('JSON некорректен: ' + e.message, false); }
  });
  $('btn-reset').addEventListener('click', function () { setConfig(DEFAULT_CONFIG); rows.value = 20; fmt.value = 'demo'; status('', true); });
  $('btn-validate').addEventListener('click', validate);
  $('btn-apply').addEventListener('click', function () {
    var text = $('recommendation-text').textContent;
    editor.value = text;
    // The recommended output format becomes the page's choice, so that the run renders it.
    try {
      var w = JSON.parse(text).write;
      if (w && w.format && fmt.querySelector('option[value="' + w.format + '"]')) fmt.value = w.format;
    } catch (e) { /* the text came from the server; leave the choice as it is */ }
    status('Рекомендуемая конфигурация подставлена', true);
  });
  $('btn-copy').addEventListener('click', function () {
    if (navigator.clipboard) navigator.clipboard.writeText($('recommendation-text').textContent);
  });
  runBtn.addEventListener('click', run);
  analyzeBtn.addEventListener('click', analyze);
  fileInput.addEventListener('change', function () { pickFile(fileInput.files[0]); });
  drop.addEventListener('click', function (e) { if (e.target !== fileInput) fileInput.click(); });
  $('btn-choose').addEventListener('click', function (e) { e.stopPropagation(); fileInput.click(); });
  drop.addEventListener('dragover', function (e) { e.preventDefault(); drop.classList.add('dragover'); });
  drop.addEventListener('dragleave', function () { drop.classList.remove('dragover'); });
  drop.addEventListener('drop', function (e) {
    e.preventDefault();
    drop.classList.remove('dragover');
    if (e.dataTransfer && e.dataTransfer.files.length) pickFile(e.dataTransfer.files[0]);
  });
})();
