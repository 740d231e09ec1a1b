// The page as it loads: document, element tree, handles, initial state,
// meaningful styles, and a picture of each layout.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withPage, openPage, signedIn, queueStatus, TIMEOUT } from './harness.mjs';

// handle, tag, handle of the nearest handled ancestor, class, own inline style,
// text, attributes
const TREE = [
  ['loading_bar', 'div', null, 'loading-bar', '', '', {}],
  ['auth__logged_out', 'div', null, 'auth-state', '', 'Sign In', {}],
  ['auth__login', 'button', 'auth__logged_out', 'btn btn-login', '', 'Sign In', {}],
  ['auth__logged_in', 'div', null, 'auth-state', 'display: none;', null, {}],
  ['auth__avatar', 'img', 'auth__logged_in', 'user-avatar', '', '', { src: '', alt: '' }],
  ['auth__user_name', 'span', 'auth__logged_in', 'user-name', '', '', {}],
  ['auth__user_studio', 'span', 'auth__logged_in', 'user-studio', '', '', {}],
  ['auth__logout', 'button', 'auth__logged_in', 'btn-logout', '', 'Sign Out', {}],
  ['login_prompt', 'div', null, 'card login-prompt', '', null, {}],
  ['login_form', 'form', 'login_prompt', 'login-form', '', null, { autocomplete: 'on' }],
  ['login__email', 'input', 'login_form', 'login-input', '', '',
    { type: 'email', placeholder: 'Email', autocomplete: 'username', required: '' }],
  ['login__password', 'input', 'login_form', 'login-input', '', '',
    { type: 'password', placeholder: 'Password', autocomplete: 'current-password', required: '' }],
  ['login__error', 'div', 'login_form', 'login-error', 'display: none;', '', {}],
  ['login_prompt__sign_in', 'button', 'login_form', 'btn btn-primary btn-large', '', 'Sign In',
    { type: 'submit' }],
  ['app_main', 'main', null, null, 'display: none;', null, {}],
  ['studio_details', 'div', 'app_main', 'studio-details', '', '', {}],
  ['progress', 'section', 'app_main', 'card', '', null, {}],
  ['download_path', 'input', 'progress', null, '', '',
    { type: 'text', placeholder: '~/Downloads/Vorlen', value: '~/Downloads/Vorlen' }],
  ['browse_folder', 'button', 'progress', 'btn btn-secondary', '', 'Browse...', {}],
  ['download_path_preview', 'div', 'progress', 'path-preview', '', '', {}],
  ['concurrent_downloads', 'input', 'progress', null, 'width: 60px;', '',
    { type: 'number', value: '1', min: '1', max: '10' }],
  ['bandwidth_limit', 'input', 'progress', null, 'width: 80px;', '',
    { type: 'number', value: '0', min: '0', max: '1000' }],
  ['start_download', 'button', 'progress', 'btn btn-primary', '', 'Start Download', {}],
  ['pause', 'button', 'progress', 'btn', '', 'Pause', {}],
  ['resume', 'button', 'progress', 'btn', '', 'Resume', {}],
  ['retry_failed', 'button', 'progress', 'btn', 'display: none;', 'Retry Failed', {}],
  ['cancel', 'button', 'progress', 'btn btn-danger', '', 'Cancel', {}],
  ['clear_state', 'button', 'progress', 'btn btn-danger', '', 'Clear State', {}],
  ['clear_all', 'button', 'progress', 'btn btn-danger', '', 'Clear State + Files', {}],
  ['overall_percentage', 'span', 'progress', null, '', '0%', {}],
  ['overall_stats', 'span', 'progress', null, '', '0 / 0 files', {}],
  ['overall_progress_fill', 'div', 'progress', 'progress-fill', '', '', {}],
  ['download_speed', 'span', 'progress', null, '', '0 MB/s', {}],
  ['downloaded_bytes', 'span', 'progress', null, '', '0 GB / 0 GB', {}],
  ['queue_count', 'span', 'progress', null, '', '0', {}],
  ['active_count', 'span', 'progress', null, '', '0', {}],
  ['completed_count', 'span', 'progress', null, '', '0', {}],
  ['failed_count', 'span', 'progress', null, '', '0', {}],
  ['activity_log', 'div', 'app_main', 'activity-log', '', '', {}],
  ['command_palette', 'div', null, 'command-palette', 'display: none;', null, {}],
  ['cp__backdrop', 'div', 'command_palette', 'command-palette-backdrop', '', '', {}],
  ['cp__key', 'input', 'command_palette', null, '', '',
    { type: 'password', placeholder: 'Enter admin key...', autocomplete: 'off' }],
  ['cp__unlocked', 'div', 'command_palette', null, 'display: none;', null, {}],
  ['cp__search', 'input', 'cp__unlocked', null, '', '',
    { type: 'text', placeholder: 'Search studios...', autocomplete: 'off' }],
  ['cp__results', 'div', 'cp__unlocked', 'command-palette-results', '', '', {}],
  ['modal', 'div', null, 'modal', 'display: none;', null, {}],
  ['modal__message', 'div', 'modal', 'modal-message', '', '', {}],
  ['modal__confirm', 'button', 'modal', 'btn btn-primary', '', 'OK', {}],
  ['modal__cancel', 'button', 'modal', 'btn btn-danger', 'display: none;', 'Cancel', {}],
];

