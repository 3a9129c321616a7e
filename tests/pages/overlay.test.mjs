import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHarness, settle } from './harness.mjs';

let harness;
before(async () => {
  harness = await startHarness();
});
after(() => harness.stop());

const OK = { take_screenshot: [{ ok: null }], start_capture: [{ ok: null }], 'plugin:window|hide': [{ ok: null }] };

// Pointer events with exact (unrounded) positions, sent to whatever element
// is under the point, as the browser's own hit test would.
function pointer(page, type, x, y, button = 0) {
  return page.evaluate(
    ([t, px, py, b]) => {
      const target = document.elementFromPoint(px, py) || document.body;
      target.dispatchEvent(
        new PointerEvent(t, { clientX: px, clientY: py, button: b, bubbles: true, cancelable: true, pointerType: 'mouse' }),
      );
    },
    [type, x, y, button],
  );
}

async function drag(page, [x1, y1], [x2, y2], { release = true, button = 0 } = {}) {
  await pointer(page, 'pointerdown', x1, y1, button);
  await pointer(page, 'pointermove', x2, y2, button);
  if (release) await pointer(page, 'pointerup', x2, y2, button);
}

// The drawn pixel under a page position, [r, g, b, a]: read from the canvas tile
// of the drawing surface that holds the position.
function pixel(page, x, y) {
  return page.evaluate(
    ([px, py]) => {
      for (const tile of document.querySelectorAll('#canvas canvas')) {
        const box = tile.getBoundingClientRect();
        if (px < box.left || px >= box.right || py < box.top || py >= box.bottom) continue;
        const k = tile.width / box.width;
        return [...tile.getContext('2d').getImageData(Math.floor((px - box.left) * k), Math.floor((py - box.top) * k), 1, 1).data];
      }
      return null;
    },
    [x, y],
  );
}

// The drawing surface's width in device pixels, its first row of tiles, when every
// tile starts on a whole device pixel; else null.
function surfaceWidth(page) {
  return page.evaluate(() => {
    const tiles = [...document.querySelectorAll('#canvas canvas')];
    const edges = tiles.flatMap((c) => [parseFloat(c.style.left), parseFloat(c.style.top)]);
    if (edges.some((v) => Math.abs(v * devicePixelRatio - Math.round(v * devicePixelRatio)) > 1e-3)) return null;
    return tiles.filter((c) => parseFloat(c.style.top) === 0).reduce((w, c) => w + c.width, 0);
  });
}

// How many pixel bytes of the surface differ from the whole scene drawn afresh, which
// a resize does; the surface is then that fresh drawing.
function stalePixels(page) {
  return page.evaluate(() => {
    const read = () =>
      [...document.querySelectorAll('#canvas canvas')].map((c) => c.getContext('2d').getImageData(0, 0, c.width, c.height).data);
    const drawn = read();
    window.dispatchEvent(new Event('resize'));
    const whole = read();
    let stale = 0;
    drawn.forEach((data, t) => {
      for (let i = 0; i < data.length; i += 1) if (data[i] !== whole[t][i]) stale += 1;
    });
    return stale;
  });
}

// Two animation frames of the installed clock.
const FRAMES_MS = 40;
const DIM = [0, 0, 0, 140];
const CLEAR = [0, 0, 0, 0];
const isRed = ([r, g, b, a]) => a > 200 && r > 200 && g < 110 && b < 110;
const isBlue = ([r, g, b, a]) => a > 200 && b > 200 && r < 110;

// The calls made so far, once the frames that a sent selection waits for have passed.
async function captureCalls(p) {
  await p.page.clock.runFor(FRAMES_MS);
  return (await p.calls()).filter((c) => c.cmd === 'take_screenshot' || c.cmd === 'start_capture');
}

