import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHarness } from './harness.mjs';

let harness;
before(async () => {
  harness = await startHarness();
});
after(() => harness.stop());

const FRAME_MS = 16;

// Alpha values of the canvas's device pixels in a rectangle, row by row.
function alphas(page, x, y, w, h) {
  return page.evaluate(
    ([px, py, pw, ph]) => {
      const data = document.getElementById('canvas').getContext('2d').getImageData(px, py, pw, ph).data;
      const out = [];
      for (let i = 3; i < data.length; i += 4) out.push(data[i]);
      return out;
    },
    [x, y, w, h],
  );
}

function rgba(page, x, y) {
  return page.evaluate(
    ([px, py]) => [...document.getElementById('canvas').getContext('2d').getImageData(px, py, 1, 1).data],
    [x, y],
  );
}

const total = (list) => list.reduce((a, b) => a + b, 0);
const isLine = ([r, g, b, a]) => a === 255 && r === 255 && g === 77 && b === 77;

async function open(dpr = 1.5) {
  const p = await harness.open('/src/region-border.html', { dpr, viewport: { width: 2400, height: 800 } });
  assert.equal(await p.page.title(), 'Region Border');
  return p;
}

test('region border: nothing before the first region, nor for an empty one', async () => {
  const p = await open();
  try {
    await p.page.clock.runFor(FRAME_MS * 10);
    assert.equal(total(await alphas(p.page, 0, 0, 3600, 1200)), 0);
    await p.event('recording-region', { x: 100, y: 100, w: 300, h: 200, originX: 0, originY: 0 });
    await p.page.clock.runFor(FRAME_MS);
    assert.ok(total(await alphas(p.page, 0, 0, 3600, 1200)) > 0);
    for (const empty of [{ w: 0, h: 200 }, { w: 300, h: 0 }]) {
      await p.event('recording-region', { x: 100, y: 100, ...empty, originX: 0, originY: 0 });
      await p.page.clock.runFor(FRAME_MS);
      assert.equal(total(await alphas(p.page, 0, 0, 3600, 1200)), 0, JSON.stringify(empty));
    }
  } finally {
    await p.close();
  }
});

// The recorded rectangle in this window's device pixels is (x - originX,
// y - originY, w, h). Nothing may be drawn on it; the border lies just outside.
test('region border: drawn just outside the recorded rectangle, never on it', async () => {
  const cases = [
    { name: 'left monitor origin at dpr 1.5', dpr: 1.5, region: { x: 1000, y: 500, w: 640, h: 360, originX: -1920, originY: 0 }, rect: [2920, 500, 640, 360] },
    { name: 'origin missing', dpr: 1.5, region: { x: 600, y: 300, w: 900, h: 450 }, rect: [600, 300, 900, 450] },
    { name: 'origin null at dpr 1', dpr: 1, region: { x: 301, y: 97, w: 515, h: 333, originX: null, originY: null }, rect: [301, 97, 515, 333] },
    { name: 'origin below zero on both axes', dpr: 1, region: { x: 0, y: 0, w: 400, h: 300, originX: -50, originY: -40 }, rect: [50, 40, 400, 300] },
  ];
  for (const c of cases) {
    const p = await open(c.dpr);
    try {
      const { page } = p;
      await p.event('recording-region', c.region);
      await page.clock.runFor(FRAME_MS);
      const [x, y, w, h] = c.rect;
      assert.equal(total(await alphas(page, x, y, w, h)), 0, `${c.name}: the rectangle stays clear`);
      // The brackets' bars lie in the 2 page-pixel band round the rectangle.
      const band = Math.round(2 * c.dpr);
      for (const [bx, by] of [
        [x - 1, y + 5],
        [x + 5, y - 1],
        [x + w, y + h - 6],
        [x + w - 6, y + h],
        [x + w, y + 5],
        [x + 5, y + h],
      ]) {
        assert.ok(isLine(await rgba(page, bx, by)), `${c.name}: bracket at ${bx},${by}`);
      }
      assert.ok(isLine(await rgba(page, x - band, y + 5)), `${c.name}: bracket is ${band} device pixels thick`);
      // The glow: a faint band outside the line, ending 8 page pixels out.
      const glow = await rgba(page, x - Math.round(6 * c.dpr), y + Math.round(h / 2));
      assert.ok(glow[0] === 255 && glow[3] > 40 && glow[3] < 60, `${c.name}: glow ${glow}`);
      assert.equal((await rgba(page, x - Math.ceil(9 * c.dpr), y + Math.round(h / 2)))[3], 0, `${c.name}: beyond the glow`);
    } finally {
      await p.close();
    }
  }
});

test('region border: the dashes run clockwise and wrap without a jump', async () => {
  const p = await open(1);
  try {
    const { page } = p;
    await p.event('recording-region', { x: 100, y: 100, w: 600, h: 300, originX: 0, originY: 0 });
    await page.clock.runFor(FRAME_MS);
    // The dashed band's middle row above the top edge, away from the brackets.
    const row = () => alphas(page, 120, 98, 500, 1);
    const first = await row();
    assert.ok(first.some((a) => a === 255) && first.some((a) => a < 150), 'dashes and gaps');
    // Five frames move the dashes 2 page pixels to the right along the top.
    await page.clock.runFor(FRAME_MS * 5);
    const moved = await row();
    const diff = (a, b) => total(a.map((v, i) => Math.abs(v - b[i])));
    assert.ok(diff(moved, first) > 1000, 'the dashes moved');
    assert.ok(diff(moved.slice(2), first.slice(0, -2)) < 200, 'two pixels to the right');
    // 65 frames make one whole wrap of the 26-pixel phase: the same picture.
    await page.clock.runFor(FRAME_MS * 60);
    assert.ok(diff(await row(), first) < 200, 'back where it started after 65 frames');

    // A new region moves the border at the next frame, the phase running on.
    await p.event('recording-region', { x: 200, y: 150, w: 400, h: 200, originX: 0, originY: 0 });
    assert.ok(isLine(await rgba(page, 99, 105)), 'the old border until the next frame');
    await page.clock.runFor(FRAME_MS);
    assert.equal((await rgba(page, 99, 105))[3], 0);
    assert.ok(isLine(await rgba(page, 199, 155)));
  } finally {
    await p.close();
  }
});

test('region border: a resize lays out and draws at once', async () => {
  const p = await open(1);
  try {
    const { page } = p;
    await p.event('recording-region', { x: 100, y: 100, w: 300, h: 200, originX: 0, originY: 0 });
    await page.clock.runFor(FRAME_MS);
    await page.setViewportSize({ width: 1000, height: 700 });
    await page.waitForFunction(() => document.getElementById('canvas').width === 1000);
    // The clock is paused, so no animation frame has run since the resize.
    assert.ok(isLine(await rgba(page, 99, 105)));
    assert.equal(total(await alphas(page, 100, 100, 300, 200)), 0);
  } finally {
    await p.close();
  }
});
