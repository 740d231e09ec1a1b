// Queue status, polling, the end of a run, the folder preview, and the order
// of setting calls.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withPage, withSignedIn, queueStatus, TIMEOUT } from './harness.mjs';

const GiB = 1024 ** 3;

// The preview block: its text and the colour of its second line, if any.
function preview(h) {
  return h.eval(() => {
    const el = zrt.e.div__download_path_preview;
    const span = el.querySelector('span');
    return [el.firstChild ? el.textContent : '', el.querySelector('strong')?.textContent ?? null,
      span ? span.style.color : null];
  });
}

// Sets the folder box as typing does: one input event.
function typeFolder(h, text) {
  return h.eval((t) => {
    zrt.e.input__download_path.value = t;
    zrt.e.input__download_path.dispatchEvent(new Event('input'));
  }, text);
}

test('preview: the three lines by the check reply; what is sent', TIMEOUT, () => withSignedIn({}, async (h) => {
  const cases = [
    [{ exists: false, studio_folder_exists: false, file_count: 0, total_bytes: 0 },
      'Path does not exist — it will be created on download', 'rgb(255, 107, 107)'],
    [{ exists: true, studio_folder_exists: true, file_count: 12, total_bytes: 1.5 * GiB },
      '12 files already downloaded (1.50 GB) — duplicates will be skipped', 'rgb(255, 165, 0)'],
    [{ exists: true, studio_folder_exists: true, file_count: 0, total_bytes: 0 }, '', null],
    [{ exists: true, studio_folder_exists: false, file_count: 3, total_bytes: 9 }, '', null],
  ];
  for (const [check, warning, colour] of cases) {
    await h.setReply('check_download_path', { value: check });
    await h.clearCalls();
    await typeFolder(h, ' ~/My Files ');
    await h.settle();
    assert.deepEqual(await preview(h),
      ['Files will be saved to:  ~/My Files /maple/' + warning, 'maple', colour], JSON.stringify(check));
    assert.deepEqual(await h.calls(), [
      { name: 'set_download_path', args: { downloadPath: ' ~/My Files ' } },
      { name: 'check_download_path', args: { downloadPath: ' ~/My Files ', studioUrl: 'maple' } },
    ]);
  }
  // An empty box empties the preview and sends nothing.
  await h.clearCalls();
  await typeFolder(h, '');
  await h.settle();
  assert.deepEqual(await preview(h), ['', null, null]);
  assert.deepEqual(await h.calls(), []);
}));

test('preview: nothing without a studio; a rejected check keeps the first line', TIMEOUT,
  () => withPage({}, async (h) => {
    await typeFolder(h, '/data');
    await h.settle();
    assert.deepEqual(await preview(h), ['', null, null]);
    assert.deepEqual(await h.names(), ['auth_get_state', 'check_for_update']);

    await h.eval(() => { selected__studio = { id: 3, organization: 'Oak', url: 'oak' }; });
    await h.setReply('check_download_path', { reject: 'disk on fire' });
    await typeFolder(h, '/data');
    await h.settle();
    assert.deepEqual(await preview(h), ['Files will be saved to: /data/oak/', 'oak', null]);
    assert.ok(h.console.includes('error: check_download_path error !!! disk on fire'), h.console.join('\n'));
    assert.deepEqual(await h.log(), []);
  }));

test('preview: only the newest one adds its line, whatever order the checks answer in', TIMEOUT,
  () => withSignedIn({ check_download_path: { hold: true } }, async (h) => {
    const full = { value: { exists: true, studio_folder_exists: true, file_count: 2, total_bytes: GiB } };
    const plain = { value: { exists: true, studio_folder_exists: false, file_count: 0, total_bytes: 0 } };
    await typeFolder(h, '/a');
    await typeFolder(h, '/b');
    // In order: the newer one's line stays.
    await h.release('check_download_path', { value: { exists: false } }, { downloadPath: '/a' });
    await h.release('check_download_path', full, { downloadPath: '/b' });
    await h.settle();
    assert.deepEqual(await preview(h),
      ['Files will be saved to: /b/maple/2 files already downloaded (1.00 GB) — duplicates will be skipped',
        'maple', 'rgb(255, 165, 0)']);
    // Out of order: the older answer, arriving last, is dropped.
    await typeFolder(h, '/c');
    await typeFolder(h, '/d');
    await h.release('check_download_path', plain, { downloadPath: '/d' });
    await h.settle();
    await h.release('check_download_path', { value: { exists: false } }, { downloadPath: '/c' });
    await h.settle();
    assert.deepEqual(await preview(h), ['Files will be saved to: /d/maple/', 'maple', null]);
  }));

