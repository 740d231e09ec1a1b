// Runs the page from src/ in headless Chromium under the program's own
// content-security policy, with a stand-in for the shell's global object
// (`window.vmdShell`) and a paused fake clock.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';
import { tmpdir } from 'node:os';
import { chromium } from 'playwright-core';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const ORIGIN = 'http://vorlen.test';
export const T0 = Date.parse('2025-03-01T10:00:00Z');

// The policy the program sends with the page: the build compiles it from the
// same file.
export function contentSecurityPolicy() {
  const app = JSON.parse(readFileSync(join(root, 'backend/config/app.json'), 'utf8'));
  assert.match(app.contentSecurityPolicy, /default-src/);
  return app.contentSecurityPolicy;
}

// The studio site domain the build writes into app.js (its CMake default).
export const SITE_DOMAIN = (() => {
  const m = /set\(VORLEN_STUDIO_SITE_DOMAIN "([^"]*)"/.exec(
    readFileSync(join(root, 'CMakeLists.txt'), 'utf8'));
  assert.ok(m, 'VORLEN_STUDIO_SITE_DOMAIN default not found');
  return m[1];
})();

const POLICY = contentSecurityPolicy();
const TYPES = { html: 'text/html', css: 'text/css', js: 'text/javascript', png: 'image/png' };
const PAGE_FILES = new Map(['index.html', 'styles.css', 'app.js', 'logo.png'].map((name) => {
  let body = readFileSync(join(root, 'src', name));
  if (name === 'app.js') {
    const text = body.toString('utf8');
    assert.ok(text.includes('@VORLEN_STUDIO_SITE_DOMAIN@'), 'app.js lost its domain placeholder');
    body = Buffer.from(text.replaceAll('@VORLEN_STUDIO_SITE_DOMAIN@', SITE_DOMAIN));
  }
  return [`/${name}`, { body, type: TYPES[name.split('.').pop()] }];
}));
export const PNG_1x1 = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==',
  'base64');

let browser;
before(async () => {
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
});
after(async () => {
  await browser?.close();
});

// The stand-in for the shell's global object, installed before app.js runs.
// Each reply is { value }, { reject: 'text' } or { hold: true }; a list of
// replies is used in order, its last one for every further call.
function standIn(config) {
  const replies = config.replies;
  const calls = [];
  const held = [];
  const handlers = [];
  const problems = [];
  const copy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const next = (name) => {
    const r = replies[name];
    if (Array.isArray(r)) return r.length > 1 ? r.shift() : r[0];
    return r === undefined ? { value: null } : r;
  };
  function invoke(name, args) {
    calls.push({ name, args: copy(args) });
    const reply = next(name);
    return new Promise((resolve, reject) => {
      const entry = { name, args: copy(args), resolve, reject };
      if (reply.hold) held.push(entry);
      else queueMicrotask(() => settle(entry, reply));
    });
  }
  function settle(entry, reply) {
    if ('reject' in reply) entry.reject(reply.reject);
    else entry.resolve(copy(reply.value));
  }
  let nextId = 1;
  function listen(event, handler) {
    const id = nextId++;
    handlers.push({ event, handler, id });
    return Promise.resolve(() => {});
  }
  window.__standin = {
    calls,
    held,
    handlers,
    problems,
    setReply(name, reply) { replies[name] = reply; },
    release(name, reply, match) {
      const fits = (h) => h.name === name &&
        Object.entries(match || {}).every(([k, v]) => h.args && h.args[k] === v);
      const i = held.findIndex(fits);
      if (i < 0) throw new Error(`no held call of ${name}`);
      const [entry] = held.splice(i, 1);
      settle(entry, reply);
    },
    fire(event, payload) {
      for (const h of handlers) if (h.event === event) h.handler({ event, payload, id: h.id });
    },
  };
  window.addEventListener('error', (e) => problems.push(`error: ${e.message}`));
  window.addEventListener('unhandledrejection', (e) => problems.push(`unhandled rejection: ${e.reason}`));
  document.addEventListener('securitypolicyviolation',
    (e) => problems.push(`policy: ${e.violatedDirective} ${e.blockedURI}`));
  Object.defineProperty(window, 'vmdShell', {
    value: Object.freeze({
      core: Object.freeze({ invoke }),
      event: Object.freeze({ listen, unlisten: () => Promise.resolve() }),
    }),
    enumerable: true,
  });
}

const DEFAULT_REPLIES = {
  auth_get_state: { value: { authenticated: false, user: null, studio: null, adminUnlocked: false } },
  check_for_update: { value: { available: false, currentVersion: '1.0.9', latestVersion: '1.0.9', notes: '' } },
  check_download_path: { value: { exists: true, studio_folder_exists: false, file_count: 0, total_bytes: 0 } },
  get_download_catalog: { value: { studio: null, files: null, playlists: null, postings: null, stats: null } },
  get_queue_status: { value: queueStatus() },
  switch_studio: { value: queueStatus() },
};

export function queueStatus(fields = {}) {
  const s = { queued: 0, active: 0, completed: 0, failed: 0, bytesDownloaded: 0, totalBytes: 0,
    studioId: 7, downloadPath: null, maxConcurrent: 1, bandwidthLimit: 0, paused: false, ...fields };
  s.total ??= s.queued + s.active + s.completed + s.failed;
  s.percentage ??= s.total ? (s.completed / s.total) * 100 : 0;
  return s;
}

export const STUDIO = { id: 7, name: 'Maple Films', url: 'maple' };
export const USER = { email: 'ann@example.org', name: 'Ann', picture: null };
export function signedIn(fields = {}) {
  return { authenticated: true, user: USER, studio: STUDIO, adminUnlocked: false, ...fields };
}

