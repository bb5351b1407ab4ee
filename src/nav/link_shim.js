// SPDX-License-Identifier: MIT
// Link shim: routes what a page opens outside itself (mail, telephone and SMS links,
// new-tab links and pop-ups to other origins, explicit requests) into one top-level
// navigation to "corvellan://open?u=<target>", which the shell's navigation policy
// cancels and judges. It never decides what is allowed; it only routes.
(function () {
  'use strict';
  if (window.__corvellanLinkShim) {
    return;
  }
  window.__corvellanLinkShim = true;

  var openExternal = function (url) {
    window.location.href = 'corvellan://open?u=' + encodeURIComponent(url);
  };
  window.__corvellanOpenExternal = openExternal;

  // The resolved URL when `text` resolves against the page's address to another
  // origin; null otherwise (same origin, or not resolvable).
  var otherOrigin = function (text) {
    try {
      var resolved = new URL(text, window.location.href);
      return resolved.origin !== window.location.origin ? resolved : null;
    } catch (e) {
      return null;
    }
  };

  var pageOpen = window.open;
  window.open = function (url, target, features) {
    if (typeof url === 'string' && url !== '') {
      var resolved = otherOrigin(url);
      if (resolved) {
        openExternal(resolved.href);
        return null;
      }
    }
    return pageOpen ? pageOpen.call(window, url, target, features) : null;
  };

  var mailType = /^(?:mailto|tel|sms):/i;

  document.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0) {
      return;
    }
    if (event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) {
      return;
    }
    var start = event.target;
    if (!start || typeof start.closest !== 'function') {
      return;
    }
    var link = start.closest('a[href]');
    if (!link) {
      return;
    }
    var href = link.getAttribute('href');
    if (!href) {
      return;
    }
    if (mailType.test(href)) {
      event.preventDefault();
      openExternal(href);
      return;
    }
    if (link.target === '_blank') {
      var resolved = otherOrigin(href);
      if (resolved) {
        event.preventDefault();
        openExternal(resolved.href);
      }
    }
  }, true);
})();
