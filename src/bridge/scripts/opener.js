// SPDX-License-Identifier: MIT
// The opener component's page script (a function body; the shell wraps it): a web, mail
// or telephone link clicked to open elsewhere (its effective target is _blank, or Ctrl
// or Shift is held) is handed to the shell's opener instead of the engine. The link
// shim's capture-phase listener runs first; what it handled arrives here already
// default-prevented.
'use strict';
var OPENED_PROTOCOLS = ['http:', 'https:', 'mailto:', 'tel:'];
window.addEventListener('click', function (event) {
  if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) {
    return;
  }
  var path = event.composedPath();
  var link = null;
  for (var i = 0; i < path.length; i++) {
    if (path[i].tagName === 'A') {
      link = path[i];
      break;
    }
  }
  if (!link || !link.hasAttribute('href')) {
    return;
  }
  var target = link.getAttribute('target');
  if (target === null) {
    var base = document.querySelector('base');
    target = base ? base.target : null;
  }
  if (target !== '_blank' && !event.ctrlKey && !event.shiftKey) {
    return;
  }
  if (OPENED_PROTOCOLS.indexOf(link.protocol) === -1) {
    return;
  }
  event.preventDefault();
  window.__corvellanBridge.invoke('plugin:opener|open_url', { url: link.href })
    .then(undefined, function () {});
});
