// Faults through the real window, each shown to lose nothing: the program
// killed again and again in the middle of a job; a service that drops,
// stalls, fails, ignores ranges or sends the wrong range; a disk that refuses
// writes; a catalog built to escape the download folder.
import { execFileSync } from 'node:child_process';
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { scaled, waitFor } from './webdriver.mjs';
import {
  Machine, Service, account, compareDownloads, until, counters, logLines, signIn, signedIn, sizes,
  startJob, studioFiles, tree, waitForLog,
} from './harness.mjs';


// A catalog built to write outside the download folder. Its bytes are served
// by the studio's "files" below (keys only matter there).
const HUGE = 2 ** 60;
function hostileCatalog(outside) {
  const entry = (key, friendly_path, size = 70000) => ({ key, friendly_path, size });
  const files = [
    entry('h-dotdot', '../../escape.bin'),
    entry('h-dotdot2', 'a/../../../escape2.bin'),
    entry('h-abs', join(outside, 'abs.bin')),
    entry('h-nul', 'nul\u0000name.bin'),
    entry('h-long', 'n'.repeat(10000) + '.bin'),
    entry('h-deep', 'd/'.repeat(400) + 'deep.bin'),
    entry('h-dup', 'dup.bin'),
    entry('h-dup', 'dup.bin'),
    entry('h-dup', 'other/dup.bin'),
    entry('h-huge', 'huge.bin', HUGE),
    entry('h-plain', 'plain.bin'),
  ];
  return {
    studio: { id: 303, name: 'Hostile', url: 'hostile' },
    files,
    stats: { total_files: files.length, total_bytes: HUGE },
  };
}

let service;
let outside;
before(async () => {
  outside = '/tmp/vorlen-outside-' + process.pid;
  service = await Service.start({
    accounts: [account('kim', 301), account('flo', 302), account('hal', 303), account('di', 304)],
    studios: [
      { id: 301, name: 'Kill', url: 'kill', files: studioFiles('kill', 24) },
      { id: 302, name: 'Faulty', url: 'faulty', files: studioFiles('faulty', 10) },
      { id: 304, name: 'Disk', url: 'disk', files: studioFiles('disk', 9) },
      {
        id: 303, name: 'Hostile', url: 'hostile', catalog: hostileCatalog(outside),
        files: ['h-dotdot', 'h-dotdot2', 'h-abs', 'h-nul', 'h-long', 'h-deep', 'h-dup', 'h-huge',
          'h-plain'].map((key) => ({ key, path: key, size: 70000 })),
      },
    ],
  });
});
after(async () => {
  service?.stop();
});

// A machine for one test, stopped when the test ends however it ends.
function machine(t, env) {
  const m = new Machine(service, env);
  t.after(() => m.stop());
  return m;
}

const pace = (piece_size, piece_delay_ms) =>
  service.control('POST', '/__control/pace', { piece_size, piece_delay_ms });
const served = async (id) => (await service.files()).filter((f) => f.studio_id === id);



// Every saved file of the program parses whole.
function savedFiles(m) {
  const out = { auth: null, states: {}, bad: [] };
  out.bad = [...sizes(m.home)].map(([p]) => p).filter((p) => p.endsWith('.bad'));
  const auth = m.path('.vorlen-downloader-auth.json');
  if (existsSync(auth)) out.auth = JSON.parse(readFileSync(auth, 'utf8'));
  const dir = m.path('.vorlen-downloader');
  if (existsSync(dir)) {
    for (const name of readdirSync(dir).filter((n) => /^state.*\.json$/.test(n))) {
      out.states[name] = JSON.parse(readFileSync(join(dir, name), 'utf8'));
    }
  }
  return out;
}

test('killed five times in the middle of a job and started again each time: every file ends ' +
  'complete and byte-identical; the saved files are never torn or lost', { timeout: scaled(150000) }, async (t) => {
  // A seeded sequence: a failing run can be repeated.
  const firstSeed = Number(process.env.KILL_SEED ?? Date.now() % 100000) || 1;
  let seed = firstSeed;
  const random = () => ((seed = (seed * 48271) % 2147483647) / 2147483647);
  const m = machine(t);
  let s = await m.start();
  await signedIn(s, 'kim');
  const folder = m.path('Media');
  await pace(8192, 40);
  assert.equal(await startJob(s, folder, 3), 24);
  for (let round = 1; round <= 5; ++round) {
    await new Promise((resolve) => setTimeout(resolve, 200 + Math.floor(random() * 1200)));
    await m.kill();
    const saved = savedFiles(m);
    assert.ok(saved.auth, `round ${round}: the sign-in file is there (KILL_SEED=${firstSeed})`);
    assert.ok(saved.states['state-301.json'], `round ${round}: the state file is there`);
    // A file that did not read would have been moved aside as ".bad".
    assert.deepEqual(saved.bad, [], `round ${round}: nothing was set aside as unreadable`);
    s = await m.start();
    assert.equal(await s.script('return zrt.e.main__app_main.style.display;'), 'flex',
      `round ${round}: still signed in`);
  }
  await pace(0, 0);
  await until(s, async () => {
    const c = await counters(s);
    return c.completed === 24 && c.queued === 0 && c.active === 0;
  }, 'every file', 60000);
  assert.equal((await counters(s)).failed, 0);
  assert.deepEqual(compareDownloads(folder, await served(301)), []);
  assert.deepEqual([...tree(folder).keys()].filter((p) => p.endsWith('.part')), []);
  assert.deepEqual(savedFiles(m).bad, []);
  await m.close();
});

