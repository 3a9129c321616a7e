import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHarness, settle, transitionsEnded } from './harness.mjs';
import { SETTINGS, openMain, view, statusLine, text } from './main-fixture.mjs';

let harness;
before(async () => {
  harness = await startHarness();
});
after(() => harness.stop());

const UPDATE = { version: '0.8.0', currentVersion: '0.7.1', date: '2026-05-01', body: 'notes' };
const SIX_HOURS = 21600000;

function button(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      visible: !$('btn-update').classList.contains('hidden'),
      enabled: !$('btn-update').disabled,
      label: $('update-btn-label').textContent,
      track: !$('update-progress-track').classList.contains('hidden'),
      fill: $('update-progress-fill').style.width,
    };
  });
}

const checks = async (p) => (await p.commands()).filter((c) => c === 'plugin:updater|check').length;

// Sends one download progress message over the channel the page opened.
async function progress(p, message) {
  const channel = (await p.calls()).filter((c) => c.cmd === 'plugin:updater|download_and_install').at(-1).args.onEvent;
  await p.page.evaluate(([id, m]) => window.__vantrel__.channel(id, m), [channel, message]);
}

test('updates: silent and announced checks', async () => {
  const p = await openMain(harness, { 'plugin:updater|check': [{ err: 'endpoint unreachable' }, { ok: null }, { ok: UPDATE }, { ok: null }, { err: 'bad manifest' }] });
  const consoleLines = [];
  p.page.on('console', (m) => consoleLines.push(m.text()));
  try {
    const { page } = p;
    // The silent check at start-up failed: nothing shown.
    assert.deepEqual(await statusLine(page), { text: '', kind: '' });
    assert.equal((await button(page)).visible, false);

    await p.event('check-for-updates', null);
    await settle(page);
    assert.deepEqual(await statusLine(page), { text: "You're on the latest version", kind: 'success' });
    assert.equal((await button(page)).visible, false);

    await page.clock.runFor(3000);
    await p.event('check-for-updates', null);
    await settle(page);
    assert.deepEqual(await statusLine(page), { text: 'Version 0.8.0 is available', kind: 'success' });
    assert.deepEqual(await button(page), { visible: true, enabled: true, label: 'Update available', track: false, fill: '' });

    // A later check without an update keeps the button.
    await page.clock.runFor(3000);
    await p.event('check-for-updates', null);
    await settle(page);
    assert.deepEqual(await statusLine(page), { text: "You're on the latest version", kind: 'success' });
    assert.equal((await button(page)).visible, true);

    await page.clock.runFor(3000);
    await p.event('check-for-updates', null);
    await settle(page);
    assert.deepEqual(await statusLine(page), { text: "Couldn't check for updates: bad manifest", kind: 'error' });
    assert.ok(consoleLines.some((line) => line.startsWith('Update check failed:') && line.includes('bad manifest')));
  } finally {
    await p.close();
  }
});

test('updates: a silent check every six hours', async () => {
  const p = await openMain(harness, { 'plugin:updater|check': [{ ok: null }, { ok: UPDATE }] });
  try {
    assert.equal(await checks(p), 1);
    await p.page.clock.runFor(SIX_HOURS - 1);
    assert.equal(await checks(p), 1);
    await p.page.clock.runFor(1);
    await settle(p.page);
    assert.equal(await checks(p), 2);
    assert.equal((await button(p.page)).visible, true);
    assert.deepEqual(await statusLine(p.page), { text: '', kind: '' }, 'silent');
    await p.page.clock.runFor(SIX_HOURS);
    assert.equal(await checks(p), 3);
  } finally {
    await p.close();
  }
});