test('every handled element: tag, place, class, inline style, text, attributes; the index keys', TIMEOUT,
  () => withPage({}, async (h) => {
    const seen = await h.eval(async (names) => {
      // The markup as served, before any script touches it.
      const markup = new DOMParser().parseFromString(await (await fetch('index.html')).text(), 'text/html');
      const all = Array.from(markup.querySelectorAll('[zrt]'));
      return {
        order: all.map((el) => el.getAttribute('zrt')),
        rows: all.map((el) => {
          const up = el.parentElement.closest('[zrt]');
          const attrs = {};
          for (const name of names[el.getAttribute('zrt')]) attrs[name] = el.getAttribute(name);
          return [el.getAttribute('zrt'), el.tagName.toLowerCase(), up && up.getAttribute('zrt'),
            el.getAttribute('class'), el.getAttribute('style') || '', el.textContent.trim(), attrs];
        }),
        keys: Object.keys(zrt.e),
        indexed: Object.entries(zrt.e).every(([k, el]) =>
          k === `${el.tagName.toLowerCase()}__${el.getAttribute('zrt')}`),
        g: zrt.g,
        functions: Object.keys(zrt.f),
      };
    }, Object.fromEntries(TREE.map((r) => [r[0], Object.keys(r[6])])));
    assert.deepEqual(seen.order, TREE.map((r) => r[0]), 'handles in page order');
    for (const [i, row] of TREE.entries()) {
      const expected = row[5] === null ? [...row.slice(0, 5), seen.rows[i][5], row[6]] : row;
      assert.deepEqual(seen.rows[i], expected, row[0]);
    }
    assert.deepEqual(seen.keys, TREE.map((r) => `${r[1]}__${r[0]}`));
    assert.ok(seen.indexed);
    assert.deepEqual(seen.g, {});
    assert.deepEqual(seen.functions, ['refresh_elements']);
  }));

