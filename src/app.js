// The page's whole logic: element index, back-end calls, sign-in, download
// controls, queue status, administrator palette and update notice.
'use strict';

// --- script table and back end ------------------------------------------

window.zrt = { e: {}, f: {}, g: {} };

// The shell's global interface is frozen; take the two functions once.
const invoke = window.vmdShell.core.invoke;
const listen = window.vmdShell.event.listen;

// Domain of the studios' sites, written in when the page is embedded.
const studio__site_domain = '@VORLEN_STUDIO_SITE_DOMAIN@';

zrt.f.refresh_elements = function () {
  zrt.e = {};
  for (const el of document.querySelectorAll('[zrt]')) {
    zrt.e[el.tagName.toLowerCase() + '__' + el.getAttribute('zrt').toLowerCase()] = el;
  }
};

let selected__studio = null;
let download__in_progress = false;
let status__poll_interval = null;

// Counts every start of watching a run; a status reply ends only the run that
// was watched when its request went out.
let status__watch_serial = 0;
// One status request at a time: refreshes asked for while one is under way
// (a completion per file, a poll) are served by a single request after it.
let status__in_flight = false;
let status__again = false;
// Counts folder previews; only the newest may add its warning line.
let preview__serial = 0;

document.addEventListener('DOMContentLoaded', on_page_loaded);

let cp__last_shift = 0;
let cp__admin_unlocked = false;
let cp__search_timeout = null;

document.addEventListener('keydown', cp__on_keydown);
document.addEventListener('DOMContentLoaded', cp__wire);

// --- foundation ----------------------------------------------------------

// Made once: building a time formatter per line (what toLocaleTimeString does)
// cost most of the page's time on a job of many small files. Same options,
// same text.
const log__time = new Intl.DateTimeFormat(undefined,
  { hour: 'numeric', minute: 'numeric', second: 'numeric' });

// The stamp of the current second, formatted once for all its lines.
let log__stamp_second = -1;
let log__stamp_text = '';

function log__stamp() {
  const now = Date.now();
  const second = Math.floor(now / 1000);
  if (second !== log__stamp_second) {
    log__stamp_second = second;
    log__stamp_text = '[' + log__time.format(new Date(now)) + ']';
  }
  return log__stamp_text;
}

// Lines logged during one task reach the box together once the task's own
// work is done: a batch of download events logs hundreds of lines, of which
// the box keeps only the newest 100, and building a line costs far more than
// noting it.
let log__waiting = [];

function log(message, type) {
  log__waiting.push({ kind: type || 'info', stamp: log__stamp(), message: message });
  if (log__waiting.length === 1) queueMicrotask(log__show_waiting);
  else if (log__waiting.length > 400) log__waiting.splice(0, log__waiting.length - 100);
}

function log__show_waiting() {
  const lines = log__waiting.length > 100 ? log__waiting.slice(-100) : log__waiting;
  log__waiting = [];
  const newest_first = document.createDocumentFragment();
  for (let i = lines.length - 1; i >= 0; --i) {
    const line = lines[i];
    const entry = document.createElement('div');
    entry.classList.add('log-entry', line.kind);
    const stamp = document.createElement('span');
    stamp.className = 'timestamp';
    stamp.textContent = line.stamp;
    entry.appendChild(stamp);
    entry.appendChild(document.createTextNode(' ' + line.message));
    newest_first.appendChild(entry);
  }
  const box = zrt.e.div__activity_log;
  box.insertBefore(newest_first, box.firstChild);
  while (box.children.length > 100) box.removeChild(box.lastChild);
}

function show_modal(message, show_cancel) {
  const modal = zrt.e.div__modal;
  const confirm = zrt.e.button__modal__confirm;
  const cancel = zrt.e.button__modal__cancel;
  zrt.e.div__modal__message.textContent = message;
  cancel.style.display = show_cancel ? 'inline-block' : 'none';
  modal.style.display = 'block';
  confirm.focus();
  return new Promise((resolve) => {
    const answer = (value) => {
      modal.style.display = 'none';
      confirm.onclick = null;
      cancel.onclick = null;
      resolve(value);
    };
    confirm.onclick = () => answer(true);
    cancel.onclick = () => answer(false);
  });
}