test('overlay: dimming, centre cross and the drawn selection in each mode', async () => {
  const p = await harness.open('/src/overlay.html', { script: OK });
  try {
    const { page } = p;
    assert.equal(await page.title(), 'Vantrel — Capture');
    assert.deepEqual(await pixel(page, 10, 10), DIM);
    const centre = await pixel(page, 400, 300);
    assert.ok(centre[0] > 100 && centre[3] > 200, `centre dot ${centre}`);
    const crossArm = await pixel(page, 388, 300); // 12 px left of the centre, on the stroke
    assert.ok(crossArm[0] > 50, `cross arm ${crossArm}`);
    assert.deepEqual(await pixel(page, 397, 300), DIM, 'the gap round the centre');

    // A drag in record mode: the selection shows undimmed with red marks.
    await drag(page, [100, 100], [300, 250], { release: false });
    assert.deepEqual(await pixel(page, 150, 130), CLEAR, 'inside the selection');
    assert.ok(isRed(await pixel(page, 103, 103)), 'top-left corner square');
    assert.ok(isRed(await pixel(page, 296, 246)), 'bottom-right corner square');
    assert.ok(isRed(await pixel(page, 200, 100)), 'outline');
    const glow = await pixel(page, 97, 175);
    assert.ok(glow[0] > glow[1] + 40 && glow[3] > 140, `red glow outside ${glow}`);
    assert.deepEqual(await pixel(page, 90, 175), DIM, 'dimmed beyond the glow');
    assert.deepEqual(await pixel(page, 400, 300), DIM, 'no centre cross while a selection shows');
    // The label sits in the middle of a selection higher than 60.
    const label = await pixel(page, 200, 175);
    assert.ok(label[3] > 150, `label box ${label}`);

    // "capture-mode" mid-drag turns the marks blue at the next move.
    await p.event('capture-mode', { mode: 'screenshot' });
    assert.ok(isRed(await pixel(page, 103, 103)), 'no redraw on a mode change');
    await pointer(page, 'pointermove', 300, 250);
    assert.ok(isBlue(await pixel(page, 103, 103)), 'blue after the move');
    await pointer(page, 'pointerup', 300, 250);
    assert.deepEqual(await captureCalls(p), [{ cmd: 'take_screenshot', args: { x: 100, y: 100, w: 200, h: 150, dpr: 1 } }]);
    // After a sent selection the canvas is clear: no dimming, no marks.
    assert.deepEqual(await pixel(page, 10, 10), CLEAR);
    assert.deepEqual(await pixel(page, 103, 103), CLEAR);

    // Under 2 page pixels in one direction: still the dimming and the cross.
    await drag(page, [100, 100], [101.5, 300], { release: false });
    assert.deepEqual(await pixel(page, 100.5, 200), DIM);
    assert.ok((await pixel(page, 400, 300))[0] > 100, 'centre cross');
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
  }
});

// A move draws again only the parts of the surface that it changes; what shows
// must be what a whole redraw shows, move after move: growing, shrinking, turning
// over the start, the label jumping inside and out, a new mode, and a ratio whose
// tiles do not fall on whole page pixels.
test('overlay: each move leaves the pixels of a whole redraw', async () => {
  for (const dpr of [1, 1.25]) {
    const p = await harness.open('/src/overlay.html', { script: OK, dpr });
    try {
      const { page } = p;
      await pointer(page, 'pointerdown', 300, 200);
      const moves = [[301, 201], [310, 205], [400, 230], [420, 290], [700, 500], [250, 150], [120, 90], [290, 199], [530, 415.5]];
      for (const [x, y] of moves) {
        await pointer(page, 'pointermove', x, y);
        assert.equal(await stalePixels(page), 0, `dpr ${dpr}, after the move to ${x}, ${y}`);
      }
      await p.event('capture-mode', { mode: 'screenshot' });
      await pointer(page, 'pointermove', 530, 415.5);
      assert.equal(await stalePixels(page), 0, `dpr ${dpr}, after the new mode`);
      // A release clears everything, which a layout would not keep; the next press
      // draws from that.
      await pointer(page, 'pointerup', 530, 415.5);
      await pointer(page, 'pointerdown', 200, 200);
      assert.equal(await stalePixels(page), 0, `dpr ${dpr}, after the next press`);
    } finally {
      await p.close();
    }
  }
});

test('overlay: which selections are sent, with what, and their size labels', async () => {
  const cases = [
    { name: 'dpr 2, 5 by 5 is 10 by 10 device pixels', dpr: 2, from: [50, 50], to: [55, 55], sent: { x: 50, y: 50, w: 5, h: 5 }, label: '10 × 10' },
    { name: 'dpr 2, 4.9 wide is dropped', dpr: 2, from: [50, 50], to: [54.9, 70], sent: null },
    { name: 'dpr 1, 9.5 wide is dropped', dpr: 1, from: [50, 50], to: [59.5, 80], sent: null },
    { name: 'dpr 1.25, 100.4 by 50.6', dpr: 1.25, from: [120, 200], to: [220.4, 250.6], sent: { x: 120, y: 200, w: 100.4, h: 50.6 }, label: '126 × 63' },
    { name: 'bottom right to top left', dpr: 1, from: [300, 250], to: [100, 100], sent: { x: 100, y: 100, w: 200, h: 150 }, label: '200 × 150' },
  ];
  for (const c of cases) {
    const p = await harness.open('/src/overlay.html', { script: OK, dpr: c.dpr });
    try {
      await drag(p.page, c.from, c.to, { release: false });
      if (c.label) {
        const texts = await p.page.evaluate(() => window.__native.texts);
        assert.equal(texts.at(-1), c.label, c.name);
      }
      await pointer(p.page, 'pointerup', ...c.to);
      const calls = await captureCalls(p);
      if (c.sent === null) {
        assert.deepEqual(calls, [], c.name);
        assert.deepEqual(await pixel(p.page, 5, 5), DIM, `${c.name}: dimming back`);
      } else {
        assert.equal(calls.length, 1, c.name);
        assert.equal(calls[0].cmd, 'start_capture', c.name);
        const { x, y, w, h, dpr } = calls[0].args;
        assert.deepEqual({ x, y, dpr }, { x: c.sent.x, y: c.sent.y, dpr: c.dpr }, c.name);
        assert.ok(Math.abs(w - c.sent.w) < 1e-9 && Math.abs(h - c.sent.h) < 1e-9, `${c.name}: ${w} × ${h}`);
      }
    } finally {
      await p.close();
    }
  }
});

