// The real window: title, icon, maximized on open, restored size, and the
// program's end when the window closes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { Session, scaled, waitFor, windowId, x11 } from './webdriver.mjs';

let session;
before(async () => {
  session = await Session.start();
});
after(async () => {
  await session?.end();
});

const prop = (id, name) => x11('xprop', '-id', id, name);

function clientSize(id) {
  const info = x11('xwininfo', '-id', id);
  return [Number(/Width: (\d+)/.exec(info)[1]), Number(/Height: (\d+)/.exec(info)[1])];
}

test('opens maximized with its title and icon; restoring gives 1200x800', { timeout: scaled(20000) }, async () => {
  const id = await waitFor(() => windowId(), 'the window');
  assert.match(prop(id, '_NET_WM_NAME'), /= "Vorlen Media Downloader"$/m);
  assert.match(prop(id, '_NET_WM_ICON'), /Icon \(32 x 32\)/);
  await waitFor(() => /MAXIMIZED_VERT.*MAXIMIZED_HORZ|MAXIMIZED_HORZ.*MAXIMIZED_VERT/.test(
    prop(id, '_NET_WM_STATE')), 'the maximized state');

  // The lead looks at this picture of the page as the window shows it.
  // The page script has checked the sign-in (none in a fresh home) and shows the sign-in card.
  await waitFor(async () => (await session.script(
    'return !!window.zrt && !!zrt.e.div__login_prompt && zrt.e.div__login_prompt.style.display')) ===
    'block', 'the page script');
  // The page carries the build's studio site domain, as the back end does.
  const cache = readFileSync(join(dirname(process.env.VORLEN_PROGRAM), 'CMakeCache.txt'), 'utf8');
  const domain = /^VORLEN_STUDIO_SITE_DOMAIN:STRING=(.*)$/m.exec(cache)[1];
  assert.equal(await session.script('return studio__site_domain;'), domain);
  // Two frames, so the picture shows the text just set.
  await session.run('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));');
  writeFileSync('/tmp/window.png', Buffer.from(await session.screenshot(), 'base64'));

  x11('wmctrl', '-i', '-r', id, '-b', 'remove,maximized_vert,maximized_horz');
  await waitFor(() => !/MAXIMIZED/.test(prop(id, '_NET_WM_STATE')), 'the window to be restored');
  await waitFor(() => {
    const [w, h] = clientSize(id);
    return w === 1200 && h === 800;
  }, 'the restored size 1200x800');
});

test('closing the window ends the program', { timeout: scaled(15000) }, async () => {
  const id = windowId();
  const pid = Number(/= (\d+)/.exec(prop(id, '_NET_WM_PID'))[1]);
  assert.ok(pid > 0);
  x11('wmctrl', '-i', '-c', id);
  // Ended: gone, or a zombie its parent (the driver) has not reaped yet.
  const ended = () => {
    try {
      return readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /s, '').startsWith('Z');
    } catch {
      return true;
    }
  };
  await waitFor(ended, 'the program to end', 5000);
});
