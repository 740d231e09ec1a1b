// Download jobs through the real window, as a user runs them: a 30-file job
// three at a time with pause and resume, failing files and Retry Failed, a
// window closed in the middle of a job, and a sign-out while a job runs.
// Every file must end byte for byte as the service holds it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { scaled, waitFor } from './webdriver.mjs';
import {
  Machine, Service, account, compareDownloads, until, counters, logLines, signIn, signedIn, sizes,
  startJob, studioFiles, tree, waitForLog,
} from './harness.mjs';

const scenario = {
  accounts: [account('ana', 201), account('bo', 202), account('cy', 203), account('di', 204)],
  studios: [
    { id: 201, name: 'Alpha', url: 'alpha', files: studioFiles('alpha', 30) },
    { id: 202, name: 'Beta', url: 'beta', files: studioFiles('beta', 6) },
    // Larger than the program's write buffer, so a closed window leaves partial files.
    { id: 203, name: 'Gamma', url: 'gamma', files: studioFiles('gamma', 9, 2560 * 1024) },
    { id: 204, name: 'Delta', url: 'delta', files: studioFiles('delta', 8) },
  ],
};

let service;
before(async () => {
  service = await Service.start(scenario);
});
after(async () => {
  service?.stop();
});

// A machine for one test, stopped when the test ends however it ends.
function machine(t) {
  const m = new Machine(service);
  t.after(() => m.stop());
  return m;
}

const pace = (piece_size, piece_delay_ms) =>
  service.control('POST', '/__control/pace', { piece_size, piece_delay_ms });

async function served(studioId) {
  return (await service.files()).filter((f) => f.studio_id === studioId);
}



const fileGets = async () => (await service.requests()).filter((r) => r.path.startsWith('/files/'));

test('a 30-file job three at a time: counters and progress move, pause writes nothing more, ' +
  'resume, "Download complete!" and every file byte-identical', { timeout: scaled(120000) }, async (t) => {
  const m = machine(t);
  const s = await m.start();
  await signedIn(s, 'ana');
  const folder = m.path('Media');
  await pace(8192, 40);
  assert.equal(await startJob(s, folder, 3), 30);

  // Watch the counters while the job runs; pause once a few files are in.
  const seen = { active: new Set(), percentage: new Set(), completed: [] };
  await until(s, async () => {
    const c = await counters(s);
    seen.active.add(c.active);
    seen.percentage.add(c.percentage);
    seen.completed.push(c.completed);
    return c.completed >= 6;
  }, 'six files', 60000);
  assert.ok(Math.max(...seen.active) <= 3, [...seen.active].join());
  assert.ok(seen.active.has(3), `three at once: ${[...seen.active]}`);
  assert.ok(seen.percentage.size >= 2, [...seen.percentage].join());

  await s.click('pause');
  await waitForLog(s, /^Downloads paused$/, 'the pause');
  await until(s, async () => (await counters(s)).active === 0, 'the running files to stop', 10000);
  const paused = await counters(s);
  assert.ok(paused.queued > 0 && paused.completed < 30, JSON.stringify(paused));
  const before = { files: sizes(folder), gets: (await fileGets()).length };
  await new Promise((resolve) => setTimeout(resolve, 1500));
  assert.deepEqual(sizes(folder), before.files, 'nothing is written while paused');
  assert.equal((await fileGets()).length, before.gets, 'nothing is fetched while paused');
  assert.deepEqual(await counters(s), paused);

  await pace(0, 0);
  await s.click('resume');
  await waitForLog(s, /^Download complete! 30 files downloaded$/, 'the end of the job', 60000);
  // The last file's events may reach the page just after the status that
  // ended the job; the refresh that its completion asks for settles the bar.
  await until(s, async () => (await counters(s)).percentage === '100.0%', 'the bar at 100%', 10000);
  assert.deepEqual(await counters(s), {
    queued: 0, active: 0, completed: 30, failed: 0, stats: '30 / 30 files', percentage: '100.0%',
    bytes: (await counters(s)).bytes,
  });
  assert.deepEqual(compareDownloads(folder, await served(201)), []);
  assert.deepEqual([...tree(folder).keys()].filter((p) => p.endsWith('.part')), []);

  // The same job again finds everything in place.
  await s.click('start_download');
  await waitForLog(s, /^All 30 files already downloaded$/, 'the second start');
  await m.close();
});

