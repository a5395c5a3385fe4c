// What the theme's markup lacks for assistive technology: a name for the search dialog, and
// scrolling boxes (search results, wide tables) that the keyboard can reach and scroll. The theme
// builds some of them after load, so this runs again on each page it renders.
(function () {
  function fix() {
    var search = document.querySelector('.md-search[role="dialog"]');
    if (search && !search.hasAttribute('aria-label')) search.setAttribute('aria-label', 'Поиск по документации');
    document.querySelectorAll('.md-search__scrollwrap, .md-typeset__scrollwrap').forEach(function (el) {
      if (!el.hasAttribute('tabindex')) el.setAttribute('tabindex', '0');
    });
  }
  if (window.document$ && typeof window.document$.subscribe === 'function') window.document$.subscribe(fix);
  document.addEventListener('DOMContentLoaded', fix);
  window.addEventListener('load', fix);
})();
