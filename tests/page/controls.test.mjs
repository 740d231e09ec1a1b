// The download card: Start with its guards, Pause, Resume, Retry Failed, the
// three confirmations, the settings, Browse, and the download events.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withPage, withSignedIn, queueStatus, TIMEOUT } from './harness.mjs';

const state = (h) => h.eval(() => [download__in_progress, status__poll_interval !== null,
  zrt.e.button__start_download.disabled]);
const IDLE = [false, false, false];
const WATCHING = [true, true, false];
const clearLog = (h) => h.eval(() => zrt.e.div__activity_log.replaceChildren());

// A run the page watches, reached as a user does: Start, answered with files
// queued. The log and the calls are then forgotten.
async function startRun(h) {
  await h.setReply('start_download', { value: { batchId: 'run', count: 1, skipped: 0 } });
  await h.click('button__start_download');
  await h.settle();
  assert.deepEqual(await state(h), WATCHING);
  await clearLog(h);
  await h.clearCalls();
}

// The watched run ends as the page sees it end: a status poll finds nothing
// queued or active.
async function endRun(h) {
  await h.runFor(1000);
  await h.settle();
  assert.deepEqual(await state(h), IDLE);
}

test('start: the three guards tell with OK alone and send nothing', TIMEOUT, async () => {
  await withPage({}, async (h) => {
    await h.click('button__start_download');
    assert.equal(await h.text('div__modal__message'), 'No studio linked to your account');
    assert.equal(await h.display('button__modal__cancel'), 'none');
    await h.answerModal(true);
  });
  await withSignedIn({}, async (h) => {
    await startRun(h);
    await h.click('button__start_download');
    assert.equal(await h.text('div__modal__message'), 'Download already in progress');
    await h.answerModal(true);
    assert.deepEqual(await h.calls(), []);
    assert.deepEqual(await h.log(), []);
    assert.deepEqual(await state(h), WATCHING);

    await endRun(h);
    await h.type('input__download_path', '');
    await h.settle();
    await clearLog(h);
    await h.clearCalls();
    await h.click('button__start_download');
    assert.equal(await h.text('div__modal__message'), 'Please specify a download location');
    await h.answerModal(true);
    assert.deepEqual(await h.calls(), []);
    assert.deepEqual(await h.log(), []);
    assert.deepEqual(await state(h), IDLE);
  });
});

test('start: replies, messages and the states idle, starting, watching', TIMEOUT,
  () => withSignedIn({ start_download: { hold: true } }, async (h) => {
    const cases = [
      [{ value: { batchId: '1', count: 5, skipped: 3 } },
        ['success', 'Download started: 5 files queued (3 already downloaded, skipped)'], WATCHING],
      [{ value: { batchId: '2', count: 0, skipped: 42 } }, ['info', 'All 42 files already downloaded'], IDLE],
      [{ value: { batchId: '3', count: 0, skipped: 0 } }, ['info', 'Download started: 0 files queued'], IDLE],
      [{ value: { batchId: '4', count: 2, skipped: 0 } }, ['success', 'Download started: 2 files queued'], WATCHING],
      [{ reject: 'Not authenticated' }, ['error', 'Error starting download: Not authenticated'], IDLE],
    ];
    await h.type('input__download_path', ' ~/My Media ');
    await h.settle();
    for (const [reply, line, after] of cases) {
      await clearLog(h);
      await h.clearCalls();
      await h.click('button__start_download');
      // Starting: flag set, button disabled, bar shown, no polling.
      assert.deepEqual(await state(h), [true, false, true]);
      assert.equal(await h.eval(() => zrt.e.div__loading_bar.classList.contains('active')), true);
      await h.release('start_download', reply);
      await h.settle();
      assert.deepEqual(await h.log(), [line, ['info', 'Starting download for Maple Films...']]);
      assert.deepEqual(await state(h), after, JSON.stringify(reply));
      assert.equal(await h.eval(() => zrt.e.div__loading_bar.classList.contains('active')), false);
      assert.deepEqual(await h.calls(), [{ name: 'start_download',
        args: { studioId: 7, downloadPath: ' ~/My Media ' } }]);
      if (after === WATCHING) await endRun(h);
    }
  }));

