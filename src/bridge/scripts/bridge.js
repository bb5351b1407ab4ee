// SPDX-License-Identifier: MIT
// The shell marker flag and the bridge object, which the scripts after this one fill.
(function () {
  'use strict';
  Object.defineProperty(window, '__corvellanDesktop', { value: true });
  if (!window.__corvellanBridge) {
    Object.defineProperty(window, '__corvellanBridge', { value: {} });
  }
})();