test('document: head, body order, texts; no inline script, handler or outside resource', TIMEOUT,
  () => withPage({}, async (h) => {
    const doc = await h.eval(() => ({
      doctype: document.doctype && document.doctype.name,
      lang: document.documentElement.lang,
      head: Array.from(document.head.children).map((el) =>
        el.tagName.toLowerCase() + ' ' + (el.getAttribute('charset') || el.getAttribute('content') ||
          el.getAttribute('href') || el.textContent)),
      body: Array.from(document.body.children).map((el) =>
        el.tagName.toLowerCase() + ' ' + (el.getAttribute('zrt') || el.className || el.getAttribute('src'))),
      script: Array.from(document.scripts).map((s) => [s.getAttribute('src'), s.defer, s.async, s.text.trim()]),
      handlers: Array.from(document.querySelectorAll('*')).flatMap((el) =>
        Array.from(el.attributes).filter((a) => a.name.startsWith('on')).map((a) => a.name)),
      references: Array.from(document.querySelectorAll('[src],[href]'))
        .map((el) => el.getAttribute('src') ?? el.getAttribute('href')),
      headings: Array.from(document.querySelectorAll('h1,h2,header p,.login-prompt-content p,label,strong'))
        .map((el) => el.firstChild.textContent.trim()),
      logo: (() => {
        const img = document.querySelector('header img.logo');
        return [img.getAttribute('src'), img.alt, img.getBoundingClientRect().height, img.naturalWidth];
      })(),
      barOpacity: getComputedStyle(zrt.e.div__loading_bar).opacity,
      barAnimation: getComputedStyle(zrt.e.div__loading_bar.firstElementChild).animationName,
    }));
    assert.equal(doc.doctype, 'html');
    assert.equal(doc.lang, 'en');
    assert.deepEqual(doc.head, ['meta UTF-8', 'meta width=device-width, initial-scale=1.0',
      'title Vorlen Media Downloader', 'link styles.css']);
    assert.deepEqual(doc.body, ['div loading_bar', 'div container', 'div command_palette', 'div modal',
      'script app.js']);
    assert.deepEqual(doc.script, [['app.js', false, false, '']]);
    assert.deepEqual(doc.handlers, []);
    assert.deepEqual(doc.references, ['styles.css', 'logo.png', '', 'app.js']);
    assert.deepEqual(doc.headings.slice().sort(), ['Media Downloader', 'Sign in to download your studio content',
      'Your Studio', 'Download', 'Activity Log', 'Download all media from your studio for offline backup',
      'Use your Oravan account to access your studio\'s media files for backup.', 'Save Files To:',
      'Concurrent:', 'Bandwidth (Mbps, 0=unlimited):', 'Queued:', 'Active:', 'Completed:', 'Failed:']
      .sort());
    assert.deepEqual(doc.logo, ['logo.png', 'Vorlen', 28, 401]);
    // The bar is there but transparent, and nothing moves while it is idle.
    assert.equal(doc.barOpacity, '0');
    assert.equal(doc.barAnimation, 'none');
  }));

test('styles that carry meaning: colours by kind, overlays, counters, bar, scrolling boxes', TIMEOUT,
  () => withPage({ replies: { auth_get_state: { value: signedIn() },
    switch_studio: { value: queueStatus() } } }, async (h) => {
    const s = await h.eval(async () => {
      const css = (el, ...props) => props.map((p) => getComputedStyle(el).getPropertyValue(p));
      for (const t of ['info', 'success', 'error']) log('x', t);
      for (let i = 0; i < 30; i++) log('line ' + i);
      await null;  // lines reach the box once the task that logs them is done
      const rows = Array.from(zrt.e.div__activity_log.children);
      zrt.e.div__modal.style.display = 'block';
      zrt.e.div__command_palette.style.display = 'block';
      const bar = zrt.e.div__loading_bar;
      bar.style.transition = 'none';
      show_loading();
      zrt.e.div__overall_progress_fill.style.transition = 'none';
      zrt.e.div__overall_progress_fill.style.width = '100%';
      return {
        logColours: rows.slice(30, 33).map((r) => css(r, 'color')[0]).reverse(),
        stamp: css(rows[0].firstChild, 'color', 'margin-right'),
        logBox: [zrt.e.div__activity_log.clientHeight <= 150, zrt.e.div__activity_log.scrollHeight > 150],
        zIndex: [bar, zrt.e.div__modal, zrt.e.div__command_palette].map((el) => css(el, 'z-index')[0]),
        activeBar: [css(bar, 'opacity')[0], css(bar.firstElementChild, 'animation-name')[0]],
        columns: css(document.querySelector('.queue-status'), 'grid-template-columns')[0].split(' ').length,
        paletteWidth: document.querySelector('.command-palette-modal').getBoundingClientRect().width,
        fill: zrt.e.div__overall_progress_fill.getBoundingClientRect().width ===
          zrt.e.div__overall_progress_fill.parentElement.clientWidth,
        buttons: ['button__start_download', 'button__pause', 'button__cancel', 'button__browse_folder',
          'button__auth__logout'].map((k) => css(zrt.e[k], 'background-color', 'color').join(' ')),
        body: css(document.body, 'background-color', 'color'),
        card: css(document.querySelector('.card'), 'background-color'),
      };
    });
    assert.deepEqual(s.logColours, ['rgb(77, 171, 247)', 'rgb(81, 207, 102)', 'rgb(255, 107, 107)']);
    assert.deepEqual(s.stamp, ['rgb(102, 102, 102)', '10px']);
    assert.deepEqual(s.logBox, [true, true]);
    assert.deepEqual(s.zIndex, ['9999', '9999', '10000']);
    assert.deepEqual(s.activeBar, ['1', 'loading-animation']);
    assert.equal(s.columns, 4);
    assert.equal(s.paletteWidth, 500);
    assert.ok(s.fill);
    assert.deepEqual(s.buttons, ['rgb(255, 165, 0) rgb(0, 0, 0)', 'rgb(255, 165, 0) rgb(0, 0, 0)',
      'rgb(51, 51, 51) rgb(255, 255, 255)', 'rgb(51, 51, 51) rgb(255, 255, 255)',
      'rgba(0, 0, 0, 0) rgb(136, 136, 136)']);
    assert.deepEqual(s.body, ['rgb(0, 0, 0)', 'rgb(255, 255, 255)']);
    assert.deepEqual(s.card, ['rgb(26, 26, 26)']);
  }));

