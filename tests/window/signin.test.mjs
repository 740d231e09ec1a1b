// Sign-in through the real window against the TLS fake service: the primary
// service and the legacy fallback, the studio card, the saved sign-in across a
// restart, the administrator palette, and service texts full of markup shown
// as text. The user only clicks and types.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { statSync } from 'node:fs';
import { scaled, waitFor } from './webdriver.mjs';
import { ADMIN_KEY, Machine, Service, logLines, signIn, studioFiles } from './harness.mjs';

const GiB = 1024 ** 3;
const MARKUP = '<img src=x onerror="document.title=\'pwned\'"><b>bold</b> & <script>x()</script>';

// The catalog states sizes far above the bytes served: the card shows GB.
const north = studioFiles('north', 4).map((f, i) => ({ ...f, catalog_size: (i + 1) * 0.25 * GiB }));
const scenario = {
  accounts: [
    { email: 'ana@example.com', password: 'pw-ana', session_id: 'sid-ana', via: 'primary',
      name: 'Ana Primary', studio_id: 101 },
    { email: 'leo@example.com', password: 'pw-leo', session_id: 'sid-leo', via: 'legacy',
      name: 'Leo Legacy', studio_id: 102 },
    { email: 'mal@example.com', password: 'pw-mal', session_id: 'sid-mal', via: 'primary',
      name: MARKUP, studio_id: 103 },
  ],
  studios: [
    { id: 101, name: 'North Studio', url: 'north', files: north },
    { id: 102, name: 'South Studio', url: 'south', files: studioFiles('south', 2) },
    { id: 103, name: 'Studio ' + MARKUP, url: 'marked', files: studioFiles('marked', 1) },
  ],
};

let service;
let machine;
before(async () => {
  service = await Service.start(scenario);
  machine = new Machine(service);
});
after(async () => {
  await machine?.stop();
  service?.stop();
});

async function header(s) {
  return s.script(`return { name: zrt.e.span__auth__user_name.textContent,
    studio: zrt.e.span__auth__user_studio.textContent,
    prompt: zrt.e.div__login_prompt.style.display, main: zrt.e.main__app_main.style.display };`);
}

// The studio card's lines once its catalog stats have loaded.
async function studioCard(s) {
  return waitFor(async () => {
    const lines = await s.script(`return Array.from(zrt.e.div__studio_details.children)
      .map((e) => e.textContent);`);
    return lines.some((l) => l.startsWith('Total Size')) ? lines : null;
  }, 'the studio card with its size');
}

test('primary sign-in: a wrong password, then the user, the studio card and its size; ' +
  'the sign-in survives a restart; sign out', { timeout: scaled(90000) }, async () => {
  const s = await machine.start();
  assert.equal((await header(s)).prompt, 'block');

  await signIn(s, 'ana@example.com', 'wrong');
  // The primary service refuses; the legacy one too: its text is shown.
  await waitFor(async () => (await s.text('login__error')) === 'Invalid email or password',
    'the refusal text');
  assert.equal((await header(s)).main, 'none');

  await signIn(s, 'ana@example.com', 'pw-ana');
  await waitFor(async () => (await header(s)).main === 'flex', 'the signed-in layout');
  assert.deepEqual(await header(s),
    { name: 'Ana Primary', studio: 'North Studio', prompt: 'none', main: 'flex' });
  assert.equal(await s.script('return zrt.e.input__login__password.value;'), '');
  assert.deepEqual(await studioCard(s), [
    'North Studio', 'URL: north.studios.vorlen.example', 'Files: 4', 'Total Size: ~2.5 GB']);
  assert.ok((await logLines(s)).includes('Signed in as ana@example.com — Studio: North Studio'));
  // The sign-in file holds a session secret: its owner's alone.
  assert.equal(statSync(machine.path('.vorlen-downloader-auth.json')).mode & 0o777, 0o600);

  // Started again, the program is still signed in and shows the same card.
  await machine.close();
  const again = await machine.start();
  assert.equal((await header(again)).studio, 'North Studio');
  assert.deepEqual((await studioCard(again)).slice(2), ['Files: 4', 'Total Size: ~2.5 GB']);

  await again.click('auth__logout');
  await waitFor(async () => (await header(again)).prompt === 'block', 'the sign-in card');
  await machine.close();
  // Signed out for good: the next start asks again.
  const third = await machine.start();
  assert.equal((await header(third)).prompt, 'block');
  await machine.close();
});

