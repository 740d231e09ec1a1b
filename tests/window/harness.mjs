// What the end-to-end window tests share: the TLS fake service (one per
// test file, standing in for every host), a program with a home of its own
// started through tests/window/launch, and checks on the files it writes.
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import {
  existsSync, lstatSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync,
} from 'node:fs';
import { request as httpsRequest } from 'node:https';
import { tmpdir } from 'node:os';
import { dirname, join, relative } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { Session, scaled, waitFor, windowId, x11 } from './webdriver.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const launcher = join(here, 'launch');
export const ADMIN_KEY = 'vorlen-test-admin-key';

// --- the fake service ---------------------------------------------------------

export class Service {
  // Starts the fake service on a scenario (see tests/tools/fake_service_server.cpp).
  static async start(scenario) {
    const dir = mkdtempSync(join(tmpdir(), 'vorlen-service-'));
    const file = join(dir, 'scenario.json');
    writeFileSync(file, JSON.stringify(scenario));
    const child = spawn(process.env.VORLEN_FAKE_SERVICE, [file], { stdio: ['pipe', 'pipe', 'inherit'] });
    const line = await new Promise((resolve, reject) => {
      const lines = createInterface({ input: child.stdout });
      lines.once('line', resolve);
      child.once('exit', (code) => reject(new Error(`the fake service ended (${code})`)));
    });
    const info = JSON.parse(line);
    return new Service(child, dir, info);
  }

  constructor(child, dir, info) {
    this.child = child;
    this.dir = dir;
    this.port = info.port;
    this.connectTo = info.connect_to;
    this.caFile = info.ca_file;
    this.ca = readFileSync(this.caFile);
  }

  // One control or service request; resolves with the parsed JSON reply.
  control(method, path, body) {
    return new Promise((resolve, reject) => {
      const req = httpsRequest({
        host: '127.0.0.1', port: this.port, method, path, ca: this.ca, servername: 'localhost',
        headers: { 'content-type': 'application/json' }, timeout: scaled(10000),
      }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          try {
            resolve(JSON.parse(Buffer.concat(chunks).toString('utf8')));
          } catch (e) {
            reject(e);
          }
        });
      });
      req.on('error', reject);
      req.on('timeout', () => req.destroy(new Error(`${method} ${path} timed out`)));
      req.end(body === undefined ? undefined : JSON.stringify(body));
    });
  }

  files() {
    return this.control('GET', '/__control/files');
  }

  requests() {
    return this.control('GET', '/__control/requests');
  }

  // Queues replies for the next requests to `path` (see the server's header).
  fault(path, replies) {
    return this.control('POST', '/__control/faults', { path, replies });
  }

  clearFaults() {
    return this.control('POST', '/__control/clear-faults', {});
  }

  stop() {
    this.child.kill('SIGTERM');
    rmSync(this.dir, { recursive: true, force: true });
  }
}

// --- the program --------------------------------------------------------------

// One user's machine: a home folder that outlives program starts.
export class Machine {
  // `env`: further variables for every start (VORLEN_TEST_READ_TIMEOUT_MS).
  constructor(service, env = {}) {
    this.service = service;
    this.extraEnv = env;
    this.root = mkdtempSync(join(tmpdir(), 'vorlen-e2e-'));
    this.home = join(this.root, 'home');
    this.envFile = join(this.root, 'launch.env');
    this.pidFile = join(this.root, 'program.pid');
    this.session = null;
  }

  // Starts the program and waits until the page has checked the sign-in.
  async start() {
    const quote = (v) => `'${String(v).replaceAll("'", "'\\''")}'`;
    const env = {
      HOME: this.home,
      XDG_CONFIG_HOME: join(this.home, '.config'),
      XDG_DATA_HOME: join(this.home, '.local/share'),
      XDG_CACHE_HOME: join(this.home, '.cache'),
      VORLEN_PROGRAM: process.env.VORLEN_PROGRAM,
      VORLEN_TEST_CONNECT_TO: this.service.connectTo,
      VORLEN_TEST_CA_FILE: this.service.caFile,
      VORLEN_PID_FILE: this.pidFile,
      // No shader cache: nothing keeps writing to the home after the program ends.
      MESA_SHADER_CACHE_DISABLE: 'true',
      ...this.extraEnv,
    };
    writeFileSync(this.envFile,
      Object.entries(env).map(([k, v]) => `export ${k}=${quote(v)}\n`).join(''));
    rmSync(this.pidFile, { force: true });
    this.session = await Session.start({ binary: launcher, args: [this.envFile] });
    await waitFor(() => this.session.script(`return !!window.zrt && !!zrt.e.div__login_prompt &&
      (zrt.e.div__login_prompt.style.display === 'block' || zrt.e.main__app_main.style.display === 'flex')
      && !zrt.e.div__loading_bar.classList.contains('active');`), 'the sign-in check', 15000);
    this.pid = Number(readFileSync(this.pidFile, 'utf8'));
    return this.session;
  }

