// SPDX-License-Identifier: MIT
// The transport: carries one call to the shell and settles it with the answer. First a
// POST on the bridge's request scheme; once such a fetch itself fails (the page's
// content security policy may block the scheme, for example), the script message
// handler for the rest of the page's life.
//
// The invoke key lives only in this closure. Everything the transport calls on the way
// out is taken now, before any script of the page runs, and nothing that holds the key
// is ever handed to a function the page could have replaced: the request headers go to
// fetch as a record without a prototype (a Headers object would be read through its
// replaceable iterator), and the message text is put together by concatenation (not by
// JSON.stringify, which would ask the page's toJSON).
(function () {
  'use strict';
  var bridge = window.__corvellanBridge;
  var invokeKey = '@@INVOKE_KEY@@';
  var doFetch = window.fetch.bind(window);
  var HeadersType = window.Headers;
  var headersGet = HeadersType.prototype.get;
  var headersForEach = HeadersType.prototype.forEach;
  var stringify = JSON.stringify;
  var postMessage = window.ipc.postMessage;
  var apply = Reflect.apply;
  var encode = encodeURIComponent;
  var assign = Object.assign;
  var isArray = Array.isArray;
  var arrayFrom = Array.from;
  var isView = ArrayBuffer.isView;
  var fromEntries = Object.fromEntries;
  var ArrayBufferType = ArrayBuffer;
  var Uint8ArrayType = Uint8Array;
  var MapType = Map;
  var warn = console.warn.bind(console);
  var invokeKeyJson = stringify(invokeKey);
  var useMessages = false;

  var OWN_HEADERS = {
    __proto__: null,
    'content-type': true,
    'corvellan-callback': true,
    'corvellan-error': true,
    'corvellan-invoke-key': true
  };

  function header(headers, name) {
    return apply(headersGet, headers, [name]);
  }

  // Inside JSON text a Map is an object, and a Uint8Array or ArrayBuffer an array of
  // byte values.
  function jsonReplacer(key, value) {
    if (value instanceof MapType) {
      return fromEntries(value);
    }
    if (value instanceof Uint8ArrayType) {
      return arrayFrom(value);
    }
    if (value instanceof ArrayBufferType) {
      return arrayFrom(new Uint8ArrayType(value));
    }
    return value;
  }

  function isBinary(payload) {
    return payload instanceof ArrayBufferType || isView(payload) || isArray(payload);
  }

  // The bytes of a binary payload: an ArrayBuffer or a view as they are, an array as
  // the byte values it lists.
  function bytesOf(payload) {
    if (isArray(payload)) {
      return new Uint8ArrayType(payload);
    }
    if (payload instanceof ArrayBufferType) {
      return new Uint8ArrayType(payload);
    }
    return new Uint8ArrayType(payload.buffer, payload.byteOffset, payload.byteLength);
  }

  function jsonText(value) {
    var text = stringify(value, jsonReplacer);
    return text === undefined ? 'null' : text;
  }

  function settle(message, ok, data) {
    bridge.runCallback(ok ? message.callback : message.error, data);
  }

  function sendByMessage(message) {
    var payload = message.payload;
    if (isBinary(payload)) {
      payload = arrayFrom(bytesOf(payload));
    }
    var options = assign({ __proto__: null }, message.options);
    options.customProtocolIpcBlocked = true;
    // The key and the two ids come first, in this order: the shell checks the key before
    // it parses anything, and can answer a call that is over its bounds unparsed.
    postMessage('{"invokeKey":' + invokeKeyJson +
                ',"callback":' + stringify(message.callback) +
                ',"error":' + stringify(message.error) +
                ',"cmd":' + stringify(String(message.cmd)) +
                ',"payload":' + jsonText(payload) +
                ',"options":' + jsonText(options) + '}');
  }

  function readAnswer(message, response) {
    var ok = header(response.headers, 'Corvellan-Outcome') === 'ok';
    var type = (header(response.headers, 'Content-Type') || '').split(';')[0].trim();
    var body = type === 'application/json' ? response.json()
      : type === 'text/plain' ? response.text()
        : response.arrayBuffer();
    body.then(function (data) {
      settle(message, ok, data);
    }, function (e) {
      settle(message, false, String(e));
    });
  }

  function sendByScheme(message) {
    var headers = { __proto__: null };
    var extra = message.options && message.options.headers;
    if (extra) {
      apply(headersForEach, new HeadersType(extra), [function (value, name) {
        if (!OWN_HEADERS[name]) {
          headers[name] = value;
        }
      }]);
    }
    var payload = message.payload;
    var body;
    if (isBinary(payload)) {
      body = bytesOf(payload);
      headers['Content-Type'] = 'application/octet-stream';
    } else {
      body = jsonText(payload);
      headers['Content-Type'] = 'application/json';
    }
    headers['Corvellan-Callback'] = String(message.callback);
    headers['Corvellan-Error'] = String(message.error);
    headers['Corvellan-Invoke-Key'] = invokeKey;
    doFetch('ipc://localhost/' + encode(message.cmd), { __proto__: null, method: 'POST', body: body, headers: headers })
      .then(function (response) {
        readAnswer(message, response);
      }, function (e) {
        warn('the bridge request scheme failed (' + e + '); calls go through the message handler from now on');
        useMessages = true;
        sendByMessage(message);
      });
  }

  bridge.postMessage = function (message) {
    if (useMessages) {
      sendByMessage(message);
    } else {
      sendByScheme(message);
    }
  };
})();
