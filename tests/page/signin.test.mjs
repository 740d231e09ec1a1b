// Sign-in, sign-out, the start-up restore of the studio's job, the studio
// card, and the update notice.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withPage, withSignedIn, signedIn, queueStatus, STUDIO, USER, SITE_DOMAIN, ORIGIN, TIMEOUT }
  from './harness.mjs';

const GiB = 1024 ** 3;

function layout(h) {
  return h.eval(() => ['div__auth__logged_out', 'div__auth__logged_in', 'div__login_prompt', 'main__app_main']
    .map((k) => zrt.e[k].style.display).join(' '));
}
const SIGNED_IN = 'none flex none flex';
const SIGNED_OUT = 'flex none block none';

function submit(h, email, password) {
  return h.eval(([e, p]) => {
    zrt.e.input__login__email.value = e;
    zrt.e.input__login__password.value = p;
    zrt.e.form__login_form.dispatchEvent(new Event('submit', { cancelable: true }));
  }, [email, password]);
}

const ok = (profile) => ({ value: { success: true, profile } });

test('sign-in: replies, shown user and studio, log lines, calls', TIMEOUT, async () => {
  const SIGNED = ['success', 'Signed in as ann@example.org — Studio: Maple Films'];
  const cases = [
    { name: 'user with name and picture, studio',
      login: ok(signedIn({ user: { ...USER, picture: 'https://pics.test/ann.png' } })),
      user: 'Ann', avatar: ['https://pics.test/ann.png', 'block'], studio: 'Maple Films', layout: SIGNED_IN,
      log: [['info', 'Signing in...'], SIGNED], switched: true, selected: { id: 7, organization: 'Maple Films', url: 'maple' } },
    { name: 'user without name or picture',
      login: ok(signedIn({ user: { email: 'ann@example.org', name: '', picture: null } })),
      user: 'ann@example.org', avatar: ['', 'none'], studio: 'Maple Films', layout: SIGNED_IN,
      log: [['info', 'Signing in...'], SIGNED], switched: true },
    { name: 'no studio', login: ok(signedIn({ studio: null })), user: 'Ann', avatar: ['', 'none'], studio: '',
      layout: SIGNED_IN, switched: false, selected: null,
      log: [['info', 'Signing in...'], ['error', 'Signed in but no studio linked to this account']] },
    { name: 'studio but no user', login: ok(signedIn({ user: null })), user: '', avatar: ['', ''],
      studio: 'Maple Films', layout: SIGNED_IN, switched: true,
      log: [['info', 'Signing in...'], ['success', 'Signed in — Studio: Maple Films']] },
    { name: 'studio without id', login: ok(signedIn({ studio: { id: null, name: 'Nameless', url: 'nl' } })),
      user: 'Ann', avatar: ['', 'none'], studio: 'Nameless', layout: SIGNED_IN, switched: false, selected: null,
      log: [['info', 'Signing in...'], ['success', 'Signed in as ann@example.org — Studio: Nameless'],
        ['error', 'Studio "Nameless" cannot be selected: it has no id']] },
    { name: 'refused with a reason', login: { value: { success: false, error: 'Wrong password' } },
      error: 'Wrong password', layout: SIGNED_OUT, log: [['info', 'Signing in...'], ['error', 'Sign in failed: Wrong password']] },
    { name: 'refused without a reason', login: { value: { success: false, error: '' } },
      error: 'Sign in failed', layout: SIGNED_OUT, log: [['info', 'Signing in...'], ['error', 'Sign in failed: ']] },
    { name: 'rejected', login: { reject: 'Login request failed: timed out' },
      error: 'Login request failed: timed out', layout: SIGNED_OUT,
      log: [['info', 'Signing in...'], ['error', 'Sign in failed: Login request failed: timed out']] },
    { name: 'studio switch rejected', login: ok(signedIn()), switchReply: { reject: 'Studio not allowed' },
      error: 'Studio not allowed', layout: SIGNED_IN, switched: 'only',
      log: [['info', 'Signing in...'], SIGNED, ['error', 'Sign in failed: Studio not allowed']] },
  ];
  for (const c of cases) {
    await withPage({ replies: { auth_login: c.login, ...(c.switchReply ? { switch_studio: c.switchReply } : {}) } },
      async (h) => {
        await h.clearCalls();
        await submit(h, '  ann@example.org ', ' pass word ');
        await h.settle();
        const names = await h.names();
        assert.deepEqual((await h.log()).reverse(), c.log, c.name);
        assert.equal(await layout(h), c.layout, c.name);
        assert.deepEqual((await h.calls())[0], { name: 'auth_login',
          args: { email: 'ann@example.org', password: ' pass word ' } }, c.name);
        assert.equal(await h.eval(() => zrt.e.div__loading_bar.classList.contains('active')), false);
        if (c.error) {
          assert.deepEqual([await h.text('div__login__error'), await h.display('div__login__error')],
            [c.error, 'block'], c.name);
        } else {
          assert.equal(await h.display('div__login__error'), 'none', c.name);
          assert.equal(await h.text('span__auth__user_name'), c.user, c.name);
          assert.deepEqual(await h.eval(() => [zrt.e.img__auth__avatar.getAttribute('src'),
            zrt.e.img__auth__avatar.style.display]), c.avatar, c.name);
          assert.equal(await h.text('span__auth__user_studio'), c.studio, c.name);
        }
        // The password box is emptied only by a success; the e-mail box keeps its text.
        assert.equal(await h.value('input__login__password'), c.login.value?.success ? '' : ' pass word ', c.name);
        assert.equal(await h.value('input__login__email'), 'ann@example.org', c.name);
        if (c.selected !== undefined) assert.deepEqual(await h.global('selected__studio'), c.selected, c.name);
        if (c.switched === true) {
          // The studio is selected before its catalog and the folder are asked for.
          assert.deepEqual(names, ['auth_login', 'switch_studio', 'get_download_catalog', 'set_download_path',
            'check_download_path', 'get_queue_status'], c.name);
          assert.deepEqual((await h.calls())[1].args, { studioId: 7 });
        } else if (c.switched === 'only') {
          assert.deepEqual(names, ['auth_login', 'switch_studio'], c.name);
        } else {
          assert.deepEqual(names, ['auth_login'], c.name);
        }
      });
  }
});

