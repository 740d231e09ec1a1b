// The administrator palette: the Shift gesture on the fake clock, Escape, the
// key, the search, and choosing a studio.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withPage, withSignedIn, signedIn, queueStatus, SITE_DOMAIN, TIMEOUT } from './harness.mjs';

const isOpen = (h) => h.display('div__command_palette').then((d) => d === 'block');

test('Shift gesture: 399 ms opens, 400 ms does not, a third press starts anew, held key repeats', TIMEOUT,
  () => withSignedIn({}, async (h) => {
    const shift = () => h.page.keyboard.press('Shift');
    const close = () => h.eval(() => cp__close());
    // [gap between two presses, opens]
    for (const [gap, opens] of [[399, true], [400, false], [0, true]]) {
      await h.runFor(1000);
      await shift();
      await h.runFor(gap);
      await shift();
      assert.equal(await isOpen(h), opens, `gap ${gap}`);
      await close();
    }
    // After 400 ms the second press starts a new pair: a third one soon after opens.
    await h.runFor(1000);
    await shift();
    await h.runFor(400);
    await shift();
    await h.runFor(100);
    await shift();
    assert.equal(await isOpen(h), true);
    await close();
    // Right after an opening, a third quick press only starts a new pair.
    await h.runFor(1000);
    await shift();
    await h.runFor(50);
    await shift();
    await close();
    await h.runFor(50);
    await shift();
    assert.equal(await isOpen(h), false);
    // A held key repeats its keydown and opens.
    await h.runFor(1000);
    await h.page.keyboard.down('Shift');
    await h.runFor(30);
    await h.page.keyboard.down('Shift');
    await h.page.keyboard.up('Shift');
    assert.equal(await isOpen(h), true);
    // Escape closes; again while closed changes nothing.
    await h.page.keyboard.press('Escape');
    assert.equal(await isOpen(h), false);
    await h.page.keyboard.press('Escape');
    assert.equal(await isOpen(h), false);
  }));

test('Shift gesture: ignored while the sign-in card shows, and not counted later', TIMEOUT,
  () => withPage({}, async (h) => {
    await h.page.keyboard.press('Shift');
    await h.runFor(100);
    await h.page.keyboard.press('Shift');
    assert.equal(await isOpen(h), false);
    assert.equal(await h.global('cp__last_shift'), 0);
    await h.eval(() => show_authenticated({ user: null, studio: null }));
    await h.runFor(100);
    await h.page.keyboard.press('Shift');
    assert.equal(await isOpen(h), false);
  }));

test('Shift gesture: capitals typed in the folder box and the settings boxes are text', TIMEOUT,
  () => withSignedIn({}, async (h) => {
    // As a user types: Shift held down for each capital.
    await h.page.focus(await h.selector('input__download_path'));
    await h.page.fill(await h.selector('input__download_path'), '');
    for (const c of '/NY Archive') {
      const capital = c !== c.toLowerCase();
      if (capital) await h.page.keyboard.down('Shift');
      await h.page.keyboard.press(c);
      if (capital) await h.page.keyboard.up('Shift');
    }
    assert.equal(await isOpen(h), false);
    assert.equal(await h.value('input__download_path'), '/NY Archive');
    for (const key of ['input__concurrent_downloads', 'input__bandwidth_limit']) {
      const selector = await h.selector(key);
      await h.page.press(selector, 'Shift');
      await h.page.press(selector, 'Shift');
      assert.equal(await isOpen(h), false, key);
    }
    // Elsewhere the gesture stays: on the page itself and in the palette's own field.
    await h.eval(() => document.activeElement.blur());
    await h.page.keyboard.press('Shift');
    await h.page.keyboard.press('Shift');
    assert.equal(await isOpen(h), true);
    await h.page.fill(await h.selector('input__cp__key'), 'A');
    await h.page.keyboard.press('Shift');
    await h.page.keyboard.press('Shift');
    assert.equal(await isOpen(h), true);
    assert.equal(await h.value('input__cp__key'), '', 'the reopened palette empties its field');
  }));