test('pause and resume: their lines, no state change; a rejection stops after the first line', TIMEOUT,
  () => withSignedIn({ pause_all: { value: true }, resume_all: { value: true } }, async (h) => {
    await startRun(h);
    await h.click('button__pause');
    await h.settle();
    await h.click('button__resume');
    await h.settle();
    assert.deepEqual((await h.log()).reverse(), [['info', 'Pausing downloads...'], ['success', 'Downloads paused'],
      ['info', 'Resuming downloads...'], ['success', 'Downloads resumed']]);
    assert.deepEqual(await h.names(), ['pause_all', 'resume_all']);
    assert.deepEqual(await state(h), WATCHING);

    await h.setReply('pause_all', { reject: 'engine gone' });
    await clearLog(h);
    await h.click('button__pause');
    await h.settle();
    assert.deepEqual(await h.log(), [['info', 'Pausing downloads...']]);
    assert.ok(h.console.includes('error: Pause !!! engine gone'));
  }));

test('retry failed: a count starts watching and hides the button; none changes nothing', TIMEOUT,
  () => withSignedIn({ retry_failed: { value: 3 },
    get_queue_status: { value: queueStatus({ failed: 3 }) } }, async (h) => {
    // (the start-up refresh has shown the button)
    assert.equal(await h.display('button__retry_failed'), 'inline-block');
    await h.click('button__retry_failed');
    await h.settle();
    assert.deepEqual(await h.log(), [['info', 'Retrying 3 failed downloads...']]);
    assert.deepEqual(await state(h), WATCHING);
    assert.equal(await h.display('button__retry_failed'), 'none');

    await endRun(h);
    await h.setReply('retry_failed', { value: 0 });
    await h.click('button__retry_failed');
    await h.settle();
    assert.deepEqual((await h.log())[0], ['info', 'No failed downloads to retry']);
    assert.deepEqual(await state(h), IDLE);
  }));

test('cancel, clear state, clear state and files: asked first, then their steps', TIMEOUT,
  () => withSignedIn({}, async (h) => {
    const cases = [
      ['button__cancel', 'Cancel all downloads?', ['cancel_all'],
        [['error', 'Cancelling downloads...'], ['error', 'Downloads cancelled']]],
      ['button__clear_state', 'Clear download state? This forgets all progress but keeps downloaded files.',
        ['cancel_all', 'reset_state', 'get_queue_status'], [['info', 'State cleared — download progress reset']]],
      ['button__clear_all', 'Clear state AND delete all downloaded files? This cannot be undone.',
        ['cancel_all', 'clear_files', 'get_queue_status'], [['error', 'State and downloaded files deleted']]],
    ];
    for (const [button, question, calls, lines] of cases) {
      await startRun(h);
      // Declined, the run goes on; accepted, it stops.
      for (const ok of [false, true]) {
        await clearLog(h);
        await h.clearCalls();
        await h.click(button);
        assert.equal(await h.text('div__modal__message'), question);
        assert.equal(await h.display('button__modal__cancel'), 'inline-block');
        await h.answerModal(ok);
        await h.settle();
        assert.deepEqual(await h.names(), ok ? calls : [], `${button} ${ok}`);
        assert.deepEqual((await h.log()).reverse(), ok ? lines : []);
        assert.deepEqual(await state(h), ok ? IDLE : WATCHING);
      }
    }
    // A rejected cancel_all stops Clear State at once: nothing else is sent or changed.
    await h.setReply('cancel_all', { reject: 'busy' });
    await startRun(h);
    await h.click('button__clear_state');
    await h.answerModal(true);
    await h.settle();
    assert.deepEqual(await h.names(), ['cancel_all']);
    assert.deepEqual(await h.log(), []);
    assert.deepEqual(await state(h), WATCHING);
  }));

