import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHarness, settle, transitionsEnded } from './harness.mjs';
import { SETTINGS, openMain, statusLine } from './main-fixture.mjs';

let harness;
before(async () => {
  harness = await startHarness();
});
after(() => harness.stop());

const DEVICES = ['Mic', '🔊 Speakers'];

function form(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const checked = document.querySelector('input[name="output_format"]:checked');
    return {
      hotkey: $('hotkey').value,
      screenshotHotkey: $('screenshot-hotkey').value,
      devices: [...$('audio-device').options].map((o) => o.value),
      device: $('audio-device').selectedIndex === -1 ? null : $('audio-device').value,
      format: checked ? checked.value : null,
      fps: $('fps').selectedIndex === -1 ? null : $('fps').value,
      quality: $('quality').value,
      qualityText: $('quality-value').textContent,
      cursor: $('show-cursor').checked,
    };
  });
}

async function save(p) {
  const before = (await p.calls()).length;
  await p.page.click('#save-settings');
  await settle(p.page);
  return (await p.calls()).slice(before);
}

test('settings: the form filled from the stored record, and the record a save builds from it', async () => {
  const cases = [
    {
      name: 'every control set',
      stored: { audio_device: '🔊 Speakers', fps: 60, hotkey: 'Ctrl+Alt+R', screenshot_hotkey: 'F9', output_format: 'gif', quality: 80, show_cursor: false },
      form: { hotkey: 'Ctrl+Alt+R', screenshotHotkey: 'F9', device: '🔊 Speakers', format: 'gif', fps: '60', quality: '80', qualityText: '80', cursor: false },
      saved: { audio_device: '🔊 Speakers', fps: 60, hotkey: 'Ctrl+Alt+R', screenshot_hotkey: 'F9', output_format: 'gif', quality: 80, show_cursor: false },
    },
    {
      name: 'empty texts and missing later keys take their defaults',
      stored: { hotkey: '', screenshot_hotkey: '', output_format: '', quality: undefined, show_cursor: undefined },
      form: { hotkey: 'Ctrl+Shift+G', screenshotHotkey: 'Ctrl+Shift+S', device: '', format: 'both', fps: '30', quality: '50', qualityText: '50', cursor: true },
      saved: { audio_device: '', fps: 30, hotkey: 'Ctrl+Shift+G', screenshot_hotkey: 'Ctrl+Shift+S', output_format: 'both', quality: 50, show_cursor: true },
    },
    {
      name: 'values the form cannot show',
      stored: { audio_device: 'Gone', fps: 25, output_format: 'webm', quality: 150 },
      form: { hotkey: 'Ctrl+Shift+G', screenshotHotkey: 'Ctrl+Shift+S', device: null, format: 'both', fps: null, quality: '100', qualityText: '150', cursor: true },
      saved: { audio_device: '', fps: null, hotkey: 'Ctrl+Shift+G', screenshot_hotkey: 'Ctrl+Shift+S', output_format: 'both', quality: 100, show_cursor: true },
    },
    {
      name: 'a quality below the slider',
      stored: { quality: 0, output_format: 'mp4' },
      form: { hotkey: 'Ctrl+Shift+G', screenshotHotkey: 'Ctrl+Shift+S', device: '', format: 'mp4', fps: '30', quality: '1', qualityText: '0', cursor: true },
      saved: { audio_device: '', fps: 30, hotkey: 'Ctrl+Shift+G', screenshot_hotkey: 'Ctrl+Shift+S', output_format: 'mp4', quality: 1, show_cursor: true },
    },
  ];
  for (const c of cases) {
    const stored = { ...SETTINGS, ...c.stored };
    const p = await openMain(harness, { load_settings: [{ ok: stored }], list_audio_devices: [{ ok: DEVICES }] });
    try {
      assert.deepEqual(await form(p.page), { ...c.form, devices: ['', ...DEVICES] }, c.name);
      // A save reads the key and server afresh; the rest comes from the form.
      await p.setScript({ load_settings: [{ ok: { ...stored, api_key: 'fresh-key', server_url: 'https://fresh.example' } }] });
      const calls = await save(p);
      assert.deepEqual(calls.map((call) => call.cmd), ['load_settings', 'register_hotkey', 'save_settings'], c.name);
      assert.deepEqual(calls[1].args, { hotkey: c.saved.hotkey, screenshotHotkey: c.saved.screenshot_hotkey }, c.name);
      const record = calls[2].args.settings;
      assert.deepEqual(Object.keys(record), Object.keys(SETTINGS), `${c.name}: keys in the record's order`);
      assert.deepEqual(record, { server_url: 'https://fresh.example', api_key: 'fresh-key', ...c.saved }, c.name);
      assert.deepEqual(await statusLine(p.page), { text: 'Settings saved!', kind: 'success' }, c.name);
    } finally {
      await p.close();
    }
  }
});