  running() {
    if (!this.pid) return false;
    try {
      return !readFileSync(`/proc/${this.pid}/stat`, 'utf8').replace(/^.*\) /s, '').startsWith('Z');
    } catch {
      return false;
    }
  }

  // Closes the window as a user does and waits for the program to end.
  async close() {
    const id = await waitFor(() => windowId(), 'the window');
    x11('wmctrl', '-i', '-c', id);
    await waitFor(() => !this.running(), 'the program to end', 10000);
    await this.session.end();
    this.session = null;
  }

  // Ends the program at once, as a crash or the system would.
  async kill() {
    process.kill(this.pid, 'SIGKILL');
    await waitFor(() => !this.running(), 'the program to die', 5000);
    await this.session.end();
    this.session = null;
  }

  async stop() {
    if (this.session) {
      await this.session.end();
      this.session = null;
    }
    if (this.running()) process.kill(this.pid, 'SIGKILL');
    // The web engine's helpers may still be writing their caches as they end.
    for (let attempt = 1; ; ++attempt) {
      try {
        rmSync(this.root, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
      } catch (e) {
        if (attempt === 5) console.error(`left ${this.root}: ${e.message}`);
      }
      await new Promise((resolve) => setTimeout(resolve, 300));
      if (!existsSync(this.root) || attempt === 5) break;
    }
  }

  path(...parts) {
    return join(this.home, ...parts);
  }
}

// --- the page, as a user sees it ----------------------------------------------

export async function signIn(s, email, password) {
  await s.type('login__email', email);
  await s.type('login__password', password);
  await s.click('login_prompt__sign_in');
}

// The activity log's lines, newest first, without their time stamps.
export async function logLines(s) {
  return s.script(`return Array.from(zrt.e.div__activity_log.children)
    .map((e) => e.textContent.replace(/^\\[[^\\]]*\\] /, ''));`);
}

// Waits for the page; a time-out names what the page showed then.
export async function until(s, check, what, timeoutMs = 15000) {
  try {
    return await waitFor(check, what, timeoutMs);
  } catch (e) {
    let shown = '';
    try {
      shown = `\ncounters: ${JSON.stringify(await counters(s))}\nlog:\n  ` +
        (await logLines(s)).slice(0, 25).join('\n  ');
    } catch {
      shown = '\n(the page does not answer)';
    }
    throw new Error(e.message + shown);
  }
}

export async function waitForLog(s, pattern, what, timeoutMs = 15000) {
  return until(s, async () => (await logLines(s)).find((l) => pattern.test(l)), what, timeoutMs);
}

// The four counters and the progress line.
export async function counters(s) {
  return s.script(`const t = (n) => document.querySelector('[zrt="' + n + '"]').textContent;
    return { queued: Number(t('queue_count')), active: Number(t('active_count')),
      completed: Number(t('completed_count')), failed: Number(t('failed_count')),
      stats: t('overall_stats'), percentage: t('overall_percentage'), bytes: t('downloaded_bytes') };`);
}

// Answers the page's own confirmation box.
export async function confirmModal(s, text) {
  await waitFor(async () => (await s.text('modal__message')) === text &&
    (await s.script('return zrt.e.div__modal.style.display;')) === 'block', `the box "${text}"`);
  await s.click('modal__confirm');
}

// --- files on disk ------------------------------------------------------------


// Every regular file below `dir` (links not followed): relative path -> what `describe` makes of it.
function files(dir, describe) {
  const out = new Map();
  const walk = (d) => {
    if (!existsSync(d)) return;
    for (const name of readdirSync(d)) {
      const p = join(d, name);
      const st = lstatSync(p);
      if (st.isDirectory()) walk(p);
      else if (st.isFile()) out.set(relative(dir, p), describe(p, st));
    }
  };
  walk(dir);
  return out;
}

// Every regular file below `dir`: relative path -> size.
export const sizes = (dir) => files(dir, (p, st) => st.size);

// Every regular file below `dir`: relative path -> { size, sha256 }.
export const tree = (dir) => files(dir, (p, st) => ({
  size: st.size, sha256: createHash('sha256').update(readFileSync(p)).digest('hex'),
}));

// Checks that every listed service file lies in `folder` (below the studio's
// folder, ending with its catalog path) byte for byte; returns what differs.
export function compareDownloads(folder, served) {
  const have = tree(folder);
  const problems = [];
  for (const f of served) {
    const hit = [...have.entries()].find(([p]) => p === f.path || p.endsWith('/' + f.path));
    if (!hit) problems.push(`missing ${f.path}`);
    else if (hit[1].sha256 !== f.sha256) problems.push(`${f.path}: ${hit[1].size} bytes, not ${f.size}`);
  }
  return problems;
}

// A scenario studio with `count` files in a few folders, of 64-256 KiB, or
// of `base` bytes and up to 256 KiB more.
export function studioFiles(prefix, count, base = 64 * 1024) {
  const files = [];
  for (let i = 0; i < count; ++i) {
    const size = base + ((i * 37_813) % (192 * 1024));
    files.push({ key: `${prefix}-${i}`, path: `Part-${i % 3}/${prefix}-${i}.bin`, size });
  }
  return files;
}

// --- steps the job tests share -------------------------------------------------

// An account of the scenarios: e-mail "{name}@example.com", password "pw-{name}".
export const account = (name, studio_id) => ({
  email: `${name}@example.com`, password: `pw-${name}`, session_id: `sid-${name}`,
  via: 'primary', name, studio_id,
});

// Signs `name` in and waits for the signed-in layout.
export async function signedIn(s, name) {
  await signIn(s, `${name}@example.com`, `pw-${name}`);
  await until(s, async () => (await s.script('return zrt.e.main__app_main.style.display;')) === 'flex',
    'the signed-in layout');
}

// Types the folder and the number at once, presses Start and waits for the job;
// returns how many files it queued.
export async function startJob(s, folder, concurrent) {
  await s.type('download_path', folder);
  await s.type('concurrent_downloads', String(concurrent));
  await s.click('start_download');
  const line = await waitForLog(s, /^Download started: \d+ files queued/, 'the job to start');
  return Number(/(\d+) files queued/.exec(line)[1]);
}
