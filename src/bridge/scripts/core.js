// SPDX-License-Identifier: MIT
// The bridge's core: the pattern record, `ipc`, one-shot and lasting callbacks,
// `invoke`, `convertFileSrc` and the delivery of shell events to the page's listeners.
(function () {
  'use strict';
  var bridge = window.__corvellanBridge;
  var getRandomValues = window.crypto.getRandomValues.bind(window.crypto);
  var callbacks = new Map();

  bridge.plugins = bridge.plugins || {};
  bridge.pattern = Object.freeze({ pattern: 'brownfield' });
  bridge.callbacks = callbacks;

  bridge.ipc = function (message) {
    bridge.postMessage(message);
  };

  // A fresh random id that no live callback holds.
  function newId() {
    var id;
    do {
      id = getRandomValues(new Uint32Array(1))[0];
    } while (callbacks.has(id));
    return id;
  }

  bridge.transformCallback = function (callback, once) {
    var id = newId();
    callbacks.set(id, function (data) {
      if (once) {
        callbacks.delete(id);
      }
      return callback && callback(data);
    });
    return id;
  };

  bridge.unregisterCallback = function (id) {
    callbacks.delete(id);
  };

  bridge.runCallback = function (id, data) {
    var callback = callbacks.get(id);
    if (callback) {
      callback(data);
    }
  };

  // Calls made before `ipc` exists wait here; the bridge object is looked at every
  // 50 ms until it does.
  var queue = [];
  var polling = false;
  function flushWhenReady() {
    if (polling) {
      return;
    }
    polling = true;
    var timer = setInterval(function () {
      if (typeof bridge.ipc !== 'function') {
        return;
      }
      clearInterval(timer);
      polling = false;
      var waiting = queue;
      queue = [];
      waiting.forEach(function (message) {
        bridge.ipc(message);
      });
    }, 50);
  }

  bridge.invoke = function (cmd, payload, options) {
    if (payload === undefined) {
      payload = {};
    }
    return new Promise(function (resolve, reject) {
      var callback = bridge.transformCallback(function (result) {
        resolve(result);
        bridge.unregisterCallback(error);
      }, true);
      var error = bridge.transformCallback(function (reason) {
        reject(reason);
        bridge.unregisterCallback(callback);
      }, true);
      var message = { cmd: cmd, callback: callback, error: error, payload: payload, options: options };
      if (typeof bridge.ipc === 'function') {
        bridge.ipc(message);
      } else {
        queue.push(message);
        flushWhenReady();
      }
    });
  };

  bridge.convertFileSrc = function (path, protocol) {
    return (protocol || 'asset') + '://localhost/' + encodeURIComponent(path);
  };

  // Delivers a shell event to the listeners whose ids are given. The listener table,
  // event name → listener id → callback id, exists once a listener has been registered.
  Object.defineProperty(window, '__internal_unstable_listeners_function_id__', {
    value: function (eventData, ids) {
      var table = window.__internal_unstable_listeners_object_id__;
      var listeners = table && eventData && table[eventData.event];
      if (!listeners) {
        return;
      }
      for (var i = 0; i < ids.length; i++) {
        var handlerId = listeners[ids[i]];
        if (handlerId !== undefined) {
          bridge.runCallback(handlerId, eventData);
        }
      }
    }
  });
})();
