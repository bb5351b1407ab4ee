// SPDX-License-Identifier: MIT
// The path component's page script (a function body; the shell wraps it): the
// platform's path separators.
'use strict';
window.__corvellanBridge.plugins.path = { sep: '/', delimiter: ':' };
