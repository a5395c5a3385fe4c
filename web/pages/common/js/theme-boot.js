// Applied before first paint (loaded synchronously in <head>): the stored theme, else dark.
(function () {
  var root = document.documentElement;
  var key = root.getAttribute('data-theme-key') || 'mirot-theme';
  var theme = null;
  try { theme = localStorage.getItem(key); } catch (e) { theme = null; }
  theme = theme === 'light' ? 'light' : 'dark';
  root.setAttribute('data-theme', theme);
  root.setAttribute('data-bs-theme', theme);
})();
