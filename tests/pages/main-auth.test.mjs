import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHarness, settle } from './harness.mjs';
import { SETTINGS, SERVER_URL, openMain, view, text } from './main-fixture.mjs';

let harness;
before(async () => {
  harness = await startHarness();
});
after(() => harness.stop());

const SIGNED_OUT = { ...SETTINGS, server_url: 'https://old.example', api_key: '', quality: 70 };
const STARTUP_CALLS = 4; // load_settings, get_app_version, the update check, list_audio_devices

async function openSignedOut(overrides = {}) {
  const p = await openMain(harness, { load_settings: [{ ok: SIGNED_OUT }], ...overrides });
  assert.equal(await view(p.page), 'auth');
  return p;
}

async function submit(p, button, email, password) {
  await p.page.fill('#auth-email', email);
  await p.page.fill('#auth-password', password);
  await p.page.click(button);
  await settle(p.page);
  return (await p.calls()).slice(STARTUP_CALLS);
}

const authError = (page) =>
  page.evaluate(() => {
    const line = document.getElementById('auth-error');
    return { text: line.textContent, kind: line.className };
  });

test('sign-in and registration: the calls, in order, and the application view', async () => {
  for (const [button, command] of [
    ['#btn-login', 'login_account'],
    ['#btn-register', 'register_account'],
  ]) {
    const p = await openSignedOut({
      [command]: [{ ok: { api_key: 'new-key', email: 'me@example.com' } }],
      check_quota: [{ ok: { used: 1048576, limit: 2097152 } }],
    });
    try {
      const calls = await submit(p, button, '  me@example.com \t', ' pass ');
      assert.deepEqual(calls, [
        { cmd: command, args: { serverUrl: SERVER_URL, email: 'me@example.com', password: ' pass ' } },
        { cmd: 'load_settings', args: {} },
        { cmd: 'save_settings', args: { settings: { ...SIGNED_OUT, server_url: SERVER_URL, api_key: 'new-key' } } },
        { cmd: 'check_quota', args: {} },
      ]);
      assert.equal(await view(p.page), 'settings');
      assert.equal(await text(p.page, 'quota-text'), '1.0 MB / 2.0 MB');
      assert.equal(await p.page.inputValue('#auth-password'), ' pass ', 'the fields keep their contents');
    } finally {
      await p.close();
    }
  }
});

test('sign-in and registration: what the error line shows', async () => {
  const cases = [
    { name: 'empty e-mail', email: '', password: 'secret1', error: 'All fields are required', sent: [] },
    { name: 'e-mail of blanks', email: '   ', password: 'secret1', error: 'All fields are required', sent: [] },
    { name: 'empty password', email: 'a@b.c', password: '', error: 'All fields are required', sent: [] },
    {
      name: 'registration refused',
      button: '#btn-register',
      script: { register_account: [{ err: 'Password must be at least 6 characters' }] },
      error: 'Password must be at least 6 characters',
      sent: ['register_account'],
    },
    {
      name: 'server unreachable',
      script: { login_account: [{ err: 'Login failed: connection refused' }] },
      error: 'Login failed: connection refused',
      sent: ['login_account'],
    },
    {
      name: 'server text with markup',
      script: { login_account: [{ err: '<b>Invalid credentials</b>' }] },
      error: '<b>Invalid credentials</b>',
      sent: ['login_account'],
    },
    {
      name: 'settings cannot be stored',
      script: { login_account: [{ ok: { api_key: 'k', email: 'a@b.c' } }], save_settings: [{ err: 'Permission denied (os error 13)' }] },
      error: 'Permission denied (os error 13)',
      sent: ['login_account', 'load_settings', 'save_settings'],
    },
  ];
  for (const c of cases) {
    const p = await openSignedOut(c.script);
    try {
      const calls = await submit(p, c.button || '#btn-login', c.email ?? 'a@b.c', c.password ?? 'secret1');
      assert.deepEqual(calls.map((call) => call.cmd), c.sent, c.name);
      assert.deepEqual(await authError(p.page), { text: c.error, kind: 'error' }, c.name);
      assert.equal(await p.page.evaluate(() => document.getElementById('auth-error').children.length), 0);
      assert.equal(await view(p.page), 'auth', c.name);
      assert.equal(await p.page.inputValue('#auth-password'), c.password ?? 'secret1', c.name);
    } finally {
      await p.close();
    }
  }
});

test('sign-in: Enter does nothing, a new try clears the error, a failing quota is ignored', async () => {
  const p = await openSignedOut({
    login_account: [{ err: 'Login failed' }, { hold: true }],
    check_quota: [{ err: 'Server error: 500' }],
  });
  try {
    const { page } = p;
    await page.fill('#auth-email', 'a@b.c');
    await page.fill('#auth-password', 'secret1');
    await page.press('#auth-password', 'Enter');
    await page.press('#auth-email', 'Enter');
    await settle(page);
    assert.equal((await p.calls()).length, STARTUP_CALLS, 'Enter sends nothing');

    await page.click('#btn-login');
    await settle(page);
    assert.deepEqual(await authError(page), { text: 'Login failed', kind: 'error' });
    await page.click('#btn-login');
    await settle(page);
    assert.deepEqual(await authError(page), { text: '', kind: '' }, 'cleared while the request runs');
    await p.release('login_account', { ok: { api_key: 'k', email: 'a@b.c' } });
    await settle(page);
    assert.equal(await view(page), 'settings');
    assert.equal(await text(page, 'quota-text'), '0 B / 200 MB');
  } finally {
    await p.close();
  }
});
