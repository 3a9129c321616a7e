import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHarness, transitionsEnded } from './harness.mjs';

let harness;
before(async () => {
  harness = await startHarness();
});
after(() => harness.stop());

const state = (page) =>
  page.evaluate(() => ({
    status: document.getElementById('status').textContent,
    percent: document.getElementById('percent').textContent,
    width: document.getElementById('bar').style.width,
  }));

test('progress: load state, then each event sets the step, the bar and the rounded percent', async () => {
  const p = await harness.open('/src/progress.html');
  try {
    assert.deepEqual(await state(p.page), { status: 'Preparing...', percent: '0%', width: '' });
    const cases = [
      [33.3, '33%', '33.3%'],
      [99.5, '100%', '99.5%'],
      [2.5, '3%', '2.5%'],
      [0, '0%', '0%'],
      [100, '100%', '100%'],
      [120, '120%', '120%'],
    ];
    for (const [percent, text, width] of cases) {
      await p.event('upload-progress', { phase: `step ${percent}`, percent });
      assert.deepEqual(await state(p.page), { status: `step ${percent}`, percent: text, width }, `percent ${percent}`);
    }
    // A null percent reads 0% and leaves the bar where it was.
    await p.event('upload-progress', { phase: 'Uploading...', percent: null });
    assert.deepEqual(await state(p.page), { status: 'Uploading...', percent: '0%', width: '120%' });
    // A phase with markup is shown as text.
    await p.event('upload-progress', { phase: '<b>x</b>', percent: 5 });
    assert.equal(await p.page.evaluate(() => document.getElementById('status').children.length), 0);
    assert.equal((await state(p.page)).status, '<b>x</b>');
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
  }
});

test('progress: the bar slides from where the previous capture left it over 0.3 s', async () => {
  const p = await harness.open('/src/progress.html', { clock: false });
  try {
    await p.event('upload-progress', { phase: 'Upload complete!', percent: 100 });
    await transitionsEnded(p.page, '#bar');
    await p.event('upload-progress', { phase: 'Preparing capture...', percent: 5 });
    const slide = await p.page.evaluate(() => {
      return document.getElementById('bar').getAnimations().map((a) => {
        const [from, to] = a.effect.getKeyframes();
        const { duration, easing } = a.effect.getTiming();
        return { property: a.transitionProperty, duration, easing, from: from.width, to: to.width };
      });
    });
    assert.deepEqual(slide, [{ property: 'width', duration: 300, easing: 'ease', from: '100%', to: '5%' }]);
    assert.equal(await p.page.evaluate(() => document.getElementById('percent').textContent), '5%');
  } finally {
    await p.close();
  }
});