function show_loading() {
  zrt.e.div__loading_bar.classList.add('active');
}

function hide_loading() {
  zrt.e.div__loading_bar.classList.remove('active');
}

// A failure nobody is shown goes to the console.
function to_console(what, err) {
  console.error(what + ' !!! ' + err);
}

// Runs an event handler; a rejected call stops it and goes to the console
// instead of surfacing as an unhandled rejection. The handler runs at once,
// so that it can still cancel the event's default.
function handled(name, handler) {
  return (event) => {
    Promise.resolve(handler(event)).catch((err) => to_console(name, err));
  };
}

// Sends one setting so that its calls take effect in the order sent: the
// next value goes out only once the previous call has answered, and a value
// superseded while waiting is dropped. send() settles with the answer of the
// call that carried its value or a newer one.
function setting_sender(command, key) {
  let in_flight = null;  // { value, promise }
  let pending = null;    // { value, promise, resolve, reject }

  function dispatch(value) {
    const promise = invoke(command, { [key]: value });
    in_flight = { value: value, promise: promise };
    const next = () => {
      in_flight = null;
      if (pending) {
        const waiting = pending;
        pending = null;
        dispatch(waiting.value).then(waiting.resolve, waiting.reject);
      }
    };
    promise.then(next, next);
    return promise;
  }

  return function send(value) {
    if (!in_flight) return dispatch(value);
    if (pending) {
      pending.value = value;
      return pending.promise;
    }
    if (in_flight.value === value) return in_flight.promise;
    const waiting = { value: value };
    waiting.promise = new Promise((resolve, reject) => {
      waiting.resolve = resolve;
      waiting.reject = reject;
    });
    pending = waiting;
    return waiting.promise;
  };
}

const send__download_path = setting_sender('set_download_path', 'downloadPath');
const send__concurrent_downloads = setting_sender('set_concurrent_downloads', 'count');
const send__bandwidth_limit = setting_sender('set_bandwidth_limit', 'limitMbps');

function gb(bytes) {
  return (bytes / 1024 / 1024 / 1024).toFixed(2);
}

// A studio can be selected in the back end only with its id.
function studio_has_id(studio) {
  return studio.id !== null && studio.id !== undefined;
}

function log_unselectable(name) {
  log('Studio "' + name + '" cannot be selected: it has no id', 'error');
}

// --- queue status and folder preview ------------------------------------

async function update_path_preview() {
  const serial = ++preview__serial;
  const download_path = zrt.e.input__download_path.value;
  const preview = zrt.e.div__download_path_preview;
  preview.replaceChildren();
  if (!selected__studio || download_path === '') return;
  const studio_url = selected__studio.url;

  const name = document.createElement('strong');
  name.textContent = studio_url;
  preview.append('Files will be saved to: ' + download_path + '/', name, '/');

  send__download_path(download_path).catch(() => {});

  let check;
  try {
    check = await invoke('check_download_path', { downloadPath: download_path, studioUrl: studio_url });
  } catch (err) {
    to_console('check_download_path error', err);
    return;
  }
  if (serial !== preview__serial) return;

  let text = null;
  let colour = null;
  if (!check.exists) {
    text = 'Path does not exist — it will be created on download';
    colour = '#ff6b6b';
  } else if (check.studio_folder_exists && check.file_count > 0) {
    text = check.file_count + ' files already downloaded (' + gb(check.total_bytes) +
      ' GB) — duplicates will be skipped';
    colour = '#FFA500';
  }
  if (text !== null) {
    const line = document.createElement('span');
    line.style.color = colour;
    line.textContent = text;
    preview.append(document.createElement('br'), line);
  }
}

// The one request that serves the refreshes asked for while another was under
// way goes out this long after that one's reply. Sent at once, a running job
// (a completion in every batch of events) kept a request under way all the
// time and the page repainting with every reply.
const status__follow_up_ms = 250;

async function update_queue_status() {
  if (status__in_flight) {
    status__again = true;
    return;
  }
  status__in_flight = true;
  try {
    for (;;) {
      status__again = false;
      await fetch_queue_status();
      if (!status__again) break;
      await new Promise((resolve) => setTimeout(resolve, status__follow_up_ms));
    }
  } finally {
    status__in_flight = false;
  }
}