test('settings: a failing step stops the save with "Failed to save: "', async () => {
  const cases = [
    { name: 'settings unreadable', script: { load_settings: [{ err: 'disk gone' }] }, calls: ['load_settings'], text: 'Failed to save: disk gone' },
    {
      name: 'shortcuts refused',
      script: { register_hotkey: [{ err: 'The recording and screenshot shortcuts must be different' }] },
      calls: ['load_settings', 'register_hotkey'],
      text: 'Failed to save: The recording and screenshot shortcuts must be different',
    },
    {
      name: 'record refused',
      script: { save_settings: [{ err: 'invalid type: null, expected u32' }] },
      calls: ['load_settings', 'register_hotkey', 'save_settings'],
      text: 'Failed to save: invalid type: null, expected u32',
    },
  ];
  for (const c of cases) {
    const p = await openMain(harness);
    try {
      await p.setScript(c.script);
      const calls = await save(p);
      assert.deepEqual(calls.map((call) => call.cmd), c.calls, c.name);
      assert.deepEqual(await statusLine(p.page), { text: c.text, kind: 'error' }, c.name);
      // At least 3000 ms, and 60 ms a character for a longer text.
      await p.page.clock.runFor(Math.max(3000, c.text.length * 60));
      assert.deepEqual(await statusLine(p.page), { text: '', kind: '' }, c.name);
    } finally {
      await p.close();
    }
  }
});

test('settings: the format is chosen with Tab and an arrow key, and its option shows the fields\' focus ring', async () => {
  const p = await openMain(harness);
  try {
    const { page } = p;
    const focused = () => page.evaluate(() => document.activeElement.id || document.activeElement.value);
    const shadow = async (selector) => {
      await transitionsEnded(page, selector);
      return page.evaluate((sel) => getComputedStyle(document.querySelector(sel)).boxShadow, selector);
    };
    await page.focus('#hotkey');
    const fieldRing = await shadow('#hotkey');
    await page.focus('#refresh-devices');
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'both');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await focused(), 'gif');
    assert.equal((await form(page)).format, 'gif');
    assert.ok((await shadow('.format-option:nth-child(2)')).includes(fieldRing), `no ${fieldRing} on the focused option`);
    assert.ok(!(await shadow('.format-option:nth-child(3)')).includes(fieldRing), 'the ring stayed on the option left');

    // On past the frame rate, the quality and the cursor box to "Save Settings".
    for (let i = 0; i < 4; i += 1) await page.keyboard.press('Tab');
    assert.equal(await focused(), 'save-settings');
    await page.keyboard.press('Enter');
    await settle(page);
    const saved = (await p.calls()).filter((c) => c.cmd === 'save_settings');
    assert.equal(saved.at(-1).args.settings.output_format, 'gif');
  } finally {
    await p.close();
  }
});

test('settings: the audio list, its Refresh and the quality number', async () => {
  const stored = { ...SETTINGS, audio_device: 'Mic' };
  const p = await openMain(harness, { load_settings: [{ ok: stored }], list_audio_devices: [{ ok: DEVICES }] });
  try {
    const { page } = p;
    assert.equal((await form(page)).device, 'Mic');
    // A failing list changes nothing.
    await p.setScript({ list_audio_devices: [{ err: 'FFmpeg not found. Install ffmpeg or place it in the binaries directory.' }] });
    await page.click('#refresh-devices');
    await settle(page);
    const kept = await form(page);
    assert.deepEqual([kept.devices, kept.device], [['', ...DEVICES], 'Mic']);
    // Refresh selects "No audio"; a device name with markup is one plain entry.
    await p.setScript({ list_audio_devices: [{ ok: ['Mic', '<b>Line</b>'] }] });
    await page.click('#refresh-devices');
    await settle(page);
    const after = await form(page);
    assert.deepEqual([after.devices, after.device], [['', 'Mic', '<b>Line</b>'], '']);
    assert.deepEqual(await page.evaluate(() => [...document.getElementById('audio-device').options].map((o) => o.textContent)), [
      'No audio',
      'Mic',
      '<b>Line</b>',
    ]);

    await page.fill('#quality', '73');
    assert.equal((await form(page)).qualityText, '73');
  } finally {
    await p.close();
  }
});