test('sign-in: empty fields are refused before anything is sent; the form never navigates', TIMEOUT,
  () => withPage({ replies: { auth_login: ok(signedIn()) } }, async (h) => {
    for (const [email, password] of [['   ', 'x'], ['ann@example.org', ''], ['', '']]) {
      await h.clearCalls();
      await submit(h, email, password);
      await h.settle();
      assert.deepEqual([await h.text('div__login__error'), await h.display('div__login__error')],
        ['Enter your email and password', 'block']);
      assert.deepEqual(await h.calls(), []);
      assert.deepEqual(await h.log(), []);
    }
    // The header button takes the user to the e-mail box.
    await h.page.click('[zrt="auth__login"]');
    assert.equal(await h.eval(() => document.activeElement === zrt.e.input__login__email), true);
    // A real submit through the button: handled in the page, no page request.
    await h.page.fill('[zrt="login__email"]', 'ann@example.org');
    await h.page.fill('[zrt="login__password"]', 'secret');
    await h.page.click('[zrt="login_prompt__sign_in"]');
    await h.settle();
    assert.equal(await layout(h), SIGNED_IN);
    assert.equal(h.page.url(), `${ORIGIN}/index.html`);
  }));

test('sign-out: signed-out layout, studio and admin flag cleared, polling goes on', TIMEOUT,
  () => withSignedIn({ auth_get_state: { value: signedIn({ adminUnlocked: true }) } }, async (h) => {
    await h.eval(() => watch_run());
    await h.click('button__auth__logout');
    await h.settle();
    assert.equal(await layout(h), SIGNED_OUT);
    assert.deepEqual(await h.log(), [['info', 'Signed out']]);
    assert.deepEqual([await h.global('selected__studio'), await h.global('cp__admin_unlocked')], [null, false]);
    assert.equal(await h.text('span__auth__user_name'), 'Ann');
    assert.deepEqual(await h.names(), ['auth_logout']);
    await h.setReply('get_queue_status', { value: queueStatus({ queued: 1 }) });
    await h.runFor(1000);
    assert.deepEqual(await h.names(), ['auth_logout', 'get_queue_status']);

    // A rejected sign-out changes nothing.
    await h.eval(() => show_authenticated({ user: null, studio: null }));
    await h.setReply('auth_logout', { reject: 'no' });
    await h.eval(() => zrt.e.div__activity_log.replaceChildren());
    await h.click('button__auth__logout');
    await h.settle();
    assert.equal(await layout(h), SIGNED_IN);
    assert.deepEqual(await h.log(), []);
  }));