async function fetch_queue_status() {
  const serial = status__watch_serial;
  let status;
  try {
    status = await invoke('get_queue_status');
  } catch (err) {
    to_console('Error updating queue status', err);
    return;
  }
  zrt.e.span__queue_count.textContent = status.queued;
  zrt.e.span__active_count.textContent = status.active;
  zrt.e.span__completed_count.textContent = status.completed;
  zrt.e.span__failed_count.textContent = status.failed;
  zrt.e.span__overall_stats.textContent = status.completed + ' / ' + status.total + ' files';
  const percentage = status.percentage.toFixed(1) + '%';
  zrt.e.span__overall_percentage.textContent = percentage;
  zrt.e.div__overall_progress_fill.style.width = percentage;
  zrt.e.span__downloaded_bytes.textContent =
    gb(status.bytesDownloaded) + ' GB / ' + gb(status.totalBytes) + ' GB';
  zrt.e.button__retry_failed.style.display = status.failed > 0 ? 'inline-block' : 'none';

  // Only a reply to a request sent while this run was watched can end it.
  if (download__in_progress && serial === status__watch_serial &&
      status.queued === 0 && status.active === 0) {
    download__in_progress = false;
    stop_status_polling();
    let line = 'Download complete! ' + status.completed + ' files downloaded';
    if (status.failed > 0) {
      line += ', ' + status.failed + ' failed — click "Retry Failed" to try again';
      log(line, 'error');
    } else {
      log(line, 'success');
    }
  }
}

function start_status_polling() {
  if (status__poll_interval !== null) return;
  status__poll_interval = setInterval(update_queue_status, 1000);
}

function stop_status_polling() {
  if (status__poll_interval !== null) clearInterval(status__poll_interval);
  status__poll_interval = null;
}

// The page watches a run from here on: status requests sent before belong to
// no run.
function watch_run() {
  download__in_progress = true;
  status__watch_serial += 1;
  start_status_polling();
}

// --- sign-in and studio display ------------------------------------------

function set_layout(signed_in) {
  zrt.e.div__auth__logged_out.style.display = signed_in ? 'none' : 'flex';
  zrt.e.div__auth__logged_in.style.display = signed_in ? 'flex' : 'none';
  zrt.e.div__login_prompt.style.display = signed_in ? 'none' : 'block';
  zrt.e.main__app_main.style.display = signed_in ? 'flex' : 'none';
}

async function check_auth() {
  try {
    show_loading();
    const state = await invoke('auth_get_state');
    hide_loading();
    if (!state || state.authenticated !== true) {
      show_logged_out();
      return;
    }
    cp__admin_unlocked = state.adminUnlocked === true;
    show_authenticated(state);
    const studio = state.studio;
    if (!studio || !studio_has_id(studio)) return;

    // Select the studio first: the catalog and the stored folder are then
    // this studio's.
    const status = await invoke('switch_studio', { studioId: studio.id });
    if (typeof status.downloadPath === 'string' && status.downloadPath !== '') {
      zrt.e.input__download_path.value = status.downloadPath;
    }
    if (status.maxConcurrent) zrt.e.input__concurrent_downloads.value = status.maxConcurrent;
    if (status.bandwidthLimit !== undefined && status.bandwidthLimit !== null) {
      zrt.e.input__bandwidth_limit.value = status.bandwidthLimit;
    }
    show_studio_details(studio);
    update_path_preview();
    update_queue_status();
    if (status.queued > 0) {
      log('Resumed session: ' + status.queued + ' queued, ' + status.completed +
        ' completed — resuming...', 'info');
      download__in_progress = true;
      status__watch_serial += 1;
      try {
        await invoke('resume_all');
      } catch (err) {
        // Nothing is watched without polling: a later Start must not be refused.
        download__in_progress = false;
        throw err;
      }
      start_status_polling();
    }
    if (status.failed > 0) {
      log(status.failed + ' files failed — click "Retry Failed"', 'error');
    }
  } catch (err) {
    hide_loading();
    show_logged_out();
    log('Error checking auth state: ' + err, 'error');
  }
}