test('settings: the shortcut recorder turns key presses into shortcut texts', async () => {
  const cases = [
    ['Control+Shift+KeyG', 'Ctrl+Shift+G'],
    ['F9', 'F9'],
    ['Shift+Escape', 'Shift+Escape'],
    ['Alt+Digit5', 'Alt+5'],
    ['Meta+ArrowUp', 'Super+ArrowUp'],
    ['Control+Alt+Shift+Meta+Numpad1', 'Ctrl+Alt+Shift+Super+Numpad1'],
    ['Control+Space', 'Ctrl+Space'],
  ];
  const p = await openMain(harness, { validate_hotkey: [{ ok: 'Normalised+X' }] });
  try {
    const { page } = p;
    for (const [keys, shortcut] of cases) {
      await page.click('#record-hotkey');
      assert.equal(await page.textContent('#record-hotkey'), 'Listening...');
      assert.equal(await page.isVisible('#hotkey-listening'), true);
      await page.keyboard.press(keys);
      await settle(page);
      assert.deepEqual((await p.calls()).at(-1), { cmd: 'validate_hotkey', args: { hotkey: shortcut } }, keys);
      assert.equal(await page.textContent('#record-hotkey'), 'Record', keys);
      assert.equal(await page.isVisible('#hotkey-listening'), false, keys);
    }
    assert.equal(await page.inputValue('#hotkey'), 'Normalised+X', 'the field takes the normalised answer');
    assert.equal(await page.inputValue('#screenshot-hotkey'), 'Ctrl+Shift+S', 'the other recorder is untouched');
    const validations = (await p.calls()).filter((c) => c.cmd === 'validate_hotkey').length;
    assert.equal(validations, cases.length);
    assert.deepEqual((await p.commands()).filter((c) => c === 'register_hotkey' || c === 'save_settings'), [], 'nothing stored');
  } finally {
    await p.close();
  }
});

test('settings: the recorder stops on Escape, a second click or after 10000 ms, and shows a refusal', async () => {
  const p = await openMain(harness, { validate_hotkey: [{ err: '"Q" needs a modifier key (e.g. Ctrl+Shift+G). Only F-keys and media keys work alone' }] });
  try {
    const { page } = p;
    const listening = async () => [await page.textContent('#record-screenshot-hotkey'), await page.isVisible('#screenshot-hotkey-listening')];
    const validations = async () => (await p.calls()).filter((c) => c.cmd === 'validate_hotkey').length;

    await page.click('#record-screenshot-hotkey');
    await page.keyboard.press('Escape');
    assert.deepEqual(await listening(), ['Record', false]);

    await page.click('#record-screenshot-hotkey');
    await page.click('#record-screenshot-hotkey');
    assert.deepEqual(await listening(), ['Record', false]);

    // A modifier alone keeps listening, and does not restart the timer.
    await page.click('#record-screenshot-hotkey');
    await page.clock.runFor(6000);
    await page.keyboard.press('Control');
    await page.keyboard.press('Shift');
    assert.deepEqual(await listening(), ['Listening...', true]);
    await page.clock.runFor(3999);
    assert.deepEqual(await listening(), ['Listening...', true]);
    await page.clock.runFor(1);
    assert.deepEqual(await listening(), ['Record', false]);
    await page.keyboard.press('KeyQ');
    assert.equal(await validations(), 0);

    // A refused shortcut: the text in the status line, the field unchanged.
    await page.click('#record-screenshot-hotkey');
    await page.keyboard.press('KeyQ');
    await settle(page);
    assert.deepEqual((await p.calls()).at(-1), { cmd: 'validate_hotkey', args: { hotkey: 'Q' } });
    assert.deepEqual(await statusLine(page), {
      text: '"Q" needs a modifier key (e.g. Ctrl+Shift+G). Only F-keys and media keys work alone',
      kind: 'error',
    });
    assert.equal(await page.inputValue('#screenshot-hotkey'), 'Ctrl+Shift+S');
  } finally {
    await p.close();
  }
});

test('settings: two recorders listening take the same key, and the save then fails', async () => {
  const p = await openMain(harness, {
    validate_hotkey: [{ ok: 'Ctrl+Alt+K' }],
    register_hotkey: [{ err: 'The recording and screenshot shortcuts must be different' }],
  });
  try {
    const { page } = p;
    await page.click('#record-hotkey');
    await page.click('#record-screenshot-hotkey');
    await page.keyboard.press('Control+Alt+KeyK');
    await settle(page);
    assert.equal((await p.calls()).filter((c) => c.cmd === 'validate_hotkey').length, 2);
    assert.deepEqual([await page.inputValue('#hotkey'), await page.inputValue('#screenshot-hotkey')], ['Ctrl+Alt+K', 'Ctrl+Alt+K']);
    const calls = await save(p);
    assert.deepEqual(calls[1].args, { hotkey: 'Ctrl+Alt+K', screenshotHotkey: 'Ctrl+Alt+K' });
    assert.deepEqual(await statusLine(page), {
      text: 'Failed to save: The recording and screenshot shortcuts must be different',
      kind: 'error',
    });
  } finally {
    await p.close();
  }
});