test('a service that drops, stalls, fails, ignores the range or sends the wrong one: the job ' +
  'completes byte-exact, and the files that cannot complete end failed with their texts',
{ timeout: scaled(150000) }, async (t) => {
  const m = machine(t, { VORLEN_TEST_READ_TIMEOUT_MS: '1500' });
  const s = await m.start();
  await signedIn(s, 'flo');
  const files = await served(302);
  const at = (i) => files.find((f) => f.key === `faulty-${i}`);
  const cut = { drop_after: 30000 };
  const faults = [
    [0, [cut, cut]],                                          // dropped twice, resumed each time
    [1, [{ piece_size: 16384, piece_delay_ms: 4000 }]],       // silent past the idle time-out
    [2, [{ status: 500 }]],
    [3, [{ status: 503 }, { status: 503 }]],
    [4, [cut, { ranges: false }]],                            // the resumed request gets it all
    [5, [cut, { status: 206, ranges: false,                   // a range that starts elsewhere
      headers: { 'Content-Range': `bytes 0-${at(5).size - 1}/${at(5).size}` } }]],
    [6, [cut, { status: 206, ranges: false,                   // a range that states another file
      headers: { 'Content-Range': `bytes 30000-${at(6).size - 1}/${at(6).size + 5}` } }]],
    [8, Array(3).fill({ status: 500 })],
    [9, Array(3).fill({ status: 404 })],
  ];
  for (const [i, replies] of faults) await service.fault(at(i).link_path, replies);
  const folder = m.path('Media');
  assert.equal(await startJob(s, folder, 3), 10);

  await waitForLog(s, /^Download complete! 8 files downloaded, 2 failed/, 'the job', 100000);
  const lines = await logLines(s);
  const errors = lines.filter((l) => l.startsWith('Error downloading')).sort();
  assert.deepEqual(errors, [
    'Error downloading faulty-8.bin: HTTP error: 500 Internal Server Error',
    'Error downloading faulty-9.bin: HTTP error: 404 Not Found',
  ]);
  assert.deepEqual(compareDownloads(folder, files.filter((f) => !/-[89]$/.test(f.key))), []);
  const c = await counters(s);
  assert.deepEqual([c.completed, c.failed], [8, 2]);
  // A failed file never stands under its own name.
  const names = [...tree(folder).keys()];
  assert.ok(!names.some((p) => /faulty-[89]\.bin$/.test(p)), names.join());
  await m.close();
});

// Makes `dir` refuse new files: a plain mode for a plain user; for root, whom
// modes do not stop, the immutable flag. Returns the undo, or null when this
// machine allows neither.
function refuseWrites(dir) {
  if (process.getuid() !== 0) {
    chmodSync(dir, 0o555);
    return () => chmodSync(dir, 0o755);
  }
  try {
    execFileSync('chattr', ['+i', dir], { stdio: 'ignore' });
    return () => execFileSync('chattr', ['-i', dir], { stdio: 'ignore' });
  } catch {
    return null;
  }
}

// Sets the program's soft file-size limit (bytes, or 'unlimited'); the hard
// one stays, so that the test may raise it again without privileges.
const fileSizeLimit = (pid, limit) => execFileSync('prlimit', ['--pid', String(pid), `--fsize=${limit}:`]);

