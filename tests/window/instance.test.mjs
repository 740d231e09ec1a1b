// Two starts on one home folder: the second hands over to the first (its
// window comes to the front) or says that the program is already running, and
// ends; the first runs on with its saved files untouched. The lock in the home
// holds without a session bus; with one, the desktop's single-instance service
// brings the window up, for the program of the same home only.
import { spawn } from 'node:child_process';
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { waitFor, windowId, x11 } from './webdriver.mjs';
import { Machine, Service, account } from './harness.mjs';

const TITLE = 'Vorlen Media Downloader';
const MESSAGE = 'Vorlen Media Downloader is already running.';

let service;
before(async () => {
  service = await Service.start({
    accounts: [account('ivy', 501)],
    studios: [{ id: 501, name: 'Ivy', url: 'ivy', files: [] }],
  });
});
after(() => service?.stop());

function machine(t, env) {
  const m = new Machine(service, env);
  t.after(() => m.stop());
  return m;
}

// Starts the program as a user does (no WebDriver) on the home of `m`.
// `env` entries of null are taken out of the environment.
function start(m, env = {}) {
  const full = {
    ...process.env,
    HOME: m.home,
    XDG_CONFIG_HOME: join(m.home, '.config'),
    XDG_DATA_HOME: join(m.home, '.local/share'),
    XDG_CACHE_HOME: join(m.home, '.cache'),
    VORLEN_TEST_CONNECT_TO: service.connectTo,
    VORLEN_TEST_CA_FILE: service.caFile,
    MESA_SHADER_CACHE_DISABLE: 'true',
    ...m.extraEnv,
    ...env,
  };
  for (const [k, v] of Object.entries(full)) if (v === null) delete full[k];
  const child = spawn(process.env.VORLEN_PROGRAM, [], { env: full, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const ended = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  let done = false;
  ended.then(() => { done = true; });
  return {
    pid: child.pid,
    ended,
    done: () => done,
    stderr: () => stderr,
    kill: () => { if (!done) child.kill('SIGKILL'); },
  };
}

// The X windows of process `pid`: [{ id, title }].
function windowsOf(pid) {
  let listing = '';
  try {
    listing = x11('wmctrl', '-lp');
  } catch {
    return []; // a window went away while wmctrl read it
  }
  return listing.split('\n').map((l) => l.split(/\s+/)).filter((f) => Number(f[2]) === pid)
    .map((f) => ({ id: f[0], title: f.slice(4).join(' ') }));
}

// Waits for a second start to end and returns its status and standard error.
async function ends(second, what) {
  await waitFor(() => second.done(), `${what} to end`, 20000);
  return { ...(await second.ended), stderr: second.stderr() };
}

// A saved queue for the first program to load, and how its files stand.
function seedState(m) {
  const folder = m.path('.vorlen-downloader');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, 'state.json'), JSON.stringify({
    queue: [], failed: [], bytes_downloaded: 3, completed_bytes: 5, total_bytes: 9,
    completed_paths: [], download_path: m.path('Media'),
  }));
}
function savedFiles(m) {
  const folder = m.path('.vorlen-downloader');
  const out = {};
  for (const name of readdirSync(folder)) {
    const st = statSync(join(folder, name));
    out[name] = { mtime: st.mtimeMs, ino: st.ino, text: readFileSync(join(folder, name), 'utf8') };
  }
  out.home = readdirSync(m.home).sort();
  return out;
}
const queueStatus = (s) => s.run('return vmdShell.core.invoke("get_queue_status", {});');

