// Diagrams are drawn by the mermaid copy the gateway serves itself (no outside addresses).
document.addEventListener('DOMContentLoaded', function () {
  if (window.mermaid) {
    window.mermaid.initialize({ startOnLoad: false, theme: 'neutral' });
    window.mermaid.run({ querySelector: '.gw-diagram' });
  }
});
