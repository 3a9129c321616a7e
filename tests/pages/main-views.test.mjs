import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHarness, settle, waitUntil } from './harness.mjs';
import { SETTINGS, openMain, view, statusLine, text } from './main-fixture.mjs';

let harness;
before(async () => {
  harness = await startHarness();
});
after(() => harness.stop());

test('main: the view chosen at start-up from the stored settings', async () => {
  const cases = [
    { name: 'signed in', load: { ok: SETTINGS }, view: 'settings' },
    { name: 'no key (the default record)', load: { ok: { ...SETTINGS, api_key: '' } }, view: 'auth' },
    { name: 'a key but no server', load: { ok: { ...SETTINGS, server_url: '' } }, view: 'auth' },
    { name: 'a key of blanks counts as set', load: { ok: { ...SETTINGS, api_key: '  ' } }, view: 'settings' },
    { name: 'settings fail to load', load: { err: 'disk gone' }, view: 'auth' },
  ];
  for (const c of cases) {
    const p = await openMain(harness, { load_settings: [c.load] });
    try {
      assert.equal(await view(p.page), c.view, c.name);
      assert.equal(await text(p.page, 'auth-error'), '', `${c.name}: no message`);
      assert.deepEqual(p.errors, [], c.name);
    } finally {
      await p.close();
    }
  }
});

test('main: start-up runs the settings, version and update check side by side; the view does not wait for the audio list', async () => {
  const p = await openMain(harness, { load_settings: [{ hold: true }], list_audio_devices: [{ hold: true }] });
  try {
    const { page } = p;
    assert.equal(await page.title(), 'Vantrel');
    assert.deepEqual(await p.commands(), ['load_settings', 'get_app_version', 'plugin:updater|check']);
    assert.equal(await view(page), 'auth');
    await p.release('load_settings', { ok: SETTINGS });
    await settle(page);
    assert.equal((await p.commands()).at(-1), 'list_audio_devices');
    assert.equal(await view(page), 'settings', 'open while the audio devices are being listed');
    assert.equal(await text(page, 'app-version'), 'v0.7.1');
    await p.release('list_audio_devices', { ok: ['Mic'] });
    await settle(page);
    assert.equal(await view(page), 'settings');
  } finally {
    await p.close();
  }
});

// The audio list answers seconds after the settings on a busy machine.
async function openListingHeld(stored) {
  const p = await openMain(harness, { load_settings: [{ ok: stored }], list_audio_devices: [{ hold: true }] });
  assert.equal((await p.commands()).at(-1), 'list_audio_devices');
  return p;
}

const audioList = (page) =>
  page.evaluate(() => {
    const select = document.getElementById('audio-device');
    return { devices: [...select.options].map((o) => o.value), device: select.selectedIndex === -1 ? null : select.value };
  });

test('main: while the audio list is on its way the saved device stands, and the list keeps what is chosen when it comes', async () => {
  const cases = [
    { name: 'the saved device', saved: 'Mic', listed: ['Line', 'Mic'], device: 'Mic' },
    { name: '"No audio" picked meanwhile', saved: 'Mic', listed: ['Line', 'Mic'], choose: '', device: '' },
    { name: 'nothing saved', saved: '', listed: ['Line', 'Mic'], device: '' },
    { name: 'a saved device no longer listed', saved: 'Gone', listed: ['Line'], device: null },
  ];
  for (const c of cases) {
    const p = await openListingHeld({ ...SETTINGS, audio_device: c.saved, quality: 80 });
    try {
      const { page } = p;
      assert.deepEqual(await audioList(page), { devices: c.saved ? ['', c.saved] : [''], device: c.saved }, c.name);
      // A save before the list has come keeps the saved device.
      await page.click('#save-settings');
      await settle(page);
      const saved = (await p.calls()).filter((call) => call.cmd === 'save_settings').at(-1).args.settings;
      assert.equal(saved.audio_device, c.saved, c.name);

      if ('choose' in c) await page.selectOption('#audio-device', c.choose);
      await page.fill('#quality', '73');
      await p.release('list_audio_devices', { ok: c.listed });
      await settle(page);
      assert.deepEqual(await audioList(page), { devices: ['', ...c.listed], device: c.device }, c.name);
      assert.equal(await page.inputValue('#quality'), '73', `${c.name}: the edit stays`);
      assert.equal(await view(page), 'settings', c.name);
    } finally {
      await p.close();
    }
  }
});

test('main: signed out, what the user does before the audio list comes stays when it comes', async () => {
  const signedOut = { ...SETTINGS, api_key: '' };
  const cases = [
    {
      name: 'an error shown',
      act: (page) => page.click('#btn-login'),
      shows: { view: 'auth', error: 'All fields are required' },
    },
    {
      name: 'a sign-in',
      act: async (page) => {
        await page.fill('#auth-email', 'a@b.c');
        await page.fill('#auth-password', 'secret1');
        await page.click('#btn-login');
      },
      shows: { view: 'settings', error: '' },
    },
  ];
  for (const c of cases) {
    const p = await openListingHeld(signedOut);
    try {
      const { page } = p;
      await p.setScript({ login_account: [{ ok: { api_key: 'new-key', email: 'a@b.c' } }] });
      await c.act(page);
      await settle(page);
      const shown = async () => ({ view: await view(page), error: await text(page, 'auth-error') });
      assert.deepEqual(await shown(), c.shows, c.name);
      await p.release('list_audio_devices', { ok: ['Mic'] });
      await settle(page);
      assert.deepEqual(await shown(), c.shows, `${c.name}, after the list came`);
      assert.deepEqual((await audioList(page)).devices, ['', 'Mic'], c.name);
    } finally {
      await p.close();
    }
  }
});

