// SPDX-License-Identifier: MIT
// window.ipc: hands a text to the shell's script message handler `ipc`. The handler is
// taken now, at document start, before any script of the page runs.
(function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.ipc;
  var post = handler ? handler.postMessage.bind(handler) : null;
  var ipc = Object.freeze({
    postMessage: function (message) {
      if (!post) {
        throw new Error('the shell offers no message handler here');
      }
      post(message);
    }
  });
  Object.defineProperty(window, 'ipc', { value: ipc });
})();
