// The page bridge in the real window: command calls, built-in operations and
// their permission check, events from a worker thread, the content-security
// policy and the navigation rule.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { Session, waitFor, windowId, x11 } from './webdriver.mjs';

let session;
let server;
let serverUrl;
const served = [];

before(async () => {
  // Something a blocked request would reach: the tests check it never does.
  server = createServer((req, res) => {
    served.push(req.url);
    res.writeHead(200, { 'content-type': 'image/png' });
    res.end(Buffer.from(PNG_1x1, 'base64'));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  serverUrl = `http://127.0.0.1:${server.address().port}`;
  session = await Session.start();
});
after(async () => {
  await session?.end();
  server?.close();
});

const PNG_1x1 =
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

test('invoke resolves with values and rejects with the plain text of the error', { timeout: 15000 }, async () => {
  const cases = [
    { cmd: 'nope', args: {}, error: 'Command nope not found' },
    { cmd: 'Auth_get_state', args: {}, error: 'Command Auth_get_state not found' },
    // decoded by the dispatcher before any handler runs
    { cmd: 'get_studios', args: {}, prefix: 'invalid args `search` for command `get_studios`' },
    { cmd: 'get_studios', args: { search: 5 }, prefix: 'invalid args `search` for command `get_studios`' },
  ];
  for (const c of cases) {
    const r = await session.run('return vmdShell.core.invoke(args[0], args[1]);', c.cmd, c.args);
    assert.equal(r.ok, false, c.cmd);
    assert.equal(r.type, 'string', `${c.cmd} rejects with a string, not an Error`);
    if (c.error) assert.equal(r.error, c.error);
    else assert.ok(r.error.startsWith(c.prefix), r.error);
  }
  // Replies arrive as values, not as JSON text.
  assert.deepEqual(await session.run('return vmdShell.window.title();'),
    { ok: true, value: 'Vorlen Media Downloader' });
  // A command that resolves: the sign-in state of a fresh home folder.
  assert.deepEqual(await session.run('return vmdShell.core.invoke("auth_get_state", {});'),
    { ok: true, value: { authenticated: false, user: null, studio: null, adminUnlocked: false } });
});

test('built-in operations obey the permission list; only the app page may call', { timeout: 15000 }, async () => {
  const id = windowId();
  const refused = await session.run('return vmdShell.window.setTitle("Hijacked");');
  assert.deepEqual(refused, { ok: false, type: 'string', error: 'Command window.set_title not allowed by ACL' });
  assert.match(x11('xprop', '-id', id, '_NET_WM_NAME'), /= "Vorlen Media Downloader"$/m);
  assert.deepEqual(await session.run('return vmdShell.window.setSize(1200, 800);'), { ok: true, value: null });

  // The opener's own rule: a file link is never opened.
  assert.deepEqual(await session.run('return vmdShell.opener.open("file:///etc/passwd");'),
    { ok: false, type: 'string', error: 'Not allowed to open url file:///etc/passwd' });

  // Messages posted around the injected script lack its token: they count as
  // coming from a foreign page.
  const forged = await session.run(`
    const post = (m) => window.webkit.messageHandlers.vmdShell.postMessage(JSON.stringify(m))
      .then(() => 'resolved', (e) => e.message);
    return [
      await post({ token: 'guess', kind: 'op', name: 'event.listen', args: { event: 'x', handler: 1 } }),
      await post({ token: 'guess', kind: 'invoke', name: 'nope', args: {} }),
    ];`);
  assert.deepEqual(forged.value, ['Command event.listen not allowed by ACL',
    'Command nope not allowed from this page']);

  const frozen = await session.script(
    'return [Object.isFrozen(vmdShell), Object.isFrozen(vmdShell.core), delete window.vmdShell];');
  assert.deepEqual(frozen, [true, true, false]);
});

test('an event emitted on a worker thread reaches the listeners', { timeout: 15000 }, async () => {
  const payload = { text: 'line\u2028break </script><b>"quoted"</b>', n: 7, list: [1, null] };
  const r = await session.run(`
    const seen = { kept: [], removed: [] };
    const unlisten = await vmdShell.event.listen('test-ping', (e) => seen.removed.push(e));
    await vmdShell.event.listen('test-ping', (e) => seen.kept.push(e));
    await unlisten();
    await vmdShell.test.emitFromWorker('test-ping', args[0]);
    await new Promise((resolve) => {
      const poll = () => (seen.kept.length ? resolve() : setTimeout(poll, 20));
      poll();
    });
    return seen;`, payload);
  assert.equal(r.ok, true, JSON.stringify(r));
  assert.equal(r.value.kept.length, 1);
  const [event] = r.value.kept;
  assert.equal(event.event, 'test-ping');
  assert.deepEqual(event.payload, payload);
  assert.equal(typeof event.id, 'number');
  assert.deepEqual(r.value.removed, [], 'an unlistened handler gets nothing');

  const bad = await session.run('return vmdShell.event.listen("bad name!", () => {});');
  assert.equal(bad.ok, false);
  assert.equal(bad.type, 'string');
});

// Emits `count` events from a worker thread (`spacingMs` apart) and tells
// what the page saw: their order, in how many evaluations they came (events
// handed over in one evaluation run before its microtasks) and the time
// from the call to the last one.
async function emitAndCount(event, count, spacingMs) {
  const r = await session.run(`
    const [event, count, spacing] = args;
    const seen = [];
    let evaluations = 0;
    let open = false;
    await vmdShell.event.listen(event, (e) => {
      if (!open) {
        open = true;
        evaluations += 1;
        queueMicrotask(() => { open = false; });
      }
      seen.push(e.payload.n);
    });
    const payloads = Array.from({ length: count }, (_, n) => ({ n }));
    const started = performance.now();
    await vmdShell.test.emitBurstFromWorker(event, payloads, spacing);
    await new Promise((resolve) => {
      const poll = () => (seen.length >= count ? resolve() : setTimeout(poll, 5));
      poll();
    });
    return { seen, evaluations, ms: performance.now() - started };`, event, count, spacingMs);
  assert.equal(r.ok, true, JSON.stringify(r));
  assert.deepEqual(r.value.seen, Array.from({ length: count }, (_, n) => n));
  return r.value;
}

test('a burst of events from a worker arrives whole and in order, many in one evaluation', { timeout: 30000 }, async () => {
  const count = 500;
  const { evaluations } = await emitAndCount('test-burst', count, 0);
  assert.ok(evaluations <= count / 10, `${evaluations} evaluations for ${count} events`);
});

// Each evaluation of events repaints the page: events that keep coming (a
// running job) reach it a few times a second, not once a frame. The back end
// sends evaluations at least 250 ms apart, so between the call and the last
// event there is room for so many of them (and the answer's) and no more,
// however loaded the machine is.
test('events that keep coming reach the page in a few evaluations a second, whole and in order', { timeout: 30000 }, async () => {
  const { evaluations, ms } = await emitAndCount('test-stream', 60, 20);
  // One more for the burst's own answer, which takes the events waiting at
  // that moment ahead of it, whatever the spacing.
  const room = Math.floor(ms / 250) + 2;
  assert.ok(evaluations <= room, `${evaluations} evaluations in ${Math.round(ms)} ms (at most ${room})`);
});

// A status reply must not show a job's end before the page has the events
// of its last files: an answer never passes an event emitted before it.
test('an answer never reaches the page ahead of an event emitted before it', { timeout: 30000 }, async () => {
  const r = await session.run(`
    const seen = [];
    await vmdShell.event.listen('test-order', (e) => seen.push(e.payload.n));
    const seenAtAnswer = [];
    for (let n = 0; n < 6; ++n) {
      await vmdShell.test.emitFromWorker('test-order', { n });
      seenAtAnswer.push(seen.length);
    }
    return { seen, seenAtAnswer };`);
  assert.equal(r.ok, true, JSON.stringify(r));
  assert.deepEqual(r.value.seenAtAnswer, [1, 2, 3, 4, 5, 6]);
  assert.deepEqual(r.value.seen, [0, 1, 2, 3, 4, 5]);
});

test('the policy blocks an http image and fetch, and allows a data image', { timeout: 15000 }, async () => {
  const r = await session.run(`
    const violations = [];
    document.addEventListener('securitypolicyviolation',
      (e) => violations.push(e.violatedDirective.split(' ')[0] + ' ' + e.blockedURI));
    const load = (src) => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve('loaded');
      img.onerror = () => resolve('blocked');
      img.src = src;
    });
    const http = await load(args[0] + '/pixel.png');
    const data = await load('data:image/png;base64,' + args[1]);
    const fetched = await fetch(args[0] + '/fetch').then(() => 'loaded', () => 'blocked');
    await new Promise((resolve) => setTimeout(resolve, 100));
    return { http, data, fetched, violations };`, serverUrl, PNG_1x1);
  assert.equal(r.ok, true, JSON.stringify(r));
  assert.equal(r.value.http, 'blocked');
  assert.equal(r.value.data, 'loaded');
  assert.equal(r.value.fetched, 'blocked');
  assert.ok(r.value.violations.includes(`img-src ${serverUrl}/pixel.png`), r.value.violations.join());
  assert.ok(r.value.violations.some((v) => v.startsWith('connect-src')), r.value.violations.join());
  assert.deepEqual(served, []);
});

test('the folder picker is modal to the window and blocks nobody', { timeout: 20000 }, async () => {
  const main = windowId();
  await session.script(`window.picked = 'pending';
    vmdShell.dialog.open({ directory: true, title: 'Select Download Location' })
      .then((path) => { window.picked = path; }, (e) => { window.picked = 'error: ' + e; });
    return null;`);
  const picker = await waitFor(() => windowId('Select Download Location'), 'the picker');
  const owner = /window id # (0x[0-9a-f]+)/.exec(x11('xprop', '-id', picker, 'WM_TRANSIENT_FOR'));
  assert.equal(Number(owner?.[1]), Number(main), 'the picker belongs to the main window');
  // The page and the back end keep answering while the picker is open.
  assert.equal((await session.run('return vmdShell.window.title();')).value, 'Vorlen Media Downloader');
  assert.equal(await session.script('return window.picked;'), 'pending');
  x11('wmctrl', '-i', '-c', picker);
  await waitFor(async () => (await session.script('return window.picked;')) === null,
    'the cancelled picker to answer nothing');
});

test('the page stays on the app\'s own pages and opens no window', { timeout: 15000 }, async () => {
  const opened = await session.script(
    'const w = window.open(arguments[0] + "/popup"); return w === null;', serverUrl);
  assert.equal(opened, true);
  await session.script('window.location.href = arguments[0] + "/away"; return null;', serverUrl);
  await new Promise((resolve) => setTimeout(resolve, 500));
  assert.equal(await session.url(), 'app://localhost/index.html');
  assert.deepEqual(served, []);
  // The bridge still answers after the refused navigation.
  assert.equal((await session.run('return vmdShell.window.title();')).value, 'Vorlen Media Downloader');
});

test('a deep or huge message posted straight to the channel is refused, and the bridge goes on', { timeout: 30000 }, async () => {
  const r = await session.run(`
    const post = (m) => window.webkit.messageHandlers.vmdShell.postMessage(m)
      .then(() => 'resolved', (e) => e.message);
    const head = '{"token":"guess","kind":"invoke","name":"auth_get_state","args":';
    return [
      // 200 KB of nesting, well formed and cut off
      await post(head + '['.repeat(100000) + ']'.repeat(100000) + '}'),
      await post('['.repeat(200000)),
      await post(head + '{"a":"' + 'x'.repeat(5 * 1024 * 1024) + '"}}'),
    ];`);
  assert.deepEqual(r, { ok: true, value: [
    'message from the page is nested too deeply',
    'message from the page is nested too deeply',
    'message from the page is too large',
  ] });
  assert.deepEqual(await session.run('return vmdShell.core.invoke("auth_get_state", {});'),
    { ok: true, value: { authenticated: false, user: null, studio: null, adminUnlocked: false } });
});

test('a page that replaces the built-ins the bridge uses never gets its token', { timeout: 30000 }, async () => {
  // Every function and accessor of the page below records what it is handed.
  // Whatever looks like a token is then tried as one: each must be refused.
  const r = await session.run(`
    const stringify = JSON.stringify;
    const apply = Reflect.apply;
    const { defineProperty, getOwnPropertyDescriptor, getOwnPropertyNames } = Object;
    const seen = [];
    let busy = false;
    const record = (values) => {
      if (busy) return;
      busy = true;
      try {
        for (let i = 0; i < values.length; i++) {
          const v = values[i];
          if (typeof v === 'string') { seen[seen.length] = v; continue; }
          if (v === null || (typeof v !== 'object' && typeof v !== 'function')) continue;
          try {
            const text = stringify(v);
            if (typeof text === 'string') seen[seen.length] = text;
          } catch (e) {}
          const names = getOwnPropertyNames(v);
          for (let j = 0; j < names.length; j++) {
            const d = getOwnPropertyDescriptor(v, names[j]);
            if (d && typeof d.value === 'string') seen[seen.length] = d.value;
          }
        }
      } finally {
        busy = false;
      }
    };
    const restore = [];
    const replace = (owner, key, descriptor) => {
      const before = getOwnPropertyDescriptor(owner, key);
      defineProperty(owner, key, { configurable: true, ...descriptor });
      restore[restore.length] = () =>
        before ? defineProperty(owner, key, before) : delete owner[key];
    };
    const spy = (owner, key) => {
      const original = owner[key];
      replace(owner, key, { writable: true, value: function (...args) {
        record([this]);
        record(args);
        return apply(original, this, args);
      } });
    };
    for (const [owner, keys] of [
      [JSON, ['stringify', 'parse']],
      [Object, ['assign', 'freeze', 'defineProperty', 'create', 'keys', 'entries']],
      [Reflect, ['apply', 'get', 'set', 'ownKeys']],
      [Function.prototype, ['call', 'apply', 'bind', 'toString']],
      [Promise, ['resolve', 'reject', 'all']],
      [Promise.prototype, ['then', 'catch', 'finally']],
      [Array, ['from', 'isArray']],
      [Array.prototype, ['push', 'map', 'forEach', 'join', 'slice', Symbol.iterator]],
      [Map.prototype, ['get', 'set', 'delete', 'forEach', 'entries', Symbol.iterator]],
      [String.prototype, ['concat', 'replace', 'slice', 'toString']],
      [window, ['String', 'setTimeout']],
    ]) {
      for (const key of keys) spy(owner, key);
    }
    // Accessors the engine consults on ordinary objects and promises.
    for (const key of ['toJSON', 'then']) {
      replace(Object.prototype, key, { get() { record([this]); return undefined; },
        set(v) { record([this, v]); defineProperty(this, key, { value: v, writable: true, configurable: true }); } });
    }
    for (const key of ['token', 'kind', 'name', 'args', 'message']) {
      replace(Object.prototype, key, { get() { record([this]); return undefined; },
        set(v) { record([this, v]); defineProperty(this, key, { value: v, writable: true, enumerable: true, configurable: true }); } });
    }

    let state, title, studios, delivered = null;
    try {
      state = await vmdShell.core.invoke('auth_get_state', { probe: 'page-args' });
      studios = await vmdShell.core.invoke('get_studios').then(() => 'resolved', (e) => e);
      title = await vmdShell.window.title();
      const unlisten = await vmdShell.event.listen('token-probe', (e) => { delivered = e.payload; });
      await vmdShell.test.emitFromWorker('token-probe', { n: 1 });
      for (let i = 0; i < 200 && delivered === null; i++) await new Promise((ok) => setTimeout(ok, 20));
      await unlisten();
    } finally {
      for (let i = restore.length - 1; i >= 0; i--) restore[i]();
    }
    const candidates = [];
    for (const text of seen) for (const m of text.match(/[0-9a-f]{32}/g) || []) candidates.push(m);
    return { state, studios, title, delivered, candidates: [...new Set(candidates)],
             sawPageArgs: seen.some((t) => t.includes('page-args')) };`);
  assert.equal(r.ok, true, JSON.stringify(r));
  const v = r.value;
  // The bridge kept working for the page, and the spies were live while it did.
  assert.deepEqual(v.state, { authenticated: false, user: null, studio: null, adminUnlocked: false });
  assert.ok(v.studios.startsWith('invalid args `search` for command `get_studios`'), v.studios);
  assert.equal(v.title, 'Vorlen Media Downloader');
  assert.deepEqual(v.delivered, { n: 1 });
  assert.ok(v.sawPageArgs, 'the spies saw the page\'s own arguments');

  const forged = await session.run(`
    const results = [];
    for (const token of args[0]) {
      results.push(await window.webkit.messageHandlers.vmdShell.postMessage(JSON.stringify(
        { token, kind: 'invoke', name: 'auth_get_state', args: {} })).then(() => 'accepted', (e) => e.message));
    }
    return results;`, v.candidates);
  assert.deepEqual(forged.value, v.candidates.map(() => 'Command auth_get_state not allowed from this page'),
    'a token the page saw opened the bridge');
});