test('failing files: their error lines, the failed count, Retry Failed completes them',
  { timeout: scaled(90000) }, async (t) => {
    const m = machine(t);
    const s = await m.start();
    await signedIn(s, 'bo');
    const files = await served(202);
    const byKey = (key) => files.find((f) => f.key === key);
    // Every attempt of two files fails: three attempts, then the failed list.
    await service.fault(byKey('beta-1').link_path, Array(3).fill({ status: 500 }));
    await service.fault(byKey('beta-4').link_path, Array(3).fill({ status: 503 }));
    const folder = m.path('Media');
    assert.equal(await startJob(s, folder, 2), 6);

    await waitForLog(s, /^Download complete! 4 files downloaded, 2 failed/, 'the failed job', 60000);
    const lines = await logLines(s);
    assert.ok(lines.includes('Download complete! 4 files downloaded, 2 failed — click "Retry Failed" to try again'));
    assert.ok(lines.includes('Error downloading beta-1.bin: HTTP error: 500 Internal Server Error'),
      lines.join('\n'));
    assert.ok(lines.includes('Error downloading beta-4.bin: HTTP error: 503 Service Unavailable'),
      lines.join('\n'));
    assert.equal(lines.filter((l) => l.startsWith('Error downloading')).length, 2, 'one line per file');
    const c = await counters(s);
    assert.deepEqual([c.completed, c.failed, c.queued, c.active], [4, 2, 0, 0]);
    assert.equal(await s.script('return zrt.e.button__retry_failed.style.display;'), 'inline-block');

    await s.click('retry_failed');
    await waitForLog(s, /^Retrying 2 failed downloads\.\.\.$/, 'the retry');
    await waitForLog(s, /^Download complete! 6 files downloaded$/, 'the retried files', 30000);
    assert.equal((await counters(s)).failed, 0);
    assert.equal(await s.script('return zrt.e.button__retry_failed.style.display;'), 'none');
    assert.deepEqual(compareDownloads(folder, files), []);
    await m.close();
  });

test('the window closed in the middle of a job: the next start restores the queue and ' +
  'resumes from the .part files', { timeout: scaled(120000) }, async (t) => {
  const m = machine(t);
  const s = await m.start();
  await signedIn(s, 'cy');
  const folder = m.path('Media');
  await pace(32768, 40);
  assert.equal(await startJob(s, folder, 3), 9);
  // Close while a partial file has a good part of its file still to come.
  const gamma = await served(203);
  const farFromDone = ([p, size]) => size > 0 &&
    gamma.some((f) => p.endsWith(f.path + '.part') && size <= f.size - 1024 * 1024);
  await until(s, async () => (await counters(s)).completed >= 1 && [...sizes(folder)].some(farFromDone),
    'a file and a partial one', 60000);
  await m.close();

  const state = JSON.parse(readFileSync(m.path('.vorlen-downloader', 'state-203.json'), 'utf8'));
  assert.ok(state, 'the state file reads');
  const parts = [...sizes(folder)].filter(([p, size]) => p.endsWith('.part') && size > 0);
  assert.ok(parts.length > 0);

  await pace(0, 0);
  const gets = (await fileGets()).length;
  const again = await m.start();
  const resumed = await waitForLog(again, /^Resumed session: \d+ queued, \d+ completed — resuming\.\.\.$/,
    'the restored queue');
  const [, queued, completed] = /(\d+) queued, (\d+) completed/.exec(resumed).map(Number);
  assert.equal(queued + completed, 9, resumed);
  await waitForLog(again, /^Download complete! 9 files downloaded$/, 'the end of the job', 60000);
  assert.deepEqual(compareDownloads(folder, await served(203)), []);
  // The partial files were continued, not fetched again from their start.
  const later = (await fileGets()).slice(gets);
  const ranged = later.filter((r) => /^bytes=[1-9]\d*-/.test(
    Object.entries(r.headers).find(([k]) => k.toLowerCase() === 'range')?.[1] ?? ''));
  assert.ok(ranged.length >= parts.length, `${ranged.length} range requests for ${parts.length} parts`);
  await m.close();
});

test('sign out while a job runs: running files finish, the rest fail without a session; ' +
  'signed in again, Retry Failed completes every file', { timeout: scaled(120000) }, async (t) => {
  const m = machine(t);
  const s = await m.start();
  await signedIn(s, 'di');
  const folder = m.path('Media');
  await pace(8192, 60);
  assert.equal(await startJob(s, folder, 2), 8);
  await until(s, async () => (await counters(s)).completed >= 1, 'a first file', 60000);
  await s.click('auth__logout');
  await waitFor(async () => (await s.script('return zrt.e.div__login_prompt.style.display;')) ===
    'block', 'the sign-in card');
  await pace(0, 0);

  // Every file ends one way or the other while nobody is signed in.
  const settled = async () => {
    const lines = await logLines(s);
    const done = lines.filter((l) => l.startsWith('Completed: ')).length;
    const failed = lines.filter((l) => l.startsWith('Error downloading')).length;
    return done + failed === 8 ? { done, failed, lines } : null;
  };
  const outcome = await until(s, settled, 'every file to end', 60000);
  assert.ok(outcome.failed > 0, 'files that need a link lookup fail without a session');
  for (const l of outcome.lines.filter((x) => x.startsWith('Error downloading'))) {
    assert.match(l, /^Error downloading delta-\d+\.bin: Not authenticated for URL fetch$/);
  }

  await signedIn(s, 'di');
  await until(s, async () => (await counters(s)).failed === outcome.failed, 'the failed count');
  await s.click('retry_failed');
  await waitForLog(s, /^Download complete! 8 files downloaded$/, 'the retried files', 60000);
  assert.deepEqual(compareDownloads(folder, await served(204)), []);
  assert.ok(existsSync(m.path('.vorlen-downloader-auth.json')));
  await m.close();
});