test('start-up: the restored job, settings written back, the log lines', TIMEOUT, async () => {
  const cases = [
    [{ queued: 3, completed: 10, failed: 2, downloadPath: '~/Media', maxConcurrent: 4, bandwidthLimit: 0 },
      ['~/Media', '4', '0'], true,
      [['info', 'Resumed session: 3 queued, 10 completed — resuming...'],
        ['error', '2 files failed — click "Retry Failed"']]],
    [{ queued: 0, failed: 2, downloadPath: '', maxConcurrent: 0, bandwidthLimit: 25 },
      ['~/Downloads/Vorlen', '1', '25'], false, [['error', '2 files failed — click "Retry Failed"']]],
    [{ queued: 0, failed: 0, completed: 5, downloadPath: null, maxConcurrent: 2, bandwidthLimit: null },
      ['~/Downloads/Vorlen', '2', '0'], false, []],
  ];
  for (const [fields, boxes, resumed, lines] of cases) {
    await withPage({ replies: { auth_get_state: { value: signedIn({ adminUnlocked: true }) },
      switch_studio: { value: queueStatus(fields) },
      get_queue_status: { value: queueStatus({ ...fields }) } } }, async (h) => {
      assert.equal(await layout(h), SIGNED_IN);
      assert.deepEqual(await h.eval(() => ['input__download_path', 'input__concurrent_downloads',
        'input__bandwidth_limit'].map((k) => zrt.e[k].value)), boxes);
      const log = (await h.log()).reverse();
      assert.deepEqual(log[0], ['success', 'Signed in as ann@example.org — Studio: Maple Films']);
      assert.deepEqual(log.filter(([, t]) => !/^(Signed in|Studio catalog)/.test(t)), lines);
      assert.deepEqual([await h.global('download__in_progress'),
        (await h.global('status__poll_interval')) !== null], [resumed, resumed]);
      assert.equal(await h.global('cp__admin_unlocked'), true);
      // Writing the boxes sends no setting back.
      const names = await h.names();
      assert.equal(names.filter((n) => /^set_(concurrent|bandwidth)/.test(n)).length, 0);
      assert.deepEqual(await h.callsOf('set_download_path'), [{ downloadPath: boxes[0] }]);
      assert.equal(names.includes('resume_all'), resumed);
    });
  }
});

test('start-up: the order of calls', TIMEOUT,
  () => withPage({ replies: { auth_get_state: { hold: true }, switch_studio: { value: queueStatus({ queued: 2 }) },
    get_queue_status: { value: queueStatus({ queued: 2 }) } } }, async (h) => {
    // The update check waits for the sign-in check.
    assert.deepEqual(await h.names(), ['auth_get_state']);
    assert.equal(await h.eval(() => zrt.e.div__loading_bar.classList.contains('active')), true);
    await h.release('auth_get_state', { value: signedIn() });
    await h.settle();
    assert.deepEqual(await h.names(), ['auth_get_state', 'switch_studio', 'get_download_catalog',
      'set_download_path', 'check_download_path', 'get_queue_status', 'resume_all', 'check_for_update']);
    assert.equal(await h.eval(() => zrt.e.div__loading_bar.classList.contains('active')), false);
  }));

test('start-up: each failure ends signed out with its log line; nothing is left watched', TIMEOUT, async () => {
  const cases = [
    [{ auth_get_state: { reject: 'state lost' } }, 'state lost', ['auth_get_state', 'check_for_update']],
    [{ switch_studio: { reject: 'Studio switch refused' } }, 'Studio switch refused',
      ['auth_get_state', 'switch_studio', 'check_for_update']],
    [{ resume_all: { reject: 'engine stopped' } }, 'engine stopped', ['auth_get_state', 'switch_studio',
      'get_download_catalog', 'set_download_path', 'check_download_path', 'get_queue_status', 'resume_all',
      'check_for_update']],
  ];
  for (const [replies, error, names] of cases) {
    await withPage({ replies: { auth_get_state: { value: signedIn() },
      switch_studio: { value: queueStatus({ queued: 2 }) }, get_queue_status: { value: queueStatus({ queued: 2 }) },
      ...replies } }, async (h) => {
      assert.equal(await layout(h), SIGNED_OUT);
      assert.deepEqual((await h.log())[0], ['error', `Error checking auth state: ${error}`]);
      assert.deepEqual(await h.names(), names);
      assert.deepEqual([await h.global('download__in_progress'), await h.global('status__poll_interval'),
        await h.global('selected__studio')], [false, null, null]);
      assert.equal(await h.eval(() => zrt.e.div__loading_bar.classList.contains('active')), false);
    });
  }
  // Not signed in: the sign-in card, no line.
  await withPage({}, async (h) => {
    assert.equal(await layout(h), SIGNED_OUT);
    assert.deepEqual(await h.log(), []);
  });
});