test('settings: how the boxes are read, with no clamping', TIMEOUT, () => withSignedIn({}, async (h) => {
  const cases = [
    // [concurrency box, bandwidth box, count, limitMbps]
    ['3.7', '3.7', 3, 3], ['0', '0', 1, 0], ['', '', 1, 0], ['25', '5000', 25, 5000],
    ['abc', 'abc', 1, 0], ['-1', '-1', -1, -1],
  ];
  for (const [count, limit, sentCount, sentLimit] of cases) {
    await h.clearCalls();
    await h.eval(([c, l]) => {
      zrt.e.input__concurrent_downloads.value = c;
      zrt.e.input__bandwidth_limit.value = l;
      zrt.e.input__bandwidth_limit.dispatchEvent(new Event('change'));
    }, [count, limit]);
    await h.settle();
    assert.deepEqual(await h.calls(), [{ name: 'set_concurrent_downloads', args: { count: sentCount } },
      { name: 'set_bandwidth_limit', args: { limitMbps: sentLimit } }], `${count} ${limit}`);
  }
}));

test('browse: a chosen folder, a dismissed dialog, a rejection', TIMEOUT,
  () => withSignedIn({ select_folder: { value: '/media/backup' } }, async (h) => {
    await h.click('button__browse_folder');
    await h.settle();
    assert.equal(await h.value('input__download_path'), '/media/backup');
    assert.deepEqual(await h.log(), [['info', 'Download location set to: /media/backup']]);
    assert.deepEqual(await h.names(), ['select_folder', 'set_download_path', 'check_download_path']);

    for (const [reply, line] of [[{ value: null }, null],
      [{ reject: 'Dialog cancelled' }, ['error', 'Error selecting folder: Dialog cancelled']]]) {
      await h.setReply('select_folder', reply);
      await clearLog(h);
      await h.clearCalls();
      await h.click('button__browse_folder');
      await h.settle();
      assert.equal(await h.value('input__download_path'), '/media/backup');
      assert.deepEqual(await h.log(), line ? [line] : []);
      assert.deepEqual(await h.names(), ['select_folder']);
    }
  }));

test('events: progress figures; completion and error lines refresh the counters, also while idle', TIMEOUT,
  () => withSignedIn({ get_queue_status: { value: queueStatus({ completed: 4, failed: 1 }) } }, async (h) => {
    const figures = () => h.eval(() => [zrt.e.span__overall_percentage.textContent,
      zrt.e.div__overall_progress_fill.style.width, zrt.e.span__downloaded_bytes.textContent,
      zrt.e.span__download_speed.textContent, zrt.e.span__queue_count.textContent]);
    // (the start-up refresh has shown the status)
    assert.deepEqual(await figures(), ['80.0%', '80%', '0.00 GB / 0.00 GB', '0 MB/s', '0']);
    await h.fire('download-progress', { download: { id: 'a', filename: 'a.mp4', downloaded: 1, size: 2 },
      speed: 2621440, overall: { downloaded: 1610612736, total: 3221225472, percentage: 50 } });
    assert.deepEqual(await figures(), ['50.0%', '50%', '1.50 GB / 3.00 GB', '2.50 MB/s', '0']);

    await h.clearCalls();
    await h.fire('download-complete', { filename: 'clip <1>.mp4', id: 'a' });
    await h.fire('download-error', { download: { id: 'b', filename: 'b.pdf' }, error: 'HTTP 404' });
    await h.settle();
    assert.deepEqual(await h.log(), [['error', 'Error downloading b.pdf: HTTP 404'],
      ['success', 'Completed: clip <1>.mp4']]);
    assert.deepEqual(await h.names(), ['get_queue_status', 'get_queue_status']);
    assert.equal(await h.text('span__completed_count'), '4');
    assert.equal(await h.display('button__retry_failed'), 'inline-block');
    // The speed keeps its last value.
    assert.equal(await h.text('span__download_speed'), '2.50 MB/s');
  }));
