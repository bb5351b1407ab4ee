// SPDX-License-Identifier: MIT
// Which window and web view this page is in. The shell writes the label in.
(function () {
  'use strict';
  var label = '@@WINDOW_LABEL@@';
  window.__corvellanBridge.metadata = {
    currentWindow: { label: label },
    currentWebview: { label: label }
  };
})();