test('key: a wrong key empties the field with a red border for one second; the right one unlocks', TIMEOUT,
  () => withSignedIn({ set_admin_unlocked: { reject: 'Invalid admin key' } }, async (h) => {
    await h.eval(() => cp__open());
    assert.deepEqual([await h.display('input__cp__key'), await h.display('div__cp__unlocked')], ['block', 'none']);
    assert.equal(await h.eval(() => document.activeElement === zrt.e.input__cp__key), true);
    for (const key of ['wrong key ', '']) {
      await h.page.fill('[zrt="cp__key"]', key);
      await h.page.press('[zrt="cp__key"]', 'Enter');
      await h.settle();
      assert.deepEqual((await h.calls()).at(-1),
        { name: 'set_admin_unlocked', args: { unlocked: true, adminKey: key } });
      assert.equal(await h.value('input__cp__key'), '');
      assert.equal(await h.eval(() => zrt.e.input__cp__key.style.borderColor), 'rgb(255, 107, 107)');
      await h.runFor(999);
      assert.equal(await h.eval(() => zrt.e.input__cp__key.style.borderColor), 'rgb(255, 107, 107)');
      await h.runFor(1);
      assert.equal(await h.eval(() => zrt.e.input__cp__key.style.borderColor), 'rgb(51, 51, 51)');
    }
    assert.equal(await isOpen(h), true);
    assert.equal(await h.global('cp__admin_unlocked'), false);
    assert.deepEqual(await h.log(), []);

    await h.setReply('set_admin_unlocked', { value: null });
    await h.page.fill('[zrt="cp__key"]', 'open sesame');
    await h.page.press('[zrt="cp__key"]', 'Enter');
    await h.settle();
    assert.equal(await h.global('cp__admin_unlocked'), true);
    assert.deepEqual([await h.display('input__cp__key'), await h.display('div__cp__unlocked')], ['none', 'block']);
    assert.equal(await h.eval(() => document.activeElement === zrt.e.input__cp__search), true);
    assert.deepEqual(await h.log(), [['success', 'Admin mode unlocked']]);
  }));

test('search: trimmed, debounced 300 ms, two letters at least; rows, fallbacks, the empty result', TIMEOUT,
  () => withSignedIn({ auth_get_state: { value: signedIn({ adminUnlocked: true }) },
    get_studios: { value: [{ id: 11, organization: 'Oak Films', url: 'oak' }, { id: 12 }, { id: 13, organization: '', url: '' }] } },
  async (h) => {
    await h.eval(() => cp__open());
    const sel = '[zrt="cp__search"]';
    // Three keys less than 300 ms apart: one search with all three.
    for (const key of [' ', 'o', 'a', 'k', ' ']) {
      await h.page.type(sel, key);
      await h.runFor(100);
    }
    assert.deepEqual(await h.calls(), []);
    await h.runFor(200);
    assert.deepEqual(await h.calls(), [{ name: 'get_studios', args: { search: 'oak' } }]);
    await h.settle();
    const rows = await h.eval(() => Array.from(zrt.e.div__cp__results.children).map((r) =>
      [r.className, r.querySelector('strong').textContent, r.querySelector('small').textContent]));
    assert.deepEqual(rows, [['cp-item', 'Oak Films', `oak.${SITE_DOMAIN}`], ['cp-item', 'Unknown', `12.${SITE_DOMAIN}`],
      ['cp-item', 'Unknown', `13.${SITE_DOMAIN}`]]);

    // One letter between blanks empties the list and sends nothing.
    await h.clearCalls();
    await h.page.fill(sel, ' a ');
    await h.runFor(1000);
    assert.deepEqual(await h.calls(), []);
    assert.equal(await h.eval(() => zrt.e.div__cp__results.children.length), 0);

    // An empty answer: one inert row.
    await h.setReply('get_studios', { value: [] });
    await h.page.fill(sel, 'zz');
    await h.runFor(300);
    await h.settle();
    assert.deepEqual(await h.eval(() => Array.from(zrt.e.div__cp__results.children).map((r) =>
      [r.className, r.style.color, r.textContent])), [['cp-item', 'rgb(102, 102, 102)', 'No studios found']]);
    await h.clearCalls();
    await h.eval(() => zrt.e.div__cp__results.firstChild.click());
    await h.settle();
    assert.deepEqual(await h.calls(), []);
    assert.equal(await isOpen(h), true);

    // A rejected search leaves the list as it was.
    await h.setReply('get_studios', { reject: 'Search failed: offline' });
    await h.page.fill(sel, 'oak');
    await h.runFor(300);
    await h.settle();
    assert.equal(await h.eval(() => zrt.e.div__cp__results.textContent), 'No studios found');

    // Reopening empties the field and the list.
    await h.eval(() => cp__open());
    assert.deepEqual([await h.value('input__cp__search'), await h.eval(() => zrt.e.div__cp__results.children.length)],
      ['', 0]);
  }));