// Shows the signed-in layout and the studio. The caller selects the studio
// in the back end and then fills the studio card and the folder preview.
function show_authenticated(state) {
  set_layout(true);
  const user = state.user;
  if (user) {
    zrt.e.span__auth__user_name.textContent =
      typeof user.name === 'string' && user.name !== '' ? user.name : user.email;
    const avatar = zrt.e.img__auth__avatar;
    if (typeof user.picture === 'string' && user.picture !== '') {
      avatar.src = user.picture;
      avatar.style.display = 'block';
    } else {
      avatar.style.display = 'none';
    }
  }
  const studio = state.studio;
  if (!studio) {
    log('Signed in but no studio linked to this account', 'error');
    return;
  }
  zrt.e.span__auth__user_studio.textContent = studio.name;
  let who = '';
  if (user && user.email) who = ' as ' + user.email;
  else if (user && user.name) who = ' as ' + user.name;
  log('Signed in' + who + ' — Studio: ' + studio.name, 'success');
  if (studio_has_id(studio)) {
    selected__studio = { id: studio.id, organization: studio.name, url: studio.url };
  } else {
    selected__studio = null;
    log_unselectable(studio.name);
  }
}

function show_logged_out() {
  set_layout(false);
  selected__studio = null;
  cp__admin_unlocked = false;
}

function build_studio_html(el, studio, extra_lines) {
  el.replaceChildren();
  const heading = document.createElement('h4');
  heading.textContent = studio.name;
  el.appendChild(heading);
  el.appendChild(studio_line('URL', studio.url + '.' + studio__site_domain));
  for (const line of extra_lines) {
    const p = studio_line(line.label, line.value);
    if (line.cls) p.className = line.cls;
    el.appendChild(p);
  }
}

function studio_line(label, value) {
  const p = document.createElement('p');
  const bold = document.createElement('strong');
  bold.textContent = label + ': ';
  p.append(bold, String(value));
  return p;
}

async function show_studio_details(studio) {
  const el = zrt.e.div__studio_details;
  build_studio_html(el, studio, [
    { label: 'Studio ID', value: String(studio.id) },
    { label: '', value: 'Loading content stats...', cls: 'loading-stats' },
  ]);
  let catalog;
  try {
    catalog = await invoke('get_download_catalog');
  } catch (err) {
    log('Could not load catalog stats: ' + err, 'error');
    return;
  }
  if (!catalog || !catalog.stats) return;
  const total_bytes = catalog.stats.total_bytes || 0;
  const total_files = catalog.stats.total_files || 0;
  const size = (total_bytes / 1024 / 1024 / 1024).toFixed(1);
  build_studio_html(el, studio, [
    { label: 'Files', value: String(total_files) },
    { label: 'Total Size', value: '~' + size + ' GB' },
  ]);
  log('Studio catalog: ' + total_files + ' files, ~' + size + ' GB total', 'info');
}

async function handle_login(event) {
  if (event) event.preventDefault();
  const email = zrt.e.input__login__email.value.trim();
  const password = zrt.e.input__login__password.value;
  const error_line = zrt.e.div__login__error;
  error_line.style.display = 'none';
  if (email === '' || password === '') {
    error_line.textContent = 'Enter your email and password';
    error_line.style.display = 'block';
    return;
  }
  show_loading();
  log('Signing in...', 'info');
  try {
    const reply = await invoke('auth_login', { email: email, password: password });
    hide_loading();
    if (reply.success === true) {
      zrt.e.input__login__password.value = '';
      const profile = reply.profile;
      show_authenticated(profile);
      const studio = profile.studio;
      if (studio && studio_has_id(studio)) {
        await invoke('switch_studio', { studioId: studio.id });
        show_studio_details(studio);
        update_path_preview();
        update_queue_status();
      }
    } else {
      const text = typeof reply.error === 'string' ? reply.error : '';
      error_line.textContent = text !== '' ? text : 'Sign in failed';
      error_line.style.display = 'block';
      log('Sign in failed: ' + text, 'error');
    }
  } catch (err) {
    hide_loading();
    error_line.textContent = String(err);
    error_line.style.display = 'block';
    log('Sign in failed: ' + err, 'error');
  }
}

async function handle_logout() {
  await invoke('auth_logout');
  show_logged_out();
  log('Signed out', 'info');
}

