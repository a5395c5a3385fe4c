// Start page: the row of figures, refreshed from GET /api/v1/stats at load and every 5 seconds.
(function () {
  'use strict';
  function set(id, text) { var el = document.getElementById(id); if (el) el.textContent = text; }
  function pad(n) { return (n < 10 ? '0' : '') + n; }
  function uptime(sec) {
    sec = Math.max(0, Math.floor(sec || 0));
    var d = Math.floor(sec / 86400), h = Math.floor((sec % 86400) / 3600), m = Math.floor((sec % 3600) / 60);
    var hm = pad(h) + ':' + pad(m);
    return d > 0 ? d + 'д ' + hm : hm;
  }
  function refresh() {
    fetch('/api/v1/stats', { headers: { 'Accept': 'application/json' } })
      .then(function (r) { return r.json(); })
      .then(function (s) {
        set('stat-version', s.version ? 'v' + s.version : '—');
        set('stat-health', s.healthy ? 'OK' : 'ERR');
        set('stat-uptime', uptime(s.uptime_seconds));
        set('stat-active', String(s.active_jobs || 0));
        set('stat-jobs', String(s.total_jobs || 0));
        set('stat-requests', String(s.total_requests || 0));
      })
      .catch(function () { set('stat-health', 'ERR'); });
  }
  refresh();
  setInterval(refresh, 5000);
})();
