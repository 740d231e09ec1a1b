// A small WebDriver client for the window tests, plus X11 helpers. The
// runner (tests/window/run) provides WEBDRIVER_URL, VORLEN_PROGRAM and DISPLAY.
import { execFileSync } from 'node:child_process';

const driver = process.env.WEBDRIVER_URL;
const program = process.env.VORLEN_PROGRAM;
if (!driver || !program) throw new Error('run these tests through tests/window/run');

// Deadlines only bound a hang: no test measures speed. A loaded machine (other
// builds, a CPU stress) runs the program and the driver several times slower
// than an idle one, so every deadline, and each test's time-out, is stretched
// by WINDOW_TEST_TIME_SCALE (default 5). A wait ends as soon as its state holds.
export const TIME_SCALE = Math.max(1, Number(process.env.WINDOW_TEST_TIME_SCALE) || 5);
export const scaled = (ms) => Math.round(ms * TIME_SCALE);

async function request(method, path, body) {
  const response = await fetch(driver + path, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(scaled(20000)),
  });
  const reply = await response.json();
  if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(reply.value)}`);
  return reply.value;
}

// Waits until `check` gives a true value; `timeoutMs` is stretched as above.
export async function waitFor(check, what, timeoutMs = 8000) {
  const end = Date.now() + scaled(timeoutMs);
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

export class Session {
  // Starts the program, or `binary` with `args` in its place (a launcher
  // that execs the program with an environment of its own).
  static async start({ binary = program, args = [] } = {}) {
    const created = await request('POST', '/session', {
      capabilities: {
        alwaysMatch: {
          'webkitgtk:browserOptions': { binary, args: [...args, '--automation'] },
        },
      },
    });
    const session = new Session(created.sessionId);
    await waitFor(
      () => session.script('return document.readyState === "complete" && !!window.vmdShell'),
      'the page to load');
    return session;
  }

  constructor(id) {
    this.id = id;
  }

  script(body, ...args) {
    return request('POST', `/session/${this.id}/execute/sync`, { script: body, args });
  }

  // Runs an async function body in the page. Resolves with
  // { ok: true, value } or { ok: false, error, type } (the rejection as is).
  run(body, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      (async (...args) => { ${body} })(...Array.from(arguments).slice(0, -1)).then(
        (value) => done({ ok: true, value: value === undefined ? null : value }),
        (e) => done({ ok: false, type: typeof e, error: e instanceof Error ? 'Error: ' + e.message : e }));`;
    return request('POST', `/session/${this.id}/execute/async`, { script, args });
  }

  // The element of the page's script table name, e.g. "login__email".
  async element(zrt) {
    const found = await request('POST', `/session/${this.id}/element`,
      { using: 'css selector', value: `[zrt="${zrt}"]` });
    return Object.values(found)[0];
  }

  // Clicks as a user does, once the element is in view, holds still and
  // nothing covers its middle: the driver aims at where the element is when
  // it looks, and on a busy page a card that fills in later moves it away.
  async click(zrt) {
    let last = null;
    await waitFor(async () => {
      const now = await this.script(`const e = document.querySelector('[zrt="' + arguments[0] + '"]');
        if (!e) return 'missing';
        const r = e.getBoundingClientRect();
        const x = r.left + r.width / 2, y = r.top + r.height / 2;
        if (r.width === 0 || x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) {
          e.scrollIntoView({ block: 'center', inline: 'nearest' });
          return 'moved';
        }
        const top = document.elementFromPoint(x, y);
        return [r.left, r.top, r.width, r.height, !!top && (top === e || e.contains(top))].join();`, zrt);
      const steady = now === last && now.endsWith(',true');
      last = now;
      return steady;
    }, `${zrt} to be in view and hold still`);
    const element = await this.element(zrt);
    await request('POST', `/session/${this.id}/element/${element}/click`, {});
  }

  // Types into a box as the keyboard does; `clear` empties it first.
  async type(zrt, text, { clear = true } = {}) {
    const element = await this.element(zrt);
    if (clear) await request('POST', `/session/${this.id}/element/${element}/clear`, {});
    await request('POST', `/session/${this.id}/element/${element}/value`, { text });
  }

  // Key presses on whatever has the focus: each entry a key ("\uE008" is Shift).
  async keys(...keys) {
    const actions = [];
    for (const key of keys) actions.push({ type: 'keyDown', value: key }, { type: 'keyUp', value: key });
    await request('POST', `/session/${this.id}/actions`,
      { actions: [{ type: 'key', id: 'keyboard', actions }] });
    await request('DELETE', `/session/${this.id}/actions`);
  }

  // The text a user sees in an element of the script table.
  text(zrt) {
    return this.script('const e = document.querySelector(`[zrt="${arguments[0]}"]`); ' +
      'return e ? e.innerText : null;', zrt);
  }

  url() {
    return request('GET', `/session/${this.id}/url`);
  }

  // The driver takes the picture at the page's next paint. Drawn without
  // compositing, a page with nothing to redraw does not paint again, and the
  // picture would never come: while it is pending, the page gets an invisible
  // change (a transparent outline, set and taken away) that makes it paint.
  async screenshot() {
    const picture = request('GET', `/session/${this.id}/screenshot`);
    let pending = true;
    const settled = picture.then(() => { pending = false; }, () => { pending = false; });
    for (;;) {
      await Promise.race([settled, new Promise((resolve) => setTimeout(resolve, 1000))]);
      if (!pending) break;
      await this.script(`const s = document.documentElement.style;
        s.outline = s.outline ? '' : '1px solid transparent';`);
    }
    await this.script('document.documentElement.style.outline = "";');
    return picture;
  }

  async end() {
    try {
      await request('DELETE', `/session/${this.id}`);
    } catch {
      // the window may already be gone
    }
  }
}

export function x11(command, ...args) {
  return execFileSync(command, args, { encoding: 'utf8', timeout: scaled(5000) });
}

// The X window id of the program's window, found by its title.
// A window that goes away while wmctrl lists the windows makes it fail with
// BadWindow: the listing is then taken again.
export function windowId(title = 'Vorlen Media Downloader') {
  for (let attempt = 1; ; ++attempt) {
    let listing;
    try {
      listing = x11('wmctrl', '-l');
    } catch (e) {
      if (attempt < 5 && /BadWindow/.test(String(e.stderr ?? e.message))) continue;
      throw e;
    }
    const line = listing.split('\n').find((l) => l.endsWith(title));
    return line ? line.split(/\s+/)[0] : null;
  }
}