// --- download controls and progress ---------------------------------------

function setup_event_listeners() {
  const e = zrt.e;
  e.button__auth__login.addEventListener('click', () => e.input__login__email.focus());
  e.form__login_form.addEventListener('submit', handled('Sign in', handle_login));
  e.button__auth__logout.addEventListener('click', handled('Sign out', handle_logout));
  e.input__download_path.addEventListener('input', handled('Folder preview', update_path_preview));
  e.button__browse_folder.addEventListener('click', handled('Browse', browse_folder));
  e.button__start_download.addEventListener('click', handled('Start', start_download));
  for (const box of [e.input__concurrent_downloads, e.input__bandwidth_limit]) {
    box.addEventListener('input', handled('Settings', apply_settings));
    box.addEventListener('change', handled('Settings', apply_settings));
  }
  e.button__pause.addEventListener('click', handled('Pause', pause_downloads));
  e.button__resume.addEventListener('click', handled('Resume', resume_downloads));
  e.button__retry_failed.addEventListener('click', handled('Retry Failed', retry_failed_downloads));
  e.button__cancel.addEventListener('click', handled('Cancel', cancel_downloads));
  e.button__clear_state.addEventListener('click', handled('Clear State', clear_state));
  e.button__clear_all.addEventListener('click', handled('Clear State + Files', clear_all));
}

function setup_progress_listeners() {
  const subscribe = (name, handler) =>
    Promise.resolve(listen(name, handler)).catch((err) => to_console('listen ' + name, err));
  subscribe('download-progress', (_) => update_progress(_.payload));
  subscribe('download-complete', (_) => {
    log('Completed: ' + _.payload.filename, 'success');
    update_queue_status();
  });
  subscribe('download-error', (_) => {
    log('Error downloading ' + _.payload.download.filename + ': ' + _.payload.error, 'error');
    update_queue_status();
  });
}

async function browse_folder() {
  let folder_path;
  try {
    folder_path = await invoke('select_folder');
  } catch (err) {
    log('Error selecting folder: ' + err, 'error');
    return;
  }
  // A dismissed dialog answers nothing: the box keeps its folder.
  if (typeof folder_path !== 'string' || folder_path === '') return;
  zrt.e.input__download_path.value = folder_path;
  update_path_preview();
  log('Download location set to: ' + folder_path, 'info');
}

async function start_download() {
  if (!selected__studio) {
    await show_modal('No studio linked to your account');
    return;
  }
  if (download__in_progress) {
    await show_modal('Download already in progress');
    return;
  }
  const download_path = zrt.e.input__download_path.value;
  if (download_path === '') {
    await show_modal('Please specify a download location');
    return;
  }
  const button = zrt.e.button__start_download;
  download__in_progress = true;
  button.disabled = true;
  show_loading();
  log('Starting download for ' + selected__studio.organization + '...', 'info');
  let result;
  try {
    result = await invoke('start_download', { studioId: selected__studio.id, downloadPath: download_path });
  } catch (err) {
    log('Error starting download: ' + err, 'error');
    download__in_progress = false;
    button.disabled = false;
    hide_loading();
    return;
  }
  let message = 'Download started: ' + result.count + ' files queued';
  if (result.skipped > 0) message += ' (' + result.skipped + ' already downloaded, skipped)';
  if (result.count === 0 && result.skipped > 0) {
    message = 'All ' + result.skipped + ' files already downloaded';
  }
  log(message, result.count > 0 ? 'success' : 'info');
  hide_loading();
  button.disabled = false;
  if (result.count > 0) watch_run();
  else download__in_progress = false;
}

async function pause_downloads() {
  log('Pausing downloads...', 'info');
  await invoke('pause_all');
  log('Downloads paused', 'success');
}

async function resume_downloads() {
  log('Resuming downloads...', 'info');
  await invoke('resume_all');
  log('Downloads resumed', 'success');
}

async function retry_failed_downloads() {
  const count = await invoke('retry_failed');
  if (count > 0) {
    log('Retrying ' + count + ' failed downloads...', 'info');
    watch_run();
    zrt.e.button__retry_failed.style.display = 'none';
  } else {
    log('No failed downloads to retry', 'info');
  }
}