test('status: counters, file line, formats, Retry Failed; nothing logged while idle', TIMEOUT,
  () => withSignedIn({}, async (h) => {
    const cases = [
      [queueStatus({ queued: 3, active: 1, completed: 10, failed: 2, bytesDownloaded: GiB,
        totalBytes: 3.25 * GiB }), ['3', '1', '10', '2', '10 / 16 files', '62.5%', '62.5%',
        '1.00 GB / 3.25 GB', 'inline-block']],
      // (the style reads back "0.0%" as "0%")
      [queueStatus(), ['0', '0', '0', '0', '0 / 0 files', '0.0%', '0%', '0.00 GB / 0.00 GB', 'none']],
      [queueStatus({ completed: 1, queued: 2, percentage: 100 / 3, bytesDownloaded: 5e9, totalBytes: 0 }),
        ['2', '0', '1', '0', '1 / 3 files', '33.3%', '33.3%', '4.66 GB / 0.00 GB', 'none']],
    ];
    for (const [status, shown] of cases) {
      await h.setReply('get_queue_status', { value: status });
      await h.eval(() => update_queue_status());
      const seen = await h.eval(() => [
        ...['span__queue_count', 'span__active_count', 'span__completed_count', 'span__failed_count',
          'span__overall_stats', 'span__overall_percentage'].map((k) => zrt.e[k].textContent),
        zrt.e.div__overall_progress_fill.style.width, zrt.e.span__downloaded_bytes.textContent,
        zrt.e.button__retry_failed.style.display]);
      assert.deepEqual(seen, shown);
    }
    assert.deepEqual(await h.log(), []);

    // A rejected call goes to the console and keeps the display.
    await h.setReply('get_queue_status', { reject: 'busy' });
    await h.eval(() => update_queue_status());
    assert.equal(await h.text('span__overall_stats'), '1 / 3 files');
    assert.ok(h.console.includes('error: Error updating queue status !!! busy'));
  }));

test('polling: first call after one second, one timer, stopped on demand', TIMEOUT,
  () => withSignedIn({ get_queue_status: { value: queueStatus({ queued: 1 }) } }, async (h) => {
    await h.eval(() => { start_status_polling(); start_status_polling(); });
    await h.runFor(999);
    assert.deepEqual(await h.names(), []);
    await h.runFor(1);
    assert.deepEqual(await h.names(), ['get_queue_status']);
    await h.runFor(2000);
    assert.equal((await h.names()).length, 3);
    await h.eval(() => stop_status_polling());
    assert.equal(await h.global('status__poll_interval'), null);
    await h.runFor(3000);
    assert.equal((await h.names()).length, 3);
  }));

test('end of run: the first reply that sees it ends the run once; the failed variant', TIMEOUT,
  () => withSignedIn({}, async (h) => {
    const cases = [
      [queueStatus({ completed: 10 }), ['success', 'Download complete! 10 files downloaded']],
      [queueStatus({ completed: 8, failed: 2 }),
        ['error', 'Download complete! 8 files downloaded, 2 failed — click "Retry Failed" to try again']],
    ];
    for (const [status, line] of cases) {
      await h.eval(() => zrt.e.div__activity_log.replaceChildren());
      await h.setReply('get_queue_status', { hold: true });
      await h.eval(() => watch_run());
      await h.runFor(1000);  // a poll...
      await h.eval(() => { update_queue_status(); });  // ...and an event's refresh, sent after it
      assert.deepEqual(await h.held(), ['get_queue_status']);
      await h.release('get_queue_status', { value: status });
      await h.settle();
      await h.runFor(250);  // the refresh asked for meanwhile
      assert.deepEqual(await h.held(), ['get_queue_status']);
      await h.release('get_queue_status', { value: status });
      await h.settle();
      assert.deepEqual(await h.log(), [line]);
      assert.equal(await h.global('download__in_progress'), false);
      assert.equal(await h.global('status__poll_interval'), null);
    }
    // Something still queued or active keeps the run.
    for (const busy of [{ queued: 1 }, { active: 1 }, { queued: 2, paused: true }]) {
      await h.setReply('get_queue_status', { value: queueStatus(busy) });
      await h.eval(() => watch_run());
      await h.runFor(1000);
      assert.equal(await h.global('download__in_progress'), true, JSON.stringify(busy));
      await h.eval(() => { download__in_progress = false; stop_status_polling(); });
    }
  }));