test('activity log at 800 px: a long name without a break wraps inside the log', TIMEOUT,
  () => withPage({ viewport: { width: 800, height: 700 },
    replies: { auth_get_state: { value: signedIn() } } }, async (h) => {
    const name = 'Season_01_' + 'Extended_Directors_Cut_'.repeat(8) + 'final.mp4';
    const box = await h.eval(async (n) => {
      log('Downloaded: ' + n, 'success');
      log('Error downloading ' + n + ': HTTP 500', 'error');
      await null;  // lines reach the box once the task that logs them is done
      const logBox = zrt.e.div__activity_log;
      const edge = logBox.getBoundingClientRect().right;
      const rows = Array.from(logBox.children).slice(0, 2);  // newest first
      return {
        overflow: logBox.scrollWidth - logBox.clientWidth,
        insideEdge: rows.map((row) => {
          const range = document.createRange();
          range.selectNodeContents(row);
          return Math.max(...Array.from(range.getClientRects(), (r) => r.right)) <= edge;
        }),
        wrapped: rows.map((row) => row.getBoundingClientRect().height > 40),
      };
    }, name);
    assert.deepEqual(box, { overflow: 0, insideEdge: [true, true], wrapped: [true, true] });
  }));

// Pictures to look at (not compared): the signed-out and signed-in layouts,
// and the overlays over the signed-in one.
test('pictures of each layout', TIMEOUT, async () => {
  const out = await openPage({ viewport: { width: 1200, height: 800 } });
  console.log('# picture:', await out.screenshot('signed-out'));
  await out.close();
  const inside = await openPage({
    viewport: { width: 1200, height: 800 },
    replies: {
      auth_get_state: { value: signedIn({ adminUnlocked: true }) },
      switch_studio: { value: queueStatus({ queued: 3, completed: 10, failed: 2, downloadPath: '~/Media' }) },
      get_download_catalog: { value: { stats: { total_files: 42, total_bytes: 1610612736 } } },
      check_download_path: { value: { exists: false } },
      get_queue_status: { value: queueStatus({ queued: 3, active: 1, completed: 10, failed: 2,
        bytesDownloaded: 1073741824, totalBytes: 3221225472 }) },
    },
  });
  console.log('# picture:', await inside.screenshot('signed-in'));
  await inside.eval(() => { show_modal('Cancel all downloads?', true); });
  console.log('# picture:', await inside.screenshot('modal'));
  await inside.click('button__modal__cancel');
  await inside.eval(() => {
    cp__open();
    zrt.e.div__cp__results.append(cp__result_row({ id: 1, organization: 'Oak', url: 'oak' }),
      cp__result_row({ id: 2 }));
  });
  console.log('# picture:', await inside.screenshot('palette'));
  await inside.close();
});
