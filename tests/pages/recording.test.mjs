import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHarness, settle, FIXED_NOW } from './harness.mjs';

let harness;
before(async () => {
  harness = await startHarness();
});
after(() => harness.stop());

const NOT_RECORDING = { recording_started_at: [{ ok: null }], stop_capture: [{ ok: null }] };
const timerText = (page) => page.evaluate(() => document.getElementById('timer').textContent);

test('recording: elapsed time texts', async () => {
  const p = await harness.open('/src/recording.html', { script: NOT_RECORDING, viewport: { width: 200, height: 52 } });
  try {
    assert.equal(await p.page.title(), 'Recording');
    assert.equal(await timerText(p.page), '0:00');
    const cases = [
      [0, '0:00'],
      [999, '0:00'],
      [1000, '0:01'],
      [59000, '0:59'],
      [60000, '1:00'],
      [599000, '9:59'],
      [750000, '12:30'],
      [3599000, '59:59'],
      [3600000, '1:00:00'],
      [3661000, '1:01:01'],
      [3909000, '1:05:09'],
      [36000000, '10:00:00'],
      [360000000, '100:00:00'],
      [-5000, '0:00'], // a start later than the clock
    ];
    for (const [elapsed, text] of cases) {
      await p.event('recording-timer-reset', FIXED_NOW - elapsed);
      assert.equal(await timerText(p.page), text, `${elapsed} ms`);
    }
    // The display follows the clock four times a second.
    await p.event('recording-timer-reset', FIXED_NOW - 800);
    await p.page.clock.runFor(250);
    assert.equal(await timerText(p.page), '0:01');
    await p.page.clock.runFor(4750);
    assert.equal(await timerText(p.page), '0:05');
  } finally {
    await p.close();
  }
});

test('recording: the start time from the native side, the event and their failures', async () => {
  const started = FIXED_NOW - 42000;
  const p = await harness.open('/src/recording.html', {
    script: { recording_started_at: [{ ok: started }, { err: 'broken' }, { ok: null }], stop_capture: [{ ok: null }] },
  });
  try {
    const { page } = p;
    await settle(page);
    assert.equal(await timerText(page), '0:42', 'answered at load');

    // A failed refresh keeps the start time.
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await settle(page);
    await page.clock.runFor(1000);
    assert.equal(await timerText(page), '0:43');

    // A null answer, when the document becomes visible, means no recording.
    await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    await settle(page);
    assert.equal(await timerText(page), '0:00');
    assert.deepEqual(await p.commands(), ['recording_started_at', 'recording_started_at', 'recording_started_at']);

    // A payload that is not a number starts from now.
    await p.event('recording-timer-reset', null);
    assert.equal(await timerText(page), '0:00');
    await page.clock.runFor(61000);
    assert.equal(await timerText(page), '1:01');
  } finally {
    await p.close();
  }
});

test('recording: the stop button sends one call per click and shows nothing on failure', async () => {
  const p = await harness.open('/src/recording.html', {
    script: { recording_started_at: [{ ok: null }], stop_capture: [{ err: 'No active capture' }] },
    clock: false,
  });
  try {
    const { page } = p;
    const before = await page.evaluate(() => document.body.innerHTML);
    await page.click('#stop-btn');
    await page.click('#stop-btn');
    await settle(page);
    assert.deepEqual((await p.calls()).filter((c) => c.cmd === 'stop_capture'), [
      { cmd: 'stop_capture', args: {} },
      { cmd: 'stop_capture', args: {} },
    ]);
    assert.equal(await page.evaluate(() => document.body.innerHTML), before);
    assert.equal(await page.getAttribute('#stop-btn', 'title'), 'Stop recording');
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
  }
});

test('recording: the pill drags the window, the stop button does not', async () => {
  const p = await harness.open('/src/recording.html', { script: NOT_RECORDING, clock: false, viewport: { width: 200, height: 52 } });
  try {
    const { page } = p;
    const drags = () => page.evaluate(() => window.__native.drags.length);
    for (const selector of ['#stop-btn', '#stop-btn svg']) {
      const box = await page.locator(selector).boundingBox();
      await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    }
    assert.equal(await drags(), 0);
    for (const selector of ['.pill', '.rec-label', '#timer']) {
      const box = await page.locator(selector).boundingBox();
      await page.mouse.move(box.x + 3, box.y + box.height / 2);
      await page.mouse.down();
      await page.mouse.up();
    }
    assert.equal(await drags(), 3);
    // The pill is what shows: the rest of the window is see-through.
    const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(background, 'rgba(0, 0, 0, 0)');
  } finally {
    await p.close();
  }
});