test('status: one request at a time; refreshes asked for meanwhile share one more, 250 ms after it', TIMEOUT,
  () => withSignedIn({}, async (h) => {
    await h.setReply('get_queue_status', { hold: true });
    await h.eval(() => watch_run());
    for (let i = 0; i < 50; ++i) await h.fire('download-complete', { filename: `f${i}.bin`, id: `${i}` });
    await h.runFor(3000);  // three polls as well
    assert.deepEqual(await h.held(), ['get_queue_status']);
    await h.release('get_queue_status', { value: queueStatus({ queued: 10, completed: 40 }) });
    await h.settle();
    // Not at once: a job's completions would keep a request under way all the time.
    await h.fire('download-complete', { filename: 'f50.bin', id: '50' });
    await h.runFor(249);
    assert.deepEqual(await h.held(), []);
    await h.runFor(1);
    assert.deepEqual(await h.held(), ['get_queue_status']);
    await h.release('get_queue_status', { value: queueStatus({ completed: 50 }) });
    await h.settle();
    assert.deepEqual(await h.held(), []);
    assert.equal((await h.names()).length, 2);
    // The counters show the last reply, and that reply ended the run.
    assert.equal(await h.text('span__completed_count'), '50');
    assert.equal(await h.global('download__in_progress'), false);
    // Once answered, the next refresh sends at once.
    await h.eval(() => { update_queue_status(); });
    assert.deepEqual(await h.held(), ['get_queue_status']);
  }));

test('end of run: a reply to a request sent before the run started does not end it', TIMEOUT,
  () => withSignedIn({ start_download: { value: { batchId: '1', count: 4, skipped: 0 } } }, async (h) => {
    // An event's refresh just before Start, answered after the start.
    await h.setReply('get_queue_status', { hold: true });
    await h.fire('download-complete', { filename: 'old.mp4', id: 'x' });
    await h.click('button__start_download');
    await h.settle();
    assert.equal(await h.global('download__in_progress'), true);
    await h.release('get_queue_status', { value: queueStatus({ completed: 3 }) });
    await h.settle();
    assert.equal(await h.global('download__in_progress'), true);
    assert.notEqual(await h.global('status__poll_interval'), null);
    // The next poll belongs to the run and ends it.
    await h.setReply('get_queue_status', { value: queueStatus({ completed: 7 }) });
    await h.runFor(1000);
    assert.equal(await h.global('download__in_progress'), false);
    const log = await h.log();
    assert.deepEqual(log[0], ['success', 'Download complete! 7 files downloaded']);
    assert.equal(log.filter(([, t]) => t.startsWith('Download complete!')).length, 1);
  }));

test('settings: a burst sends one call at a time, the last value wins, in order', TIMEOUT,
  () => withSignedIn({ set_concurrent_downloads: { hold: true }, set_bandwidth_limit: { hold: true },
    set_download_path: { hold: true } }, async (h) => {
    await h.release('set_download_path', { value: true }, { downloadPath: '~/Downloads/Vorlen' });
    await h.clearCalls();
    await h.type('input__concurrent_downloads', '123');  // "1", "12", "123"
    assert.deepEqual(await h.callsOf('set_concurrent_downloads'), [{ count: 1 }]);
    await h.release('set_concurrent_downloads', { value: true });
    await h.settle();
    // The burst's newest value follows alone; the first event goes on to its bandwidth call.
    assert.deepEqual(await h.calls(), [
      { name: 'set_concurrent_downloads', args: { count: 1 } },
      { name: 'set_concurrent_downloads', args: { count: 123 } },
      { name: 'set_bandwidth_limit', args: { limitMbps: 0 } },
    ]);
    // The later events join the bandwidth call already on its way with the same value.
    await h.release('set_concurrent_downloads', { value: true });
    await h.settle();
    await h.release('set_bandwidth_limit', { value: true });
    await h.settle();
    assert.deepEqual(await h.held(), []);
    assert.equal((await h.calls()).length, 3);

    // The folder: every keystroke previews, but the back end gets "a" and then only "abc".
    // (Leaving the concurrency box sends its pair once more, on its change event.)
    await h.setReply('set_concurrent_downloads', { value: true });
    await h.setReply('set_bandwidth_limit', { value: true });
    await h.clearCalls();
    await h.type('input__download_path', 'abc');
    assert.deepEqual(await h.callsOf('set_download_path'), [{ downloadPath: 'a' }]);
    await h.release('set_download_path', { reject: 'slow disk' });  // a failure does not stop the next
    await h.settle();
    assert.deepEqual(await h.callsOf('set_download_path'), [{ downloadPath: 'a' }, { downloadPath: 'abc' }]);
    await h.release('set_download_path', { value: true });
    await h.settle();
    assert.deepEqual(await h.held(), []);
  }));

test('settings: a rejected concurrency call stops its event before the bandwidth call', TIMEOUT,
  () => withSignedIn({ set_concurrent_downloads: { reject: 'invalid args `count`' } }, async (h) => {
    await h.eval(() => {
      zrt.e.input__concurrent_downloads.value = '-1';
      zrt.e.input__concurrent_downloads.dispatchEvent(new Event('input'));
    });
    await h.settle();
    assert.deepEqual(await h.calls(), [{ name: 'set_concurrent_downloads', args: { count: -1 } }]);
    assert.ok(h.console.includes('error: Settings !!! invalid args `count`'), h.console.join('\n'));
    assert.deepEqual(await h.log(), []);
  }));
