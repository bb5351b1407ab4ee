// SPDX-License-Identifier: MIT
// The dialog component's page script (a function body; the shell wraps it): alert and
// confirm ask the shell's message dialog. alert returns at once; confirm returns a
// promise of whether the answer was "Ok".
'use strict';
window.alert = function (message) {
  window.__corvellanBridge.invoke('plugin:dialog|message', { message: message.toString() })
    .then(undefined, function () {});
};
window.confirm = async function (message) {
  var answer = await window.__corvellanBridge.invoke('plugin:dialog|message',
    { message: message.toString(), buttons: 'OkCancel' });
  return answer === 'Ok';
};