test('a disk that refuses writes (a file-size limit, a folder that takes no files): those ' +
  'items fail with the system\'s text, nothing complete is touched, the state file stays, and ' +
  'Retry Failed completes every file once the disk takes them', { timeout: scaled(120000) }, async (t) => {
  let undo = null;
  const unlock = () => {
    if (undo) undo();
    undo = null;
  };
  t.after(unlock);  // before the home goes: an immutable folder cannot be removed
  const m = machine(t);
  const folder = m.path('Media');
  // The folder of "Part-1" exists already and takes no files.
  const locked = join(folder, 'disk', 'Part-1');
  mkdirSync(locked, { recursive: true });
  undo = refuseWrites(locked);
  if (!undo) t.diagnostic('this machine cannot make a folder refuse root; only the size limit is tested');

  const s = await m.start();
  await signedIn(s, 'di');
  const limit = 150000;
  fileSizeLimit(m.pid, limit);
  const files = await served(304);
  const refused = undo !== null;
  const inLocked = (f) => refused && f.path.startsWith('Part-1/');
  const tooLarge = files.filter((f) => !inLocked(f) && f.size > limit);
  const fine = files.filter((f) => !inLocked(f) && f.size <= limit);
  assert.ok(tooLarge.length > 0 && fine.length > 0, 'the studio has files on both sides of the limit');
  assert.equal(await startJob(s, folder, 3), files.length);

  const failing = files.length - fine.length;
  await waitForLog(s, new RegExp(`^Download complete! ${fine.length} files downloaded, ${failing} failed`),
    'the job', 90000);
  assert.ok(m.running(), 'the program lives on past the limit');
  const name = (f) => f.path.split('/').pop();
  const errors = (await logLines(s)).filter((l) => l.startsWith('Error downloading')).sort();
  t.diagnostic(errors.join(' | '));
  const expected = [
    ...tooLarge.map((f) => `Error downloading ${name(f)}: (Write|Flush) error: File too large`),
    ...files.filter(inLocked).map((f) =>
      `Error downloading ${name(f)}: Failed to open file: (Operation not permitted|Permission denied)`),
  ];
  assert.equal(errors.length, expected.length, errors.join('\n'));
  for (const pattern of expected) {
    assert.ok(errors.some((l) => new RegExp(`^${pattern}$`).test(l)), `${pattern}\n${errors.join('\n')}`);
  }
  assert.deepEqual([(await counters(s)).completed, (await counters(s)).failed], [fine.length, failing]);
  // What completed is whole; no failed file stands under its own name; the
  // job's state file is there and reads.
  assert.deepEqual(compareDownloads(folder, fine), []);
  const names = [...tree(folder).keys()];
  for (const f of [...tooLarge, ...files.filter(inLocked)]) {
    assert.ok(!names.some((p) => p.endsWith('/' + f.path)), `${f.path} is not there yet`);
  }
  assert.ok(savedFiles(m).states['state-304.json'], 'the state file');
  assert.deepEqual(savedFiles(m).bad, []);

  // The disk takes files again: the retry completes them, from what the
  // failed attempts kept.
  fileSizeLimit(m.pid, 'unlimited');
  unlock();
  await s.click('retry_failed');
  await waitForLog(s, new RegExp(`^Download complete! ${files.length} files downloaded$`), 'the retry', 60000);
  assert.deepEqual(compareDownloads(folder, files), []);
  assert.deepEqual([...tree(folder).keys()].filter((p) => p.endsWith('.part')), []);
  await m.close();
});

// Every file below `root` outside the allowed folders, as paths relative to it.
function strays(root, allowed) {
  return [...tree(root).keys()].filter((p) => !allowed.some((a) => p === a || p.startsWith(a + '/')));
}

test('a hostile catalog (.., absolute paths, NUL, 10,000-byte names, deep nesting, duplicated ' +
  'ids, huge sizes) writes nothing outside the download folder and the page stays sound',
{ timeout: scaled(90000) }, async (t) => {
  const m = machine(t);
  const s = await m.start();
  await signedIn(s, 'hal');
  const folder = m.path('Media', 'inner');
  const queued = await startJob(s, folder, 3);
  assert.ok(queued > 0, 'the sound entries are queued');
  await waitForLog(s, /^Download complete! /, 'the end of the job', 60000);
  // What became of each entry, for the record.
  t.diagnostic(`queued ${queued}; log: ${(await logLines(s)).slice(0, 14).map((l) => l.slice(0, 160)).join(' | ')}`);
  t.diagnostic(`files: ${[...sizes(folder)].map(([p, n]) => `${p.slice(0, 80)} (${n})`).join(', ')}`);

  const home = relative(m.root, m.home);
  const allowed = [`${home}/Media/inner`, `${home}/.vorlen-downloader`,
    `${home}/.vorlen-downloader-auth.json`, `${home}/.cache`, `${home}/.local`, `${home}/.config`,
    'launch.env', 'program.pid'];
  assert.deepEqual(strays(m.root, allowed), []);
  assert.equal(existsSync(outside), false, 'nothing at the absolute path');
  assert.equal(existsSync('/tmp/escape.bin') || existsSync('/escape.bin'), false);
  // The plain entry among them arrives intact.
  const plain = (await served(303)).find((f) => f.key === 'h-plain');
  assert.deepEqual(compareDownloads(folder, [{ ...plain, path: 'plain.bin' }]), []);

  // The page still works: its counters agree with the log, and it signs out.
  const c = await counters(s);
  assert.equal(c.queued + c.active, 0);
  assert.equal(await s.script('return document.title;'), 'Vorlen Media Downloader');
  await s.click('auth__logout');
  await waitFor(async () => (await s.script('return zrt.e.div__login_prompt.style.display;')) ===
    'block', 'the sign-in card');
  await m.close();
});