test('choosing a studio: switched in the back end, shown, logged; a studio without id is not sent', TIMEOUT,
  () => withSignedIn({ auth_get_state: { value: signedIn({ adminUnlocked: true }) },
    get_studios: { value: [{ id: 11, organization: 'Oak Films', url: 'oak' }, { organization: 'Ghost', url: 'gh' }] },
    get_download_catalog: { value: { stats: { total_files: 9, total_bytes: 0 } } } },
  async (h) => {
    const search = async () => {
      await h.eval(() => cp__open());
      await h.page.fill('[zrt="cp__search"]', 'oa');
      await h.runFor(300);
      await h.settle();
    };
    const cases = [
      [queueStatus({ studioId: 11, queued: 2, completed: 5, downloadPath: '/srv/oak' }), '/srv/oak',
        [['info', 'Admin: resumed 2 queued, 5 completed for "Oak Films"']]],
      [queueStatus({ studioId: 11, downloadPath: null }), '/srv/oak', []],
    ];
    for (const [reply, folder, resumed] of cases) {
      await h.setReply('switch_studio', { value: reply });
      await search();
      await h.eval(() => { watch_run(); zrt.e.div__activity_log.replaceChildren(); });
      await h.clearCalls();
      await h.eval(() => zrt.e.div__cp__results.firstChild.click());
      await h.settle();
      assert.equal(await isOpen(h), false);
      assert.deepEqual(await h.names(), ['switch_studio', 'get_queue_status', 'get_download_catalog',
        'set_download_path', 'check_download_path']);
      assert.deepEqual((await h.calls())[0].args, { studioId: 11 });
      assert.deepEqual(await h.callsOf('set_download_path'), [{ downloadPath: folder }]);
      assert.equal(await h.value('input__download_path'), folder);
      assert.deepEqual((await h.log()).reverse(), [...resumed, ['info', 'Studio catalog: 9 files, ~0.0 GB total'],
        ['success', `Admin: switched to studio "Oak Films" (oak.${SITE_DOMAIN})`]]);
      assert.equal(await h.text('span__auth__user_studio'), 'Oak Films');
      assert.deepEqual(await h.global('selected__studio'), { id: 11, organization: 'Oak Films', url: 'oak' });
      assert.deepEqual([await h.global('download__in_progress'), await h.global('status__poll_interval')],
        [false, null]);
      assert.equal(await h.eval(() => zrt.e.div__studio_details.firstChild.textContent), 'Oak Films');
    }

    // Without an id: closed, logged, nothing sent, the page keeps its studio.
    await search();
    await h.clearCalls();
    await h.eval(() => zrt.e.div__activity_log.replaceChildren());
    await h.eval(() => zrt.e.div__cp__results.children[1].click());
    await h.settle();
    assert.equal(await isOpen(h), false);
    assert.deepEqual(await h.calls(), []);
    assert.deepEqual(await h.log(), [['error', 'Studio "Ghost" cannot be selected: it has no id']]);
    assert.equal((await h.global('selected__studio')).id, 11);

    // A refused switch: nothing logged after it.
    await h.setReply('switch_studio', { reject: 'Admin mode required' });
    await search();
    await h.eval(() => zrt.e.div__activity_log.replaceChildren());
    await h.clearCalls();
    await h.eval(() => zrt.e.div__cp__results.firstChild.click());
    await h.settle();
    assert.deepEqual(await h.names(), ['switch_studio']);
    assert.deepEqual(await h.log(), []);
  }));
