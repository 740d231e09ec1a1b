// The page's process: it paints without GL, and when it dies under the
// program (a page script that exhausts it, or a crash) the window loads the
// page again and it answers as before.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { waitFor } from './webdriver.mjs';
import { Machine, Service } from './harness.mjs';

let service;
let machine;
before(async () => {
  service = await Service.start({ accounts: [], studios: [] });
  machine = new Machine(service);
});
after(async () => {
  await machine?.stop();
  service?.stop();
});

// The web processes the program started (its children named WebKitWebProcess).
function webProcesses(pid) {
  const children = readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/);
  return children.filter((child) => {
    try {
      return readFileSync(`/proc/${child}/comm`, 'utf8').startsWith('WebKitWebProc');
    } catch {
      return false;
    }
  }).map(Number);
}

// The names of a process's threads.
function threadNames(pid) {
  return readdirSync(`/proc/${pid}/task`).map((tid) => {
    try {
      return readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim();
    } catch {
      return '';
    }
  });
}

// Composited, each change of a running job's page redraws whole layers
// through GL: without a GPU, Mesa's software rasterizer threads and WebKit's
// compositor and GL painting threads took seconds of CPU for a job of a few
// seconds. The page paints in the web process instead, without them.
test('the page paints without GL: no compositor or GL rasterizer threads', { timeout: 60000 }, async () => {
  const m = new Machine(service);
  try {
    const s = await m.start();
    // The page has been shown and has painted a few frames since.
    await s.run('for (let i = 0; i < 5; ++i) await new Promise((r) => requestAnimationFrame(r));');
    const [web] = webProcesses(m.pid);
    assert.ok(web, 'the program runs a web process');
    const painting = threadNames(web).filter((name) => /llvmpipe|Compositor|SkiaGPU/.test(name));
    assert.deepEqual(painting, []);
  } finally {
    await m.stop();
  }
});

test('a page process that dies is replaced: the program goes on and loads the page again', { timeout: 60000 }, async () => {
  await machine.start();
  const [first] = webProcesses(machine.pid);
  assert.ok(first, 'the program runs a web process');
  process.kill(first, 'SIGKILL');
  // WebDriver ends its session with the page it drove; the program itself
  // starts a new page process for the page it loads again.
  const next = await waitFor(() => webProcesses(machine.pid).find((p) => p !== first),
    'a new page process', 30000);
  assert.ok(next);
  assert.ok(machine.running(), 'the program goes on');
});