async function cancel_downloads() {
  if (!(await show_modal('Cancel all downloads?', true))) return;
  log('Cancelling downloads...', 'error');
  await invoke('cancel_all');
  download__in_progress = false;
  stop_status_polling();
  log('Downloads cancelled', 'error');
}

// Both clearing buttons: ask, stop the job, then clear through `command`.
async function clear_after_asking(question, command, done_message, done_kind) {
  if (!(await show_modal(question, true))) return;
  await invoke('cancel_all');
  await invoke(command);
  download__in_progress = false;
  stop_status_polling();
  update_queue_status();
  log(done_message, done_kind);
}

function clear_state() {
  return clear_after_asking('Clear download state? This forgets all progress but keeps downloaded files.',
    'reset_state', 'State cleared — download progress reset', 'info');
}

function clear_all() {
  return clear_after_asking('Clear state AND delete all downloaded files? This cannot be undone.',
    'clear_files', 'State and downloaded files deleted', 'error');
}

// Leading optional minus and digits, as the boxes may hold "3.7" or "".
function parse_setting(text) {
  return parseInt(text, 10);
}

async function apply_settings() {
  let count = parse_setting(zrt.e.input__concurrent_downloads.value);
  if (!count) count = 1;
  let limit = parse_setting(zrt.e.input__bandwidth_limit.value);
  if (Number.isNaN(limit)) limit = 0;
  await send__concurrent_downloads(count);
  await send__bandwidth_limit(limit);
}

// A batch of events carries many progress figures: each is read as it comes
// (a malformed one fails in its own handler), the page shows the last one.
let progress__waiting = null;

function update_progress(data) {
  const percentage = data.overall.percentage.toFixed(1) + '%';
  const shown = {
    percentage: percentage,
    bytes: gb(data.overall.downloaded) + ' GB / ' + gb(data.overall.total) + ' GB',
    speed: (data.speed / 1024 / 1024).toFixed(2) + ' MB/s',
  };
  if (progress__waiting === null) queueMicrotask(progress__show_waiting);
  progress__waiting = shown;
}

function progress__show_waiting() {
  const shown = progress__waiting;
  progress__waiting = null;
  zrt.e.span__overall_percentage.textContent = shown.percentage;
  zrt.e.div__overall_progress_fill.style.width = shown.percentage;
  zrt.e.span__downloaded_bytes.textContent = shown.bytes;
  zrt.e.span__download_speed.textContent = shown.speed;
}

// --- start-up and update notice -----------------------------------------

async function on_page_loaded() {
  zrt.f.refresh_elements();
  setup_event_listeners();
  setup_progress_listeners();
  await check_auth();
  check_for_update();
}

async function check_for_update() {
  let update;
  try {
    update = await invoke('check_for_update');
  } catch (err) {
    to_console('Update check failed', err);
    return;
  }
  if (!update || update.available !== true) return;
  const banner = document.createElement('div');
  banner.setAttribute('style',
    'background:#FFA500;color:#000;padding:8px 16px;text-align:center;cursor:pointer;font-weight:bold;');
  let text = 'Update available: v' + update.latestVersion + ' (current: v' + update.currentVersion +
    ') — click to download';
  if (update.notes) text += ' — ' + update.notes;
  banner.textContent = text;
  banner.addEventListener('click', () => {
    Promise.resolve(invoke('open_update_download')).catch(() => {});
  });
  document.body.insertBefore(banner, document.body.firstChild);
  log('Update available: v' + update.latestVersion, 'info');
}

// --- administrator palette ------------------------------------------------

// Boxes where capitals are typed: their Shift presses are text, not the gesture.
function cp__typing_box(target) {
  const e = zrt.e;
  return target === e.input__download_path || target === e.input__concurrent_downloads ||
    target === e.input__bandwidth_limit;
}

function cp__on_keydown(event) {
  if (event.key === 'Shift') {
    const prompt = zrt.e.div__login_prompt;
    if (!prompt || prompt.style.display !== 'none') return;
    if (cp__typing_box(event.target)) return;
    const now = Date.now();
    if (now - cp__last_shift < 400) {
      cp__open();
      cp__last_shift = 0;
    } else {
      cp__last_shift = now;
    }
  }
  if (event.key === 'Escape') cp__close();
}