test('updates: signed out, the answer shows on the sign-in view, and an update installs from there', async () => {
  const reason = 'cannot download https://updates.example.org/latest.json: Could not resolve host: updates.example.org';
  const p = await openMain(harness, {
    load_settings: [{ ok: { ...SETTINGS, api_key: '' } }],
    'plugin:updater|check': [{ err: 'endpoint unreachable' }, { err: reason }, { ok: null }, { ok: UPDATE }],
    'plugin:updater|download_and_install': [{ hold: true }],
  });
  try {
    const { page } = p;
    const authLine = () =>
      page.evaluate(() => {
        const line = document.getElementById('auth-error');
        const box = line.getBoundingClientRect();
        return {
          text: line.textContent,
          kind: line.className,
          colour: getComputedStyle(line).color,
          inView: box.height > 0 && box.top >= 0 && box.bottom <= window.innerHeight,
        };
      });
    const updateButtonInView = () =>
      page.evaluate(() => {
        const box = document.getElementById('btn-update').getBoundingClientRect();
        return box.height > 0 && box.top >= 0 && box.bottom <= window.innerHeight;
      });
    const danger = 'rgb(229, 72, 77)';
    const success = 'rgb(48, 164, 108)';
    // The silent check at start-up failed: nothing shown.
    assert.equal(await view(page), 'auth');
    assert.equal((await authLine()).text, '');

    await p.event('check-for-updates', null);
    await settle(page);
    const failed = `Couldn't check for updates: ${reason}`;
    assert.deepEqual(await authLine(), { text: failed, kind: 'error', colour: danger, inView: true });
    assert.equal(await view(page), 'auth');
    assert.deepEqual(await statusLine(page), { text: '', kind: '' }, 'not on the hidden tab');
    // As long as on the Settings tab: 60 ms a character, at least 3000 ms.
    await page.clock.runFor(failed.length * 60 - 1);
    assert.equal((await authLine()).text, failed);
    await page.clock.runFor(1);
    const cleared = await authLine();
    assert.deepEqual([cleared.text, cleared.kind], ['', '']);

    // A sign-in error that follows is not cleared by the answer's timer.
    await p.event('check-for-updates', null);
    await settle(page);
    assert.deepEqual(await authLine(), { text: "You're on the latest version", kind: 'success', colour: success, inView: true });
    await page.clock.runFor(2000);
    await page.click('#btn-login');
    assert.equal((await authLine()).text, 'All fields are required');
    await page.clock.runFor(3000);
    assert.deepEqual(await authLine(), { text: 'All fields are required', kind: 'error', colour: danger, inView: true });

    // An update found: its answer, and the button on the sign-in view.
    assert.equal(await updateButtonInView(), false);
    await p.event('check-for-updates', null);
    await settle(page);
    assert.deepEqual(await authLine(), { text: 'Version 0.8.0 is available', kind: 'success', colour: success, inView: true });
    assert.equal(await updateButtonInView(), true);
    await page.click('#btn-update');
    await settle(page);
    assert.deepEqual(await button(page), { visible: true, enabled: false, label: 'Downloading…', track: true, fill: '' });
    assert.equal((await p.commands()).at(-1), 'plugin:updater|download_and_install');
  } finally {
    await p.close();
  }
});

test('updates: the update button is back in the header after signing in', async () => {
  const p = await openMain(harness, {
    load_settings: [{ ok: { ...SETTINGS, api_key: '' } }, { ok: { ...SETTINGS, api_key: '' } }],
    'plugin:updater|check': [{ ok: UPDATE }],
    login_account: [{ ok: { api_key: 'k', email: 'a@b.c' } }],
  });
  try {
    const { page } = p;
    await page.fill('#auth-email', 'a@b.c');
    await page.fill('#auth-password', 'secret1');
    await page.click('#btn-login');
    await settle(page);
    assert.equal(await view(page), 'settings');
    const place = await page.evaluate(() => {
      const btn = document.getElementById('btn-update');
      return [btn.parentElement.id, btn.nextElementSibling?.id];
    });
    assert.deepEqual(place, ['header-actions', 'btn-logout']);
    assert.equal((await button(page)).visible, true);
  } finally {
    await p.close();
  }
});

test('updates: downloading, progress, restarting', async () => {
  const p = await openMain(harness, {
    'plugin:updater|check': [{ ok: UPDATE }],
    'plugin:updater|download_and_install': [{ hold: true }],
    'plugin:process|restart': [{ ok: null }],
  });
  try {
    const { page } = p;
    await page.click('#btn-update');
    await settle(page);
    assert.deepEqual(await button(page), { visible: true, enabled: false, label: 'Downloading…', track: true, fill: '' });

    const steps = [
      [{ event: 'Started', data: { contentLength: 1000 } }, ''],
      [{ event: 'Progress', data: { chunkLength: 250 } }, '25%'],
      [{ event: 'Progress', data: { chunkLength: 500 } }, '75%'],
      [{ event: 'Progress', data: { chunkLength: 600 } }, '100%'],
    ];
    for (const [message, fill] of steps) {
      await progress(p, message);
      assert.equal((await button(page)).fill, fill, JSON.stringify(message));
    }
    // Checks while installing do nothing at all.
    await p.event('check-for-updates', null);
    await page.clock.runFor(SIX_HOURS);
    await settle(page);
    assert.equal(await checks(p), 1);
    assert.deepEqual(await statusLine(page), { text: '', kind: '' });

    await progress(p, { event: 'Finished' });
    assert.deepEqual(await button(page), { visible: true, enabled: false, label: 'Restarting…', track: true, fill: '100%' });
    assert.deepEqual((await p.commands()).filter((c) => c === 'plugin:process|restart'), []);
    await p.release('plugin:updater|download_and_install', { ok: null });
    await settle(page);
    assert.equal((await p.commands()).at(-1), 'plugin:process|restart');
  } finally {
    await p.close();
  }
});

test('updates: without a length the bar stays empty until "Finished"', async () => {
  const p = await openMain(harness, {
    'plugin:updater|check': [{ ok: UPDATE }],
    'plugin:updater|download_and_install': [{ hold: true }],
  });
  try {
    await p.page.click('#btn-update');
    await settle(p.page);
    await progress(p, { event: 'Started', data: {} });
    await progress(p, { event: 'Progress', data: { chunkLength: 4096 } });
    assert.equal((await button(p.page)).fill, '');
    await progress(p, { event: 'Finished' });
    assert.equal((await button(p.page)).fill, '100%');
  } finally {
    await p.close();
  }
});