test('overlay: the size label stands above a low selection and inside a high one', async () => {
  const p = await harness.open('/src/overlay.html', { script: OK });
  try {
    // 60 high: the label's box spans top - 28 .. top - 6, centred over the selection.
    await drag(p.page, [200, 200], [400, 260], { release: false });
    assert.ok((await pixel(p.page, 300, 183))[3] > 200, 'label box above');
    assert.deepEqual(await pixel(p.page, 300, 230), CLEAR, 'nothing in the middle');
    // 61 high: centred inside.
    await pointer(p.page, 'pointermove', 400, 261);
    assert.ok((await pixel(p.page, 300, 230))[3] > 150, 'label box inside');
    assert.deepEqual(await pixel(p.page, 300, 183), DIM, 'nothing above');
  } finally {
    await p.close();
  }
});

test('overlay: buttons, bars, cancel and the mode buttons', async () => {
  const p = await harness.open('/src/overlay.html', { script: OK, clock: false });
  try {
    const { page } = p;
    const modeBar = await page.locator('#mode-bar').boundingBox();
    const infoBar = await page.locator('#info-bar').boundingBox();

    // A press on the mode bar starts nothing.
    await page.mouse.move(modeBar.x + 2, modeBar.y + modeBar.height / 2);
    await page.mouse.down();
    await page.mouse.move(300, 300);
    await page.mouse.up();
    assert.deepEqual(await captureCalls(p), []);

    // A press on the hint bar starts a selection (the bar ignores the pointer);
    // the middle button does as well as the primary one.
    await page.mouse.move(infoBar.x + 10, infoBar.y + 10);
    await page.mouse.down({ button: 'middle' });
    await page.mouse.move(infoBar.x + 110, infoBar.y - 90);
    // A secondary release does not end the selection...
    await pointer(page, 'pointerup', infoBar.x + 110, infoBar.y - 90, 2);
    assert.deepEqual(await captureCalls(p), []);
    await page.mouse.up({ button: 'middle' });
    const sent = await captureCalls(p);
    assert.equal(sent.length, 1);
    assert.equal(sent[0].cmd, 'start_capture');
    assert.equal(Math.round(sent[0].args.w), 100);

    // Right-click and Escape hide the window through the shell.
    await page.mouse.click(400, 300, { button: 'right' });
    await page.keyboard.press('Escape');
    await settle(page);
    assert.deepEqual(
      (await p.commands()).filter((c) => c.startsWith('plugin:')),
      ['plugin:window|hide', 'plugin:window|hide'],
    );

    // The mode buttons and "capture-mode" mark exactly one button.
    const marks = () =>
      page.evaluate(() => [
        document.getElementById('btn-record').classList.contains('active'),
        document.getElementById('btn-screenshot').classList.contains('active'),
      ]);
    assert.deepEqual(await marks(), [true, false]);
    await page.click('#btn-screenshot');
    assert.deepEqual(await marks(), [false, true]);
    await page.click('#btn-record');
    assert.deepEqual(await marks(), [true, false]);
    await p.event('capture-mode', { mode: 'screenshot' });
    assert.deepEqual(await marks(), [false, true]);
    await p.event('capture-mode', { mode: 'video' });
    assert.deepEqual(await marks(), [false, false]);
    // An unknown mode acts as record mode.
    await drag(page, [100, 100], [200, 200], { release: false });
    assert.ok(isRed(await pixel(page, 103, 103)));
    await pointer(page, 'pointerup', 200, 200);
    assert.equal((await captureCalls(p)).at(-1).cmd, 'start_capture');
  } finally {
    await p.close();
  }
});

test('overlay: cancelling keeps the drag, the corners and the canvas for the next showing', async () => {
  const p = await harness.open('/src/overlay.html', { script: OK });
  try {
    const { page } = p;
    await drag(page, [100, 100], [200, 200], { release: false });
    await page.keyboard.press('Escape');
    await pointer(page, 'pointermove', 300, 300);
    assert.deepEqual(await pixel(page, 250, 250), CLEAR, 'the drag goes on from the old corner');
    await pointer(page, 'pointerup', 300, 300);
    assert.deepEqual((await captureCalls(p))[0].args, { x: 100, y: 100, w: 200, h: 200, dpr: 1 });
  } finally {
    await p.close();
  }
});