test('studio card: the figures of the catalog, a missing stats block, a rejected call', TIMEOUT,
  () => withSignedIn({}, async (h) => {
    const card = () => h.eval(() => Array.from(zrt.e.div__studio_details.children)
      .map((el) => `${el.tagName.toLowerCase()}${el.className ? '.' + el.className : ''} ${el.textContent}` +
        (el.querySelector('strong') ? ` [${el.querySelector('strong').textContent}]` : '')));
    const url = `p URL: maple.${SITE_DOMAIN} [URL: ]`;
    const loading = ['h4 Maple Films', url, 'p Studio ID: 7 [Studio ID: ]',
      'p.loading-stats : Loading content stats... [: ]'];
    const cases = [
      [{ value: { stats: { total_files: 42, total_bytes: 1.5 * GiB } } },
        ['h4 Maple Films', url, 'p Files: 42 [Files: ]', 'p Total Size: ~1.5 GB [Total Size: ]'],
        [['info', 'Studio catalog: 42 files, ~1.5 GB total']]],
      [{ value: { stats: { total_files: 1, total_bytes: 0.25 * GiB } } },
        ['h4 Maple Films', url, 'p Files: 1 [Files: ]', 'p Total Size: ~0.3 GB [Total Size: ]'],
        [['info', 'Studio catalog: 1 files, ~0.3 GB total']]],
      [{ value: { stats: { total_files: null } } },
        ['h4 Maple Films', url, 'p Files: 0 [Files: ]', 'p Total Size: ~0.0 GB [Total Size: ]'],
        [['info', 'Studio catalog: 0 files, ~0.0 GB total']]],
      [{ value: { stats: null } }, loading, []],
      [{ reject: 'Not authenticated' }, loading, [['error', 'Could not load catalog stats: Not authenticated']]],
    ];
    for (const [reply, lines, log] of cases) {
      await h.eval(() => zrt.e.div__activity_log.replaceChildren());
      await h.setReply('get_download_catalog', { hold: true });
      await h.eval((s) => { show_studio_details(s); }, STUDIO);
      assert.deepEqual(await card(), loading);
      await h.release('get_download_catalog', reply);
      await h.settle();
      assert.deepEqual(await card(), lines, JSON.stringify(reply));
      assert.deepEqual(await h.log(), log);
    }
    // Texts from a reply are never markup.
    await h.eval(() => { build_studio_html(zrt.e.div__studio_details, { name: '<b>x</b>', url: 'u' }, []); });
    assert.equal(await h.eval(() => zrt.e.div__studio_details.querySelector('b')), null);
  }));

test('update notice: shown when available, console only on failure, a click opens every time', TIMEOUT,
  async () => {
    const BANNER = 'background:#FFA500;color:#000;padding:8px 16px;text-align:center;cursor:pointer;font-weight:bold;';
    await withPage({ replies: {
      check_for_update: { value: { available: true, currentVersion: '1.0.9', latestVersion: '1.1.0', notes: 'Faster' } },
      open_update_download: { reject: 'no browser' } } }, async (h) => {
      const banner = await h.eval(() => [document.body.firstElementChild.textContent,
        document.body.firstElementChild.getAttribute('style'), document.body.firstElementChild.hasAttribute('zrt')]);
      assert.deepEqual(banner, ['Update available: v1.1.0 (current: v1.0.9) — click to download — Faster',
        BANNER, false]);
      assert.deepEqual(await h.log(), [['info', 'Update available: v1.1.0']]);
      await h.eval(() => document.body.firstElementChild.click());
      await h.eval(() => document.body.firstElementChild.click());
      await h.settle();
      assert.deepEqual(await h.callsOf('open_update_download'), [undefined, undefined]);
      assert.equal(await h.eval(() => document.body.firstElementChild.textContent.startsWith('Update')), true);
    });
    await withPage({ replies: { check_for_update: { value: { available: true, currentVersion: '1.0.9',
      latestVersion: '2.0.0', notes: '' } } } }, async (h) => {
      assert.equal(await h.eval(() => document.body.firstElementChild.textContent),
        'Update available: v2.0.0 (current: v1.0.9) — click to download');
    });
    for (const reply of [{ value: { available: false, currentVersion: '1.0.9', latestVersion: '1.0.9', notes: 'x' } },
      { reject: 'Failed to fetch version info: offline' }]) {
      await withPage({ replies: { check_for_update: reply } }, async (h) => {
        assert.equal(await h.eval(() => document.body.firstElementChild.getAttribute('zrt')), 'loading_bar');
        assert.deepEqual(await h.log(), []);
        if (reply.reject) {
          assert.ok(h.console.includes('error: Update check failed !!! Failed to fetch version info: offline'));
        }
      });
    }
  });