test('updates: a failed install or restart, and the way back after 3000 ms', async () => {
  for (const [name, script, error] of [
    ['download', { 'plugin:updater|download_and_install': [{ err: 'signature verification failed' }] }, 'signature verification failed'],
    ['restart', { 'plugin:updater|download_and_install': [{ ok: null }], 'plugin:process|restart': [{ err: 'exec failed' }] }, 'exec failed'],
  ]) {
    const p = await openMain(harness, { 'plugin:updater|check': [{ ok: UPDATE }], ...script });
    try {
      const { page } = p;
      await page.click('#btn-update');
      await settle(page);
      assert.deepEqual(await button(page), { visible: true, enabled: false, label: 'Update failed', track: true, fill: '' }, name);
      assert.deepEqual(await statusLine(page), { text: `Update failed: ${error}`, kind: 'error' }, name);
      await page.clock.runFor(2999);
      assert.equal((await button(page)).label, 'Update failed', name);
      await page.clock.runFor(1);
      assert.deepEqual(await button(page), { visible: true, enabled: true, label: 'Update available', track: false, fill: '0%' }, name);
      // Checks run again, and a new click retries.
      await p.event('check-for-updates', null);
      await settle(page);
      assert.equal(await checks(p), 2, name);
      await page.click('#btn-update');
      await settle(page);
      assert.equal((await p.commands()).filter((c) => c === 'plugin:updater|download_and_install').length, 2, name);
    } finally {
      await p.close();
    }
  }
});

test('updates: a disabled update button still lights up on hover', async () => {
  const p = await openMain(harness, {
    'plugin:updater|check': [{ ok: UPDATE }],
    'plugin:updater|download_and_install': [{ hold: true }],
  });
  try {
    await p.page.click('#btn-update');
    await p.page.hover('#btn-update');
    await transitionsEnded(p.page, '#btn-update');
    assert.equal(await p.page.evaluate(() => getComputedStyle(document.getElementById('btn-update')).backgroundColor), 'rgb(79, 140, 255)');
  } finally {
    await p.close();
  }
});

function dangerZone(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      open: !$('delete-account-confirm').classList.contains('hidden'),
      deleteShown: !$('btn-delete-account').classList.contains('hidden'),
      password: $('delete-password').value,
      error: $('delete-account-error').textContent,
      confirm: [$('btn-delete-confirm').textContent, !$('btn-delete-confirm').disabled],
    };
  });
}

test('account deletion: confirm, refuse, retry and succeed', async () => {
  const p = await openMain(harness, { delete_account: [{ err: 'Invalid password' }, { hold: true }] });
  try {
    const { page } = p;
    const deletions = async () => (await p.calls()).filter((c) => c.cmd === 'delete_account').map((c) => c.args);
    const closed = { open: false, deleteShown: true, password: '', error: '', confirm: ['Permanently delete', true] };
    assert.deepEqual(await dangerZone(page), closed);

    await page.click('#btn-delete-account');
    assert.deepEqual(await dangerZone(page), { ...closed, open: true, deleteShown: false });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'delete-password');

    await page.click('#btn-delete-confirm');
    assert.equal((await dangerZone(page)).error, 'Enter your password to confirm.');
    assert.deepEqual(await deletions(), []);

    await page.fill('#delete-password', 'wrong');
    await page.press('#delete-password', 'Enter');
    await settle(page);
    assert.deepEqual(await dangerZone(page), { ...closed, open: true, deleteShown: false, password: 'wrong', error: 'Invalid password' });

    // Cancel closes and empties everything.
    await page.click('#btn-delete-cancel');
    assert.deepEqual(await dangerZone(page), closed);

    await page.click('#btn-delete-account');
    await page.fill('#delete-password', '  ');
    await page.click('#btn-delete-confirm');
    await settle(page);
    assert.deepEqual(await dangerZone(page), { ...closed, open: true, deleteShown: false, password: '  ', confirm: ['Deleting...', false] });
    await page.press('#delete-password', 'Enter');
    await settle(page);
    assert.deepEqual(await deletions(), [{ password: 'wrong' }, { password: '  ' }], 'no second request while one runs');

    await p.release('delete_account', { ok: null });
    await settle(page);
    assert.deepEqual(await dangerZone(page), closed);
    assert.equal(await view(page), 'auth');
  } finally {
    await p.close();
  }
});

test('account deletion: the command text, even with markup, is shown as text', async () => {
  const p = await openMain(harness, { delete_account: [{ err: '<img src=x onerror="window.hit=1">' }] });
  try {
    const { page } = p;
    await page.click('#btn-delete-account');
    await page.fill('#delete-password', 'pw');
    await page.click('#btn-delete-confirm');
    await settle(page);
    assert.equal(await text(page, 'delete-account-error'), '<img src=x onerror="window.hit=1">');
    assert.equal(await page.evaluate(() => document.getElementById('delete-account-error').children.length), 0);
    assert.equal(await view(page), 'settings');
  } finally {
    await p.close();
  }
});