function cp__open() {
  const e = zrt.e;
  e.div__command_palette.style.display = 'block';
  if (cp__admin_unlocked) {
    e.input__cp__key.style.display = 'none';
    e.div__cp__unlocked.style.display = 'block';
    e.input__cp__search.value = '';
    e.input__cp__search.focus();
    e.div__cp__results.replaceChildren();
  } else {
    e.input__cp__key.style.display = 'block';
    e.div__cp__unlocked.style.display = 'none';
    e.input__cp__key.value = '';
    e.input__cp__key.focus();
  }
}

function cp__close() {
  const palette = zrt.e.div__command_palette;
  if (palette) palette.style.display = 'none';
}

function cp__wire() {
  const e = zrt.e;
  e.div__cp__backdrop.addEventListener('click', cp__close);
  e.input__cp__key.addEventListener('keydown', handled('Admin key', cp__on_key_enter));
  e.input__cp__search.addEventListener('input', cp__on_search_input);
}

async function cp__on_key_enter(event) {
  if (event.key !== 'Enter') return;
  const key_field = zrt.e.input__cp__key;
  try {
    await invoke('set_admin_unlocked', { unlocked: true, adminKey: key_field.value });
  } catch (err) {
    key_field.value = '';
    key_field.style.borderColor = '#ff6b6b';
    setTimeout(() => {
      key_field.style.borderColor = '#333';
    }, 1000);
    return;
  }
  cp__admin_unlocked = true;
  key_field.style.display = 'none';
  zrt.e.div__cp__unlocked.style.display = 'block';
  zrt.e.input__cp__search.focus();
  log('Admin mode unlocked', 'success');
}

function cp__on_search_input() {
  const query = zrt.e.input__cp__search.value.trim();
  clearTimeout(cp__search_timeout);
  if (query.length < 2) {
    zrt.e.div__cp__results.replaceChildren();
    return;
  }
  cp__search_timeout = setTimeout(handled('Studio search', () => cp__search(query)), 300);
}

async function cp__search(query) {
  const studios = await invoke('get_studios', { search: query });
  const results = zrt.e.div__cp__results;
  results.replaceChildren();
  if (!Array.isArray(studios) || studios.length === 0) {
    const empty = document.createElement('div');
    empty.className = 'cp-item';
    empty.style.color = '#666';
    empty.textContent = 'No studios found';
    results.appendChild(empty);
    return;
  }
  for (const studio of studios) results.appendChild(cp__result_row(studio));
}

function cp__result_row(studio) {
  const row = document.createElement('div');
  row.className = 'cp-item';
  const name = document.createElement('strong');
  name.textContent = studio.organization ? studio.organization : 'Unknown';
  const address = document.createElement('small');
  address.textContent = (studio.url ? studio.url : studio.id) + '.' + studio__site_domain;
  row.append(name, address);
  const chosen = { id: studio.id, organization: studio.organization, url: studio.url };
  row.addEventListener('click', handled('Switch studio', () => cp__choose(chosen)));
  return row;
}

async function cp__choose(studio) {
  cp__close();
  if (!studio_has_id(studio)) {
    log_unselectable(studio.organization);
    return;
  }
  selected__studio = { id: studio.id, organization: studio.organization, url: studio.url };
  zrt.e.span__auth__user_studio.textContent = studio.organization;
  download__in_progress = false;
  stop_status_polling();
  const switched = await invoke('switch_studio', { studioId: studio.id });
  if (typeof switched.downloadPath === 'string' && switched.downloadPath !== '') {
    zrt.e.input__download_path.value = switched.downloadPath;
  }
  update_queue_status();
  if (switched.queued > 0 || switched.failed > 0 || switched.completed > 0) {
    log('Admin: resumed ' + switched.queued + ' queued, ' + switched.completed + ' completed for "' +
      studio.organization + '"', 'info');
  }
  await show_studio_details({ id: studio.id, name: studio.organization, url: studio.url });
  update_path_preview();
  log('Admin: switched to studio "' + studio.organization + '" (' + studio.url + '.' +
    studio__site_domain + ')', 'success');
}