test('main: the version text, and none when the command fails', async () => {
  const p = await openMain(harness, { get_app_version: [{ err: 'nope' }] });
  try {
    assert.equal(await text(p.page, 'app-version'), '');
  } finally {
    await p.close();
  }
});

test('main: the page is set in the machine\'s Inter and asks no other server for it', async () => {
  const p = await openMain(harness);
  try {
    const { page } = p;
    assert.deepEqual(p.outside, []);
    const look = await page.evaluate(() => ({
      font: getComputedStyle(document.body).fontFamily,
      background: getComputedStyle(document.body).backgroundColor,
      logo: document.querySelector('.brand-logo').naturalWidth,
      header: document.getElementById('app-header').getBoundingClientRect().height,
    }));
    assert.match(look.font, /^Inter, -apple-system/);
    assert.equal(look.background, 'rgb(10, 10, 13)');
    assert.equal(look.logo, 144);
    assert.ok(look.header > 20);
    // The font that draws the text, in each weight the style sheet uses.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('DOM.enable');
    await cdp.send('CSS.enable');
    const { root } = await cdp.send('DOM.getDocument');
    for (const selector of ['#app-header h1', '.tab-btn.active', '#save-settings', 'label[for="hotkey"]']) {
      const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
      assert.ok(nodeId, selector);
      const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
      assert.ok(fonts.length && fonts.every((f) => /^Inter( (Medium|Semi Bold|Bold))?$/.test(f.familyName)),
        `${selector}: ${fonts.map((f) => f.familyName)}`);
    }
  } finally {
    await p.close();
  }
});

test('main: tabs, reloading the uploads, and "upload-complete"', async () => {
  const p = await openMain(harness, {}, { clock: false });
  try {
    const { page } = p;
    const loads = async () => (await p.commands()).filter((c) => c === 'list_uploads').length;
    await p.event('upload-complete', null);
    assert.equal(await loads(), 0, 'not on the Settings tab');
    await page.click('.tab-btn[data-tab="history"]');
    assert.equal(await view(page), 'history');
    await page.click('.tab-btn[data-tab="history"]');
    await settle(page);
    assert.equal(await loads(), 2, 'every click on Uploads reloads');
    await p.event('upload-complete', null);
    await settle(page);
    assert.equal(await loads(), 3);
    await page.click('.tab-btn[data-tab="settings"]');
    assert.equal(await view(page), 'settings');
    await p.event('upload-complete', null);
    await settle(page);
    assert.equal(await loads(), 3);
  } finally {
    await p.close();
  }
});

test('main: a status message is brought into view and stays long enough to read', async () => {
  const p = await openMain(harness);
  try {
    const { page } = p;
    const inView = () => {
      const box = document.getElementById('status-message').getBoundingClientRect();
      return box.top >= 0 && box.bottom <= window.innerHeight;
    };
    assert.equal(await page.evaluate(inView), false, 'the line starts below the fold');
    await page.click('.tab-btn[data-tab="history"]');
    await settle(page);
    await p.event('check-for-updates', null);
    await settle(page);
    assert.equal(await view(page), 'settings', 'the answer is shown on its tab');
    assert.deepEqual(await statusLine(page), { text: "You're on the latest version", kind: 'success' });
    // The page scrolls smoothly.
    await waitUntil(page, inView);

    // A later message is not cut short by the earlier one's timer.
    await page.clock.runFor(2000);
    await p.setScript({ 'plugin:updater|check': [{ err: 'offline' }] });
    await p.event('check-for-updates', null);
    await settle(page);
    assert.deepEqual(await statusLine(page), { text: "Couldn't check for updates: offline", kind: 'error' });
    await page.clock.runFor(2999);
    assert.deepEqual(await statusLine(page), { text: "Couldn't check for updates: offline", kind: 'error' });
    await page.clock.runFor(1);
    assert.deepEqual(await statusLine(page), { text: '', kind: '' });

    // A long text stays 60 ms a character.
    const reason = 'cannot download https://updates.example.org/latest.json: Could not resolve host: updates.example.org';
    await p.setScript({ 'plugin:updater|check': [{ err: reason }] });
    await p.event('check-for-updates', null);
    await settle(page);
    const shown = `Couldn't check for updates: ${reason}`;
    await page.clock.runFor(shown.length * 60 - 1);
    assert.equal((await statusLine(page)).text, shown);
    await page.clock.runFor(1);
    assert.equal((await statusLine(page)).text, '');
  } finally {
    await p.close();
  }
});

test('main: signing out empties only the key', async () => {
  const stored = { ...SETTINGS, audio_device: 'Mic', quality: 80 };
  const p = await openMain(harness, { load_settings: [{ ok: stored }], list_audio_devices: [{ ok: ['Mic'] }] });
  try {
    const { page } = p;
    await p.setScript({ save_settings: [{ err: 'read-only' }] });
    await page.click('#btn-logout');
    await settle(page);
    assert.equal(await view(page), 'settings', 'a failed save changes nothing');

    await p.setScript({ save_settings: [{ ok: null }] });
    await page.click('#btn-logout');
    await settle(page);
    assert.equal(await view(page), 'auth');
    const saved = (await p.calls()).filter((c) => c.cmd === 'save_settings').at(-1).args.settings;
    assert.deepEqual(saved, { ...stored, api_key: '' });
    assert.equal(await page.inputValue('#audio-device'), 'Mic', 'the form keeps its values');
  } finally {
    await p.close();
  }
});
