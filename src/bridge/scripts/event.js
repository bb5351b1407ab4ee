// SPDX-License-Identifier: MIT
// The event component's page script (a function body; the shell wraps it): the
// event-listener global, which removes a listener from the table that event delivery
// reads.
'use strict';
Object.defineProperty(window, '__corvellanEvents', {
  value: {
    unregisterListener: function (event, id) {
      var table = window.__internal_unstable_listeners_object_id__;
      var listeners = table && table[event];
      if (listeners) {
        delete listeners[id];
      }
    }
  }
});