test('a second start on the same home says the program is already running and ends non-zero, ' +
  'with and without a display and a session bus; the first runs on untouched', { timeout: 90000 }, async (t) => {
  const m = machine(t);
  seedState(m);
  const s = await m.start();
  const before = await queueStatus(s);
  assert.equal(before.value.totalBytes, 9, 'the first loaded the saved queue');
  const saved = savedFiles(m);

  const cases = [
    { name: 'no display', env: { DISPLAY: null }, dialog: false },
    { name: 'a display, the session bus switched off', env: { DBUS_SESSION_BUS_ADDRESS: 'disabled:' },
      dialog: true },
    { name: 'a display, a session bus address that leads nowhere',
      env: { DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(m.root, 'no-bus')}` }, dialog: true },
  ];
  for (const c of cases) {
    const second = start(m, c.env);
    t.after(() => second.kill());
    if (c.dialog) {
      // The message box stays until the user answers it.
      const [box] = await waitFor(() => {
        const w = windowsOf(second.pid);
        return w.length > 0 && w;
      }, `${c.name}: the message box`, 20000);
      assert.equal(box.title, TITLE, c.name);
      assert.equal(second.done(), false, `${c.name}: waits for the box to be answered`);
      x11('wmctrl', '-i', '-c', box.id);
    }
    const result = await ends(second, c.name);
    assert.deepEqual([result.code, result.stderr.trim()], [1, MESSAGE], c.name);

    // The first still answers, as it was, and its saved files are as they were.
    assert.deepEqual(await queueStatus(s), before, c.name);
    assert.ok(m.running(), c.name);
    assert.deepEqual(savedFiles(m), saved, c.name);
  }
  assert.equal(windowId(), (await waitFor(() => windowsOf(m.pid)[0], 'the first window')).id,
    'one program window');
  await m.close();

  // The first gone, the lock is free: the next start runs.
  const next = start(m);
  t.after(() => next.kill());
  await waitFor(() => windowsOf(next.pid).some((w) => w.title === TITLE), 'the next start\'s window', 20000);
  assert.equal(next.done(), false);
});

// A session bus of the test's own, ended with the test. It starts no
// services of its own (the web engine would ask for the accessibility bus).
async function sessionBus(t) {
  const root = join(service.dir, 'bus');
  mkdirSync(root, { recursive: true });
  const config = join(root, 'session.conf');
  writeFileSync(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=${root}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`);
  const bus = spawn('dbus-daemon', [`--config-file=${config}`, '--nofork', '--print-address=1'],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  t.after(() => bus.kill('SIGTERM'));
  return new Promise((resolve, reject) => {
    createInterface({ input: bus.stdout }).once('line', resolve);
    bus.once('exit', (code) => reject(new Error(`dbus-daemon ended (${code})`)));
  });
}

const activeWindow = () => {
  const id = /window id # (0x[0-9a-f]+)/.exec(x11('xprop', '-root', '_NET_ACTIVE_WINDOW'));
  return id ? Number(id[1]) : 0;
};
const wmState = (id) => x11('xprop', '-id', id, '_NET_WM_STATE');

// Another window takes the focus, as a user's other program would. Each has a
// title of its own: found by an earlier one's title, the window asked to the
// front could be the old one while the new one maps and takes the focus.
let others = 0;
async function focusElsewhere(t) {
  const title = `vorlen-test-other-${process.pid}-${++others}`;
  const other = spawn('xmessage', ['-title', title, 'another program'], { stdio: 'ignore' });
  t.after(() => other.kill());
  const id = await waitFor(() => windowId(title), 'the other window');
  // Asked again until it holds: a window that maps or presents itself late
  // (a program still starting) can take the focus back after the first ask.
  await waitFor(() => {
    if (activeWindow() === Number(id)) return true;
    x11('wmctrl', '-i', '-a', id);
    return false;
  }, 'the other window to be active');
  return Number(id);
}

test('with a session bus, a second start brings the first window to the front and ends; ' +
  'a program of another home on that bus is not asked', { timeout: 120000 }, async (t) => {
  const bus = await sessionBus(t);
  const m = machine(t, { DBUS_SESSION_BUS_ADDRESS: bus });
  seedState(m);
  const s = await m.start();
  const before = await queueStatus(s);
  const saved = savedFiles(m);
  const first = Number((await waitFor(() => windowsOf(m.pid)[0], 'the first window')).id);

  // Behind another window, and minimized.
  const other = await focusElsewhere(t);
  x11('wmctrl', '-i', '-r', String(first), '-b', 'add,hidden');
  await waitFor(() => /HIDDEN/.test(wmState(first)), 'the first window to be minimized');
  const second = start(m);
  t.after(() => second.kill());
  const result = await ends(second, 'the second start');
  assert.deepEqual([result.code, result.stderr.trim()], [0, MESSAGE], 'handed over');
  await waitFor(() => activeWindow() === first, 'the first window to be active');
  assert.doesNotMatch(wmState(first), /HIDDEN/);
  assert.notEqual(activeWindow(), other);
  assert.deepEqual(await queueStatus(s), before);
  assert.deepEqual(savedFiles(m), saved);

  // A program on another home finds the name taken and runs on its own; a
  // second start on its home is not handed to the first program's window.
  const m2 = machine(t, { DBUS_SESSION_BUS_ADDRESS: bus });
  const b = start(m2);
  t.after(() => b.kill());
  await waitFor(() => windowsOf(b.pid).some((w) => w.title === TITLE), 'the other home\'s window', 30000);
  await focusElsewhere(t);
  const third = start(m2);
  t.after(() => third.kill());
  const [box] = await waitFor(() => {
    const w = windowsOf(third.pid);
    return w.length > 0 && w;
  }, 'the message box', 20000);
  assert.notEqual(activeWindow(), first, 'the first window stays where it was');
  x11('wmctrl', '-i', '-c', box.id);
  const refused = await ends(third, 'the start on the other home');
  assert.deepEqual([refused.code, refused.stderr.trim()], [1, MESSAGE]);
  assert.equal(b.done(), false, 'the other home\'s program runs on');
  assert.ok(m.running());
});

test('a folder in place of the lock keeps the program from starting and says why', { timeout: 60000 },
  async (t) => {
    const m = machine(t);
    const lock = m.path('.vorlen-downloader/instance.lock');
    mkdirSync(lock, { recursive: true });
    const first = start(m);
    t.after(() => first.kill());
    const result = await ends(first, 'the start');
    assert.deepEqual([result.code, result.stderr.trim()],
      [1, `${lock} is not a regular file; remove it and start again`]);
    assert.ok(statSync(lock).isDirectory(), 'left for the user to remove');
  });