// The command hides the window at once, and a window hidden before its cleared frame
// is on the screen shows the old selection again at its next showing.
test('overlay: a sent selection is called for once the cleared frame is drawn, or after a second without frames', async () => {
  for (const frames of [true, false]) {
    const p = await harness.open('/src/overlay.html', {
      script: OK,
      // A hidden page draws no frames.
      init: frames ? undefined : () => (window.requestAnimationFrame = () => 0),
    });
    try {
      const { page } = p;
      await drag(page, [100, 100], [200, 200]);
      assert.deepEqual(await pixel(page, 10, 10), CLEAR, `frames ${frames}: cleared at the release`);
      const sent = async () => (await p.calls()).filter((c) => c.cmd === 'start_capture').length;
      assert.equal(await sent(), 0, `frames ${frames}: not before a frame`);
      await page.clock.runFor(FRAMES_MS);
      assert.equal(await sent(), frames ? 1 : 0, `frames ${frames}: after two frames`);
      await page.clock.runFor(1000);
      assert.equal(await sent(), 1, `frames ${frames}: once, after a second`);
    } finally {
      await p.close();
    }
  }
});

// Runs the clock a millisecond at a time until the page has made `count` calls, so
// that what the reply starts is timed from the call.
async function runUntilCalled(p, count) {
  for (let ms = 0; ms <= FRAMES_MS && (await p.calls()).length < count; ms += 1) await p.page.clock.runFor(1);
}

test('overlay: a failed call shows "Error: " for 3000 ms, or until the next press', async () => {
  const p = await harness.open('/src/overlay.html', {
    script: { ...OK, start_capture: [{ err: 'FPS not configured' }], take_screenshot: [{ err: '<i>Selection too small</i>' }] },
  });
  try {
    const { page } = p;
    const message = () =>
      page.evaluate(() => {
        const el = document.getElementById('error-msg');
        return getComputedStyle(el).display === 'none' ? null : el.textContent;
      });
    assert.equal(await message(), null);
    await drag(page, [100, 100], [200, 200]);
    await runUntilCalled(p, 1);
    await settle(page);
    assert.equal(await message(), 'Error: FPS not configured');
    assert.deepEqual(await pixel(page, 10, 10), CLEAR, 'the canvas stays clear');
    await page.clock.runFor(2999);
    assert.equal(await message(), 'Error: FPS not configured');
    await page.clock.runFor(1);
    assert.equal(await message(), null);

    // The next accepted press hides it at once; an error is text, not markup.
    await p.event('capture-mode', { mode: 'screenshot' });
    await drag(page, [100, 100], [200, 200]);
    await runUntilCalled(p, 2);
    await settle(page);
    assert.equal(await message(), 'Error: <i>Selection too small</i>');
    assert.equal(await page.evaluate(() => document.getElementById('error-msg').children.length), 0);
    await pointer(page, 'pointerdown', 300, 300);
    assert.equal(await message(), null);
  } finally {
    await p.close();
  }
});

// Chromium's emulation changes the ratio without firing media-query changes,
// so the test keeps the page's listeners and fires them as a monitor change would.
function spyOnMediaQueries() {
  window.__queries = [];
  const matchMedia = window.matchMedia.bind(window);
  window.matchMedia = (query) => {
    const list = matchMedia(query);
    const entry = { query, listeners: [] };
    window.__queries.push(entry);
    list.addEventListener = (type, listener) => entry.listeners.push(listener);
    return list;
  };
}

test('overlay: a change of the pixel ratio without a resize lays out again', async () => {
  const p = await harness.open('/src/overlay.html', { script: OK, init: spyOnMediaQueries });
  try {
    const { page } = p;
    const changeRatio = (ratio) =>
      page.evaluate((r) => {
        Object.defineProperty(window, 'devicePixelRatio', { value: r, configurable: true });
        const watched = window.__queries.at(-1);
        for (const listener of watched.listeners) listener(new Event('change'));
        return watched.query;
      }, ratio);
    assert.equal(await changeRatio(2), '(resolution: 1dppx)');
    assert.equal(await surfaceWidth(page), 1600);
    await drag(page, [100, 100], [200, 200]);
    assert.equal((await captureCalls(p))[0].args.dpr, 2);
    // The page then watches the new ratio, again for one change.
    assert.equal(await changeRatio(1.5), '(resolution: 2dppx)');
    assert.equal(await surfaceWidth(page), 1200);
    assert.equal(await page.evaluate(() => window.__queries.at(-1).query), '(resolution: 1.5dppx)');
    // A ratio that puts whole tiles of page pixels between device pixels.
    await changeRatio(1.1);
    assert.equal(await surfaceWidth(page), 880);
  } finally {
    await p.close();
  }
});
