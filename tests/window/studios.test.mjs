// One administrator's session through the real window: the folder typed and
// Browse dismissed, a job paused in one studio, a switch through the palette
// to another studio with its own folder and job and back again, then Clear
// State and Clear State + Files beside a user's own files.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { scaled, waitFor, windowId, x11 } from './webdriver.mjs';
import {
  ADMIN_KEY, Machine, Service, compareDownloads, confirmModal, counters, logLines, signIn, sizes,
  studioFiles, until, waitForLog,
} from './harness.mjs';

let service;
before(async () => {
  service = await Service.start({
    accounts: [{ email: 'ada@example.com', password: 'pw-ada', session_id: 'sid-ada', via: 'primary',
      name: 'Ada', studio_id: 401 }],
    studios: [
      { id: 401, name: 'One', url: 'one', files: studioFiles('one', 6) },
      { id: 402, name: 'Two', url: 'two', files: studioFiles('two', 3) },
    ],
  });
});
after(() => service?.stop());

const pace = (piece_size, piece_delay_ms) =>
  service.control('POST', '/__control/pace', { piece_size, piece_delay_ms });
const served = async (id) => (await service.files()).filter((f) => f.studio_id === id);
const shown = (s) => s.script(`return { folder: zrt.e.input__download_path.value,
  preview: zrt.e.div__download_path_preview.textContent,
  studio: zrt.e.span__auth__user_studio.textContent };`);

async function choose(s, name) {
  await s.script('document.activeElement?.blur(); return null;');
  await s.keys('\uE008', '\uE008');
  await waitFor(async () => (await s.script('return zrt.e.div__command_palette.style.display;')) ===
    'block', 'the palette');
  if ((await s.script('return zrt.e.div__cp__unlocked.style.display;')) !== 'block') {
    await s.type('cp__key', ADMIN_KEY);
    await s.keys('\uE007');
    await waitFor(async () => (await s.script('return zrt.e.div__cp__unlocked.style.display;')) ===
      'block', 'the unlocked palette');
  }
  await s.type('cp__search', name);
  await waitFor(async () => (await s.script(`return Array.from(zrt.e.div__cp__results.children)
    .map((e) => e.querySelector('strong')?.textContent);`)).join() === name, `the row of ${name}`);
  await s.script('zrt.e.div__cp__results.firstElementChild.setAttribute("zrt", "cp__row"); return null;');
  await s.click('cp__row');
  await waitForLog(s, new RegExp(`^Admin: switched to studio "${name}"`), `the switch to ${name}`);
}

test('folders typed and browsed, a studio switch and back with each studio\'s own folder and ' +
  'queue, Clear State, Clear State + Files', { timeout: scaled(150000) }, async (t) => {
  const m = new Machine(service);
  t.after(() => m.stop());
  const s = await m.start();
  await signIn(s, 'ada@example.com', 'pw-ada');
  await until(s, async () => (await shown(s)).studio === 'One', 'the signed-in layout');

  const one = m.path('One Media');
  await s.type('download_path', one);
  await until(s, async () => (await shown(s)).preview ===
    `Files will be saved to: ${one}/one/Path does not exist — it will be created on download`,
  'the folder preview');

  // Browse, and the dialog dismissed: the box keeps its folder.
  await s.click('browse_folder');
  const dialog = await waitFor(() => windowId('Select Download Location'), 'the folder dialog');
  x11('wmctrl', '-i', '-c', dialog);
  await waitFor(() => !windowId('Select Download Location'), 'the dialog to close');
  // The shell answers the page in order: once a later call has its answer, the
  // page has had the dialog's.
  assert.equal((await s.run('await window.vmdShell.core.invoke("get_queue_status");')).ok, true);
  assert.equal((await shown(s)).folder, one);
  assert.ok(!(await logLines(s)).some((l) => l.startsWith('Download location set to')));

  // One's job, paused part-way.
  await pace(8192, 40);
  await s.type('concurrent_downloads', '2');
  await s.click('start_download');
  await waitForLog(s, /^Download started: 6 files queued$/, 'the job in One');
  await until(s, async () => (await counters(s)).completed >= 1, 'a first file in One', 30000);
  await s.click('pause');
  await until(s, async () => (await counters(s)).active === 0, 'One to pause', 10000);
  const onePaused = await counters(s);

  // Two has its queue and folder of its own.
  await choose(s, 'Two');
  await until(s, async () => (await shown(s)).studio === 'Two' &&
    (await counters(s)).stats === '0 / 0 files', 'Two\'s empty queue');
  const two = m.path('Two Media');
  await s.type('download_path', two);
  await until(s, async () => (await shown(s)).preview.startsWith(`Files will be saved to: ${two}/two/`),
    'Two\'s folder preview');
  await pace(0, 0);
  await s.click('start_download');
  await waitForLog(s, /^Download complete! 3 files downloaded$/, 'Two\'s job', 30000);
  assert.deepEqual(compareDownloads(two, await served(402)), []);
  assert.ok(!existsSync(join(one, 'two')), 'nothing of Two in One\'s folder');

  // Back in One: its folder and its paused queue; resumed, it completes.
  await choose(s, 'One');
  await until(s, async () => (await shown(s)).folder === one &&
    /^Files will be saved to: .*\d+ files already downloaded/.test((await shown(s)).preview),
  'One\'s folder and its files');
  // The counters come from a status call of their own: wait for One's.
  await until(s, async () => {
    const back = await counters(s);
    return back.queued + back.active === onePaused.queued && back.completed === onePaused.completed;
  }, `One's paused queue (${onePaused.queued} queued, ${onePaused.completed} completed)`);
  await s.click('resume');
  await until(s, async () => (await counters(s)).completed === 6, 'One\'s job', 30000);
  assert.deepEqual(compareDownloads(one, await served(401)), []);

  // Clear State forgets the progress and keeps every file.
  const before = sizes(one);
  await s.click('clear_state');
  await confirmModal(s, 'Clear download state? This forgets all progress but keeps downloaded files.');
  await waitForLog(s, /^State cleared — download progress reset$/, 'the cleared state');
  await until(s, async () => (await counters(s)).stats === '0 / 0 files', 'the counters to reset');
  assert.deepEqual(sizes(one), before);
  await s.click('start_download');
  await waitForLog(s, /^All 6 files already downloaded$/, 'the files found in place');

  // Clear State + Files in Two: the downloads go, the user's own files stay.
  await choose(s, 'Two');
  await until(s, async () => (await shown(s)).folder === two &&
    /^Files will be saved to: .*\d+ files already downloaded/.test((await shown(s)).preview),
  'Two\'s folder and its files');
  const mine = join(two, 'two', 'Part-0', 'mine.txt');
  const notes = join(two, 'notes.txt');
  mkdirSync(join(two, 'two', 'Part-0'), { recursive: true });
  writeFileSync(mine, 'the user\'s own');
  writeFileSync(notes, 'notes');
  await s.click('clear_all');
  await confirmModal(s, 'Clear state AND delete all downloaded files? This cannot be undone.');
  await waitForLog(s, /^State and downloaded files deleted$/, 'the deleted files');
  assert.deepEqual([...sizes(two).keys()].sort(), ['notes.txt', 'two/Part-0/mine.txt']);
  assert.equal(readFileSync(mine, 'utf8'), 'the user\'s own');
  // One's files are not Two's to delete.
  assert.deepEqual(compareDownloads(one, await served(401)), []);
  await m.close();
});