test('an account of the legacy service signs in through the fallback', { timeout: scaled(60000) }, async () => {
  const s = await machine.start();
  await signIn(s, 'leo@example.com', 'pw-leo');
  await waitFor(async () => (await header(s)).main === 'flex', 'the signed-in layout');
  assert.deepEqual(await header(s),
    { name: 'Leo Legacy', studio: 'South Studio', prompt: 'none', main: 'flex' });
  assert.deepEqual((await studioCard(s)).slice(0, 3),
    ['South Studio', 'URL: south.studios.vorlen.example', 'Files: 2']);
  const paths = (await service.requests()).map((r) => r.path);
  assert.ok(paths.includes('/app/download/legacy-login'), paths.join());
  await s.click('auth__logout');
  await waitFor(async () => (await header(s)).prompt === 'block', 'the sign-in card');
  await machine.close();
});

async function openPalette(s) {
  // Two presses of Shift in quick succession, with the focus on the page.
  await s.script('document.activeElement?.blur(); return null;');
  await s.keys('\uE008', '\uE008');
  await waitFor(async () => (await s.script('return zrt.e.div__command_palette.style.display;')) ===
    'block', 'the palette');
}

test('the palette: a wrong key is refused, the right key unlocks, search, and markup in ' +
  'every service text shows as text', { timeout: scaled(90000) }, async () => {
  const s = await machine.start();
  await signIn(s, 'mal@example.com', 'pw-mal');
  await waitFor(async () => (await header(s)).main === 'flex', 'the signed-in layout');
  const card = await studioCard(s);
  assert.equal(card[0], 'Studio ' + MARKUP);
  assert.deepEqual(await header(s),
    { name: MARKUP, studio: 'Studio ' + MARKUP, prompt: 'none', main: 'flex' });

  await openPalette(s);
  await s.type('cp__key', 'not-the-key');
  await s.keys('\uE007');
  await waitFor(async () => (await s.script('return zrt.e.input__cp__key.value;')) === '',
    'the refused key to be cleared');
  assert.equal(await s.script('return zrt.e.div__cp__unlocked.style.display;'), 'none');

  await s.type('cp__key', ADMIN_KEY);
  await s.keys('\uE007');
  await waitFor(async () => (await s.script('return zrt.e.div__cp__unlocked.style.display;')) ===
    'block', 'the unlocked palette');
  await s.type('cp__search', 'Studio');
  const rows = await waitFor(async () => {
    const r = await s.script(`return Array.from(zrt.e.div__cp__results.children)
      .map((e) => [e.querySelector('strong')?.textContent, e.querySelector('small')?.textContent]);`);
    return r.length === 3 ? r : null;
  }, 'three search results');
  assert.deepEqual(rows, [
    ['North Studio', 'north.studios.vorlen.example'],
    ['South Studio', 'south.studios.vorlen.example'],
    ['Studio ' + MARKUP, 'marked.studios.vorlen.example'],
  ]);
  await s.type('cp__search', 'nothing like it');
  await waitFor(async () => (await s.text('cp__results')) === 'No studios found', 'no results');

  // Nothing of the markup became an element or ran.
  const sound = await s.script(`return {
    title: document.title,
    images: Array.from(document.images).map((i) => i.getAttribute('zrt') || i.className),
    scripts: document.scripts.length,
    bold: document.querySelectorAll('main b, header b, .command-palette b').length };`);
  assert.deepEqual(sound, {
    title: 'Vorlen Media Downloader', images: ['logo', 'auth__avatar'], scripts: 1, bold: 0,
  });
  await s.keys('\uE00C');
  await s.click('auth__logout');
  await machine.close();
});
