// The script's base: element index, activity log, dialog, loading bar.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withPage, TIMEOUT } from './harness.mjs';

test('element index: lower-cased keys, a later duplicate wins, rebuilt from scratch', TIMEOUT,
  () => withPage({}, async (h) => {
    const r = await h.eval(() => {
      const keep = zrt.e;
      const add = (tag, handle, text) => {
        const el = document.createElement(tag);
        el.setAttribute('zrt', handle);
        el.textContent = text;
        document.body.appendChild(el);
        return el;
      };
      add('P', 'Extra__Note', 'first');
      add('p', 'extra__note', 'second');
      zrt.f.refresh_elements();
      const found = [zrt.e.p__extra__note.textContent, zrt.e !== keep];
      document.querySelectorAll('p[zrt]').forEach((el) => el.remove());
      zrt.f.refresh_elements();
      return [...found, 'p__extra__note' in zrt.e, Object.keys(zrt.e).length];
    });
    assert.deepEqual(r, ['second', true, false, 49]);
  }));

test('log: kinds, newest first, at most 100 lines, text only', TIMEOUT, () => withPage({}, async (h) => {
  await h.eval(() => {
    log('plain');
    log('empty kind', '');
    log('ok', 'success');
    log('<b>bold</b> & "quoted"', 'error');
  });
  assert.deepEqual(await h.log(), [['error', '<b>bold</b> & "quoted"'], ['success', 'ok'],
    ['info', 'empty kind'], ['info', 'plain']]);
  assert.equal(await h.eval(() => zrt.e.div__activity_log.querySelector('b')), null);
  assert.match(await h.eval(() => zrt.e.div__activity_log.firstChild.firstChild.className), /^timestamp$/);

  await h.eval(() => { for (let i = 1; i <= 100; i++) log('line ' + i); });
  const lines = await h.log();
  assert.equal(lines.length, 100);
  assert.deepEqual(lines[0], ['info', 'line 100']);
  // The four earlier lines dropped out at the bottom.
  assert.deepEqual(lines[99], ['info', 'line 1']);
  await h.eval(() => log('line 101'));
  const after = await h.log();
  assert.equal(after.length, 100);
  assert.deepEqual([after[0], after[99]], [['info', 'line 101'], ['info', 'line 2']]);

  // Many lines in one task (a batch of download events): the newest 100, in order, kinds kept.
  for (const count of [150, 1000]) {
    await h.eval((n) => { for (let i = 1; i <= n; i++) log('burst ' + i, i % 2 ? 'success' : 'error'); }, count);
    const burst = await h.log();
    assert.equal(burst.length, 100);
    assert.deepEqual(burst.map((l) => l[1]), Array.from({ length: 100 }, (_, i) => 'burst ' + (count - i)));
    assert.deepEqual([burst[0][0], burst[1][0]], ['error', 'success']);
  }
}));

test('modal: OK only or OK and Cancel, the answer, focus, only its buttons close it', TIMEOUT,
  () => withPage({}, async (h) => {
    const cases = [
      // [show_cancel, button pressed, cancel shown, answer]
      [undefined, 'button__modal__confirm', 'none', true],
      [false, 'button__modal__confirm', 'none', true],
      [true, 'button__modal__confirm', 'inline-block', true],
      [true, 'button__modal__cancel', 'inline-block', false],
    ];
    for (const [showCancel, press, cancelShown, answer] of cases) {
      await h.eval((c) => {
        window.answer = 'pending';
        show_modal('<i>Sure?</i>', c).then((a) => { window.answer = a; });
      }, showCancel);
      assert.equal(await h.display('div__modal'), 'block');
      assert.equal(await h.display('button__modal__cancel'), cancelShown);
      assert.equal(await h.text('div__modal__message'), '<i>Sure?</i>');
      assert.equal(await h.eval(() => document.activeElement === zrt.e.button__modal__confirm), true);
      // Neither the backdrop nor Escape answers.
      await h.eval(() => document.querySelector('.modal-backdrop').click());
      await h.page.keyboard.press('Escape');
      assert.equal(await h.global('answer'), 'pending');
      await h.click(press);
      await h.settle();
      assert.equal(await h.global('answer'), answer, `${showCancel} ${press}`);
      assert.equal(await h.display('div__modal'), 'none');
      assert.deepEqual(await h.eval(() => [zrt.e.button__modal__confirm.onclick,
        zrt.e.button__modal__cancel.onclick]), [null, null]);
    }
  }));

test('loading bar: switched by its class', TIMEOUT, () => withPage({}, async (h) => {
  const classes = await h.eval(() => {
    const seen = [];
    show_loading();
    seen.push(zrt.e.div__loading_bar.className);
    hide_loading();
    seen.push(zrt.e.div__loading_bar.className);
    return seen;
  });
  assert.deepEqual(classes, ['loading-bar active', 'loading-bar']);
}));
