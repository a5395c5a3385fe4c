// Theme switcher: the choice is kept in localStorage under the key named by the root element's
// data-theme-key attribute; pages apply it before first paint with the inline snippet in their head.
(function () {
  'use strict';
  var root = document.documentElement;
  var key = root.getAttribute('data-theme-key') || 'mirot-theme';

  function stored() {
    try { return localStorage.getItem(key); } catch (e) { return null; }
  }

  function updateButtons(theme) {
    var buttons = document.querySelectorAll('[data-theme-toggle]');
    for (var i = 0; i < buttons.length; i++) {
      var b = buttons[i];
      var next = theme === 'dark' ? 'светлую' : 'тёмную';
      b.setAttribute('title', 'Переключить на ' + next + ' тему');
      b.setAttribute('aria-label', 'Переключить на ' + next + ' тему');
      var icon = b.querySelector('i');
      if (icon) icon.className = theme === 'dark' ? 'bi bi-sun' : 'bi bi-moon-stars';
    }
  }

  function set(theme) {
    theme = theme === 'light' ? 'light' : 'dark';
    root.setAttribute('data-theme', theme);
    root.setAttribute('data-bs-theme', theme);
    try { localStorage.setItem(key, theme); } catch (e) { /* private mode: the choice lasts for the page */ }
    updateButtons(theme);
  }

  function toggle() {
    set(root.getAttribute('data-theme') === 'dark' ? 'light' : 'dark');
  }

  function init() {
    var theme = stored() || root.getAttribute('data-theme') || 'dark';
    root.setAttribute('data-theme', theme);
    root.setAttribute('data-bs-theme', theme);
    updateButtons(theme);
    var buttons = document.querySelectorAll('[data-theme-toggle]');
    for (var i = 0; i < buttons.length; i++) buttons[i].addEventListener('click', toggle);
  }

  window.mirotTheme = { toggle: toggle, set: set, init: init };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
