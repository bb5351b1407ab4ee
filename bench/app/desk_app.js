// SPDX-License-Identifier: MIT
// A desk page's own script for bench/app/startup.py --app-script: a little of what a web
// application runs as it loads (a class, closures, promises, fetch, Intl, URL).
class Store { constructor() { this.items = new Map(); this.listeners = []; }
  set(k, v) { this.items.set(k, v); this.listeners.forEach((f) => f(k, v)); }
  on(f) { this.listeners.push(f); return () => { this.listeners = this.listeners.filter((g) => g !== f); }; } }
const store = new Store();
const fmt = new Intl.NumberFormat('en-GB');
async function load(path) { try { const r = await fetch(path); return r.ok ? await r.text() : ''; } catch (e) { return String(e); } }
function render(list) { const ul = document.createElement('ul');
  for (const [k, v] of list) { const li = document.createElement('li'); li.textContent = `${k}: ${fmt.format(v)}`; ul.appendChild(li); }
  document.body.appendChild(ul); }
store.on((k, v) => { if (k === 'done') render([...store.items].filter(([x]) => x !== 'done')); });
const data = JSON.parse(JSON.stringify(Array.from({ length: 50 }, (_, i) => ({ id: i, n: i * 3.5, tags: ['a', 'b'].map((t) => t + i) }))));
data.forEach(({ id, n }) => store.set('item-' + id, n));
const u = new URL('/api/items?x=1', location.href); u.searchParams.set('y', '2');
document.addEventListener('click', (e) => { const a = e.target.closest('a'); if (a) console.log(a.href); });
Promise.all([load(u.pathname), new Promise((r) => setTimeout(r, 10))]).then(() => store.set('done', 1));
const re = /item-(\d+)/g; let m; const ids = []; while ((m = re.exec([...store.items.keys()].join(' ')))) ids.push(+m[1]);
window.app = { store, ids, sum: ids.reduce((a, b) => a + b, 0), sorted: [...ids].sort((a, b) => b - a), s: Symbol('x'), w: new WeakMap(), proxy: new Proxy({}, { get: (t, k) => k }) };