// A signed-in page with its start-up calls forgotten.
export async function withSignedIn(replies, fn) {
  return withPage({ replies: { auth_get_state: { value: signedIn() }, ...replies } }, async (h) => {
    await h.clearCalls();
    await h.eval(() => zrt.e.div__activity_log.replaceChildren());
    await fn(h);
  });
}

// Opens the page. `replies` adds to or replaces the default replies.
export async function openPage({ replies = {}, viewport = { width: 1280, height: 900 } } = {}) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const outside = [];
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  const consoleLines = [];
  page.on('console', (m) => consoleLines.push(`${m.type()}: ${m.text()}`));
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.origin === ORIGIN && PAGE_FILES.has(url.pathname)) {
      const file = PAGE_FILES.get(url.pathname);
      return route.fulfill({ status: 200, body: file.body,
        headers: { 'content-type': file.type, 'content-security-policy': POLICY } });
    }
    if (url.protocol === 'https:' && url.pathname.endsWith('.png')) {
      return route.fulfill({ status: 200, body: PNG_1x1, headers: { 'content-type': 'image/png' } });
    }
    outside.push(url.href);
    return route.abort();
  });
  await page.addInitScript(standIn, { replies: { ...DEFAULT_REPLIES, ...replies } });
  await page.clock.install({ time: T0 });
  await page.clock.pauseAt(T0 + 1000);
  await page.goto(`${ORIGIN}/index.html`);
  const h = new PageHarness(page, context, outside, pageErrors);
  h.console = consoleLines;
  return h;
}

export class PageHarness {
  constructor(page, context, outside, pageErrors) {
    this.page = page;
    this.context = context;
    this.outside = outside;
    this.pageErrors = pageErrors;
  }

  eval(fn, arg) {
    return this.page.evaluate(fn, arg);
  }

  calls() {
    return this.eval(() => window.__standin.calls);
  }

  async names() {
    return (await this.calls()).map((c) => c.name);
  }

  async callsOf(name) {
    return (await this.calls()).filter((c) => c.name === name).map((c) => c.args);
  }

  clearCalls() {
    return this.eval(() => { window.__standin.calls.length = 0; });
  }

  setReply(name, reply) {
    return this.eval(([n, r]) => window.__standin.setReply(n, r), [name, reply]);
  }

  // Answers the oldest held call of `name` (whose arguments include `match`).
  release(name, reply, match) {
    return this.eval(([n, r, m]) => window.__standin.release(n, r, m), [name, reply, match]);
  }

  held() {
    return this.eval(() => window.__standin.held.map((h) => h.name));
  }

  fire(event, payload) {
    return this.eval(([e, p]) => window.__standin.fire(e, p), [event, payload]);
  }

  // Lets pending replies and their handlers run.
  settle() {
    return this.eval(() => new Promise((resolve) => queueMicrotask(resolve)));
  }

  // The activity log, newest first: [type, message].
  log() {
    return this.eval(() => Array.from(zrt.e.div__activity_log.children).map((d) => {
      const type = d.className.replace('log-entry', '').trim();
      const stamp = d.firstChild.textContent;
      return [type, d.textContent.slice(stamp.length + 1), /^\[.+\]$/.test(stamp)];
    })).then((rows) => rows.map(([type, text, stamped]) => {
      assert.ok(stamped, `log line without a time stamp: ${text}`);
      return [type, text];
    }));
  }

  text(key) {
    return this.eval((k) => zrt.e[k].textContent, key);
  }

  display(key) {
    return this.eval((k) => zrt.e[k].style.display, key);
  }

  value(key) {
    return this.eval((k) => zrt.e[k].value, key);
  }

  global(name) {
    // The script's state lives in global bindings of the classic script.
    return this.eval((n) => (0, eval)(n), name);
  }

  click(key) {
    return this.eval((k) => zrt.e[k].click(), key);
  }

  // Types into a box as a user would: one input event per character.
  async type(key, text, { clear = true } = {}) {
    const selector = await this.selector(key);
    if (clear) await this.page.fill(selector, '');
    await this.page.type(selector, text);
  }

  async selector(key) {
    const handle = await this.eval((k) => zrt.e[k].getAttribute('zrt'), key);
    return `[zrt="${handle}"]`;
  }

  // The answer to the open modal: true presses OK, false Cancel.
  async answerModal(ok) {
    assert.equal(await this.display('div__modal'), 'block', 'no modal is open');
    await this.click(ok ? 'button__modal__confirm' : 'button__modal__cancel');
    await this.settle();
  }

  runFor(ms) {
    return this.page.clock.runFor(ms);
  }

  async screenshot(name) {
    const path = join(tmpdir(), `vorlen-page-${name}.png`);
    await this.page.screenshot({ path, fullPage: true });
    return path;
  }

  // Closes the page; fails on an uncaught error, an unhandled rejection, a
  // policy violation or a request that left the page's own files.
  async close() {
    const problems = await this.eval(() => window.__standin.problems).catch(() => []);
    await this.context.close();
    assert.deepEqual([...problems, ...this.pageErrors], [], 'the page reported problems');
    assert.deepEqual(this.outside, [], 'the page reached outside its own files');
  }
}

// Runs fn with a fresh page and closes it, also when fn fails.
export async function withPage(options, fn) {
  const h = await openPage(options);
  let failed = false;
  try {
    await fn(h);
  } catch (e) {
    failed = true;
    await h.context.close().catch(() => {});
    throw e;
  } finally {
    if (!failed) await h.close();
  }
}

// Generous: a loaded machine opens pages slowly; a hung page still fails.
export const TIMEOUT = { timeout: 90000 };
