// SPDX-License-Identifier: MIT
// The window component's page script (a function body; the shell wraps it): drag
// regions. A main-button press (single or double) inside an element marked with
// data-corvellan-drag-region asks the shell to move the window (or to toggle its
// maximised state on a double press) instead of starting a text selection.
'use strict';
var ATTRIBUTE = 'data-corvellan-drag-region';
var CLICKABLE_TAGS = ['A', 'BUTTON', 'INPUT', 'SELECT', 'TEXTAREA', 'LABEL', 'SUMMARY'];
var CLICKABLE_ROLES = ['button', 'link', 'menuitem', 'tab', 'checkbox', 'radio', 'switch', 'option'];

function isClickable(element) {
  if (CLICKABLE_TAGS.indexOf(element.tagName) !== -1) {
    return true;
  }
  var editable = element.getAttribute('contenteditable');
  if (editable !== null && editable !== 'false') {
    return true;
  }
  var tabindex = element.getAttribute('tabindex');
  if (tabindex !== null && tabindex !== '-1') {
    return true;
  }
  return CLICKABLE_ROLES.indexOf(element.getAttribute('role')) !== -1;
}

// Whether the press starts a drag: the first element of its path that carries the
// attribute with a value this script knows decides, unless a clickable element without
// the attribute comes first. "false" blocks, "deep" admits presses anywhere inside, ""
// and "true" admit presses on the element itself only.
function startsDrag(path) {
  for (var i = 0; i < path.length; i++) {
    var element = path[i];
    if (!(element instanceof Element)) {
      continue;  // a shadow root, the document, the window
    }
    var value = element.getAttribute(ATTRIBUTE);
    if (value !== null) {
      if (value === 'false') {
        return false;
      }
      if (value === 'deep') {
        return true;
      }
      if (value === '' || value === 'true') {
        return i === 0;
      }
      continue;
    }
    if (isClickable(element)) {
      return false;
    }
  }
  return false;
}

document.addEventListener('mousedown', function (event) {
  if (event.button !== 0 || (event.detail !== 1 && event.detail !== 2)) {
    return;
  }
  if (!startsDrag(event.composedPath())) {
    return;
  }
  event.preventDefault();
  event.stopImmediatePropagation();
  var command = event.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
  window.__corvellanBridge.invoke(command).then(undefined, function () {});
});
