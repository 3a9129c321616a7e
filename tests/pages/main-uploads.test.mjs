import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startHarness, settle, waitUntil, transitionsEnded, FIXED_NOW } from './harness.mjs';
import { openMain, QUOTA_LIMIT, text } from './main-fixture.mjs';

let harness;
let mediaRoot;

// Real media for the previews, made with FFmpeg: a 2 s H.264 clip, an
// animated GIF and a poster picture.
before(async () => {
  mediaRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-media-'));
  const ffmpeg = (...args) => execFileSync('ffmpeg', ['-v', 'error', '-y', ...args]);
  ffmpeg('-f', 'lavfi', '-i', 'testsrc=size=160x90:rate=25:duration=2', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', path.join(mediaRoot, 'clip.mp4'));
  ffmpeg('-f', 'lavfi', '-i', 'testsrc=size=80x54:rate=10:duration=1', path.join(mediaRoot, 'anim.gif'));
  ffmpeg('-f', 'lavfi', '-i', 'testsrc=size=160x90', '-frames:v', '1', path.join(mediaRoot, 'poster.png'));
  harness = await startHarness({ mediaRoot });
});
after(async () => {
  await harness.stop();
  fs.rmSync(mediaRoot, { recursive: true, force: true });
});

function entry(fields) {
  return {
    id: 'id-1',
    url: `${harness.origin}/media/clip.mp4`,
    page_url: 'https://morva.app/v/abc',
    file_type: 'mp4',
    size: 1536,
    created_at: FIXED_NOW,
    thumb_url: null,
    ...fields,
  };
}

const listing = (uploads, used = 0, limit = QUOTA_LIMIT) => ({ list_uploads: [{ ok: { uploads, used, limit } }] });

async function openUploads(overrides, options) {
  const p = await openMain(harness, overrides, options);
  await p.page.click('.tab-btn[data-tab="history"]');
  await settle(p.page);
  return p;
}

function rows(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('#history-list .history-item')].map((row) => ({
      thumb: row.querySelector('.history-thumb').className,
      type: row.querySelector('.history-type').className + ' ' + row.querySelector('.history-type').textContent,
      url: row.querySelector('.history-url').textContent,
      meta: row.querySelector('.history-meta').textContent,
      elements: row.querySelectorAll('.history-url *, .history-meta *, .history-type *').length,
    })),
  );
}

const emptyNotice = (page) =>
  page.evaluate(() => {
    const el = document.getElementById('history-empty');
    return getComputedStyle(el).display === 'none' ? null : el.textContent;
  });

test('uploads: rows show server data as text, with types, sizes and dates', async () => {
  const uploads = [
    entry({ page_url: 'https://morva.app/v/<img src=x onerror="window.hit=1">', size: 0 }),
    entry({ file_type: 'gif', size: 1023, created_at: Date.UTC(2026, 0, 3, 17, 5) }),
    entry({ file_type: '<b>webm</b>', size: 1024 }),
    entry({ size: 1048575 }),
    entry({ size: 1048576 }),
    entry({ size: 10737418240 }),
    entry({ file_type: 'png', size: 2048 }),
    entry({ file_type: 'jpeg', size: 2048 }),
  ];
  const p = await openUploads(listing(uploads));
  try {
    const shown = await rows(p.page);
    assert.deepEqual(
      shown.map((r) => [r.thumb, r.type, r.meta]),
      [
        ['history-thumb thumb-mp4', 'history-type type-mp4 MP4', '0 B · 5/12/2026 09:30 AM'],
        ['history-thumb thumb-gif', 'history-type type-gif GIF', '1023 B · 1/3/2026 05:05 PM'],
        ['history-thumb thumb-mp4', 'history-type type-mp4 MP4', '1.0 KB · 5/12/2026 09:30 AM'],
        ['history-thumb thumb-mp4', 'history-type type-mp4 MP4', '1024.0 KB · 5/12/2026 09:30 AM'],
        ['history-thumb thumb-mp4', 'history-type type-mp4 MP4', '1.0 MB · 5/12/2026 09:30 AM'],
        ['history-thumb thumb-mp4', 'history-type type-mp4 MP4', '10240.0 MB · 5/12/2026 09:30 AM'],
        ['history-thumb thumb-image', 'history-type type-image PNG', '2.0 KB · 5/12/2026 09:30 AM'],
        ['history-thumb thumb-image', 'history-type type-image JPEG', '2.0 KB · 5/12/2026 09:30 AM'],
      ],
    );
    assert.equal(shown[0].url, 'https://morva.app/v/<img src=x onerror="window.hit=1">');
    assert.ok(shown.every((r) => r.elements === 0), 'no markup from the server');
    assert.equal(await p.page.evaluate(() => window.hit), undefined);
    assert.equal(await emptyNotice(p.page), null);
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
  }
});

test('uploads: the storage bar, its text and its colour at the thresholds', async () => {
  const blue = ['rgb(79, 140, 255)', 'initial'];
  const amber = ['initial', 'linear-gradient(90deg, rgb(245, 158, 11), rgb(251, 191, 36))'];
  const red = ['initial', 'linear-gradient(90deg, rgb(229, 72, 77), rgb(255, 107, 107))'];
  const cases = [
    { used: 0, limit: 0, width: '0%', colour: blue, text: '0 B / 0 B' },
    { used: 7, limit: 10, width: '70%', colour: blue, text: '7 B / 10 B' },
    { used: 700, limit: 1000, width: '70%', colour: blue, text: '700 B / 1000 B' },
    { used: 701, limit: 1000, width: '70.1%', colour: amber, text: '701 B / 1000 B' },
    { used: 90, limit: 100, width: '90%', colour: amber, text: '90 B / 100 B' },
    { used: 180 * 1048576, limit: QUOTA_LIMIT, width: '90%', colour: amber, text: '180.0 MB / 200.0 MB' },
    { used: 901, limit: 1000, width: '90.1%', colour: red, text: '901 B / 1000 B' },
    { used: 3000, limit: 1000, width: '300%', colour: red, text: '2.9 KB / 1000 B' },
  ];
  const p = await openMain(harness);
  try {
    const { page } = p;
    assert.equal(await text(page, 'quota-text'), '0 B / 200 MB');
    for (const c of cases) {
      await p.setScript(listing([], c.used, c.limit));
      await page.click('.tab-btn[data-tab="history"]');
      await settle(page);
      const bar = await page.evaluate(() => {
        // Inline values: the computed ones are mid-transition.
        const { style } = document.getElementById('quota-fill');
        return { width: style.width, colour: [style.backgroundColor, style.backgroundImage] };
      });
      assert.deepEqual(bar, { width: c.width, colour: c.colour }, `${c.used} of ${c.limit}`);
      assert.equal(await text(page, 'quota-text'), c.text);
    }
    // A bar wider than the track is clipped by it.
    await transitionsEnded(page, '#quota-fill');
    const [track, shown] = await page.evaluate(() => {
      const t = document.getElementById('quota-bar-track').getBoundingClientRect();
      const f = document.getElementById('quota-fill').getBoundingClientRect();
      return [t.width, Math.min(f.right, t.right) - t.left];
    });
    assert.equal(shown, track);
  } finally {
    await p.close();
  }
});

test('uploads: failed and overlapping loads', async () => {
  const p = await openMain(harness, {
    list_uploads: [{ ok: { uploads: [], used: 50, limit: 100 } }, { err: 'Server URL and API key must be configured' }],
  });
  try {
    const { page } = p;
    await page.click('.tab-btn[data-tab="history"]');
    await settle(page);
    assert.equal(await emptyNotice(page), 'No uploads yet');
    await page.click('#refresh-history');
    await settle(page);
    assert.equal(await emptyNotice(page), 'Failed to load uploads: Server URL and API key must be configured');
    assert.equal(await text(page, 'quota-text'), '50 B / 100 B', 'the storage bar keeps its figures');

    // Three loads at once, answered late: each entry shows once, and the
    // empty list after a failure reads "No uploads yet" again.
    await p.setScript({ list_uploads: [{ hold: true }] });
    for (let i = 0; i < 3; i += 1) await page.click('#refresh-history');
    const answer = { ok: { uploads: [entry({ id: 'a' }), entry({ id: 'b' })], used: 1, limit: 100 } };
    for (let i = 0; i < 3; i += 1) await p.release('list_uploads', answer);
    await settle(page);
    assert.equal((await rows(page)).length, 2);
    assert.equal(await emptyNotice(page), null);
    await p.setScript({ list_uploads: [{ ok: { uploads: [], used: 0, limit: 100 } }] });
    await page.click('#refresh-history');
    await settle(page);
    assert.equal(await emptyNotice(page), 'No uploads yet');
  } finally {
    await p.close();
  }
});

test('uploads: deleting asks first, updates the quota, and reports a failure', async () => {
  const p = await openUploads({
    ...listing([entry({ id: 'first' }), entry({ id: 'second', page_url: 'https://morva.app/v/2' })], 500, 1000),
    delete_upload: [{ err: 'Server error: gone' }, { ok: { used: 200, limit: 1000 } }, { ok: null }],
  });
  try {
    const { page } = p;
    const dialogs = [];
    let accept = false;
    page.on('dialog', (dialog) => {
      dialogs.push([dialog.type(), dialog.message()]);
      return accept || dialog.type() === 'alert' ? dialog.accept() : dialog.dismiss();
    });
    const deletes = async () => (await p.calls()).filter((c) => c.cmd === 'delete_upload').map((c) => c.args);
    const deleteButton = (n) => page.click(`#history-list .history-item:nth-child(${n}) .delete-btn`);

    await deleteButton(1);
    await settle(page);
    assert.deepEqual(await deletes(), [], 'cancelled');
    accept = true;
    await deleteButton(1);
    await settle(page);
    assert.deepEqual(dialogs, [
      ['confirm', 'Delete this file permanently?'],
      ['confirm', 'Delete this file permanently?'],
      ['alert', 'Delete failed: Server error: gone'],
    ]);
    assert.equal((await rows(page)).length, 2, 'the row stays after a failure');

    await deleteButton(1);
    await settle(page);
    assert.deepEqual((await rows(page)).map((r) => r.url), ['https://morva.app/v/2']);
    assert.equal(await text(page, 'quota-text'), '200 B / 1000 B');
    assert.equal(await emptyNotice(page), null);

    await deleteButton(1);
    await settle(page);
    assert.deepEqual(await deletes(), [{ fileId: 'first' }, { fileId: 'first' }, { fileId: 'second' }]);
    assert.equal((await rows(page)).length, 0);
    assert.equal(await emptyNotice(page), 'No uploads yet');
    assert.equal(await text(page, 'quota-text'), '200 B / 1000 B', 'a null answer leaves the bar');
  } finally {
    await p.close();
  }
});

test('uploads: the copy button puts the link on the clipboard and shows a check mark for 1500 ms', async () => {
  const link = 'https://morva.app/v/<copy>&me';
  const p = await openUploads(listing([entry({ page_url: link })]));
  try {
    const { page } = p;
    const look = () =>
      page.evaluate(() => {
        const button = document.querySelector('.copy-btn');
        return {
          check: button.querySelectorAll('polyline').length === 1 && button.querySelectorAll('rect').length === 0,
          colour: getComputedStyle(button).color,
          border: getComputedStyle(button).borderColor,
        };
      });
    const idle = await look();
    await page.click('.copy-btn');
    await page.mouse.move(0, 0);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), link);
    await transitionsEnded(page, '.copy-btn');
    assert.deepEqual(await look(), { check: true, colour: 'rgb(48, 164, 108)', border: 'rgba(48, 164, 108, 0.3)' });
    await page.clock.runFor(1499);
    assert.equal((await look()).check, true);
    await page.clock.runFor(1);
    await transitionsEnded(page, '.copy-btn');
    assert.deepEqual(await look(), idle);
  } finally {
    await p.close();
  }
});

test('uploads: previews from posters, files and hovering', async () => {
  const media = (name) => `${harness.origin}/media/${name}`;
  const p = await openUploads(
    listing([
      entry({ id: 'video' }),
      entry({ id: 'video-poster', thumb_url: media('poster.png') }),
      entry({ id: 'gif', file_type: 'gif', url: media('anim.gif'), thumb_url: '' }),
      entry({ id: 'gif-poster', file_type: 'gif', url: media('anim.gif'), thumb_url: media('poster.png') }),
      entry({ id: 'bad-poster', thumb_url: media('missing.png') }),
      entry({ id: 'not-http', url: 'javascript:window.hit=1', thumb_url: 'file:///etc/hostname' }),
      entry({ id: 'png', file_type: 'png', url: media('poster.png') }),
    ]),
    { clock: false },
  );
  try {
    const { page } = p;
    const box = (n) => `#history-list .history-item:nth-child(${n}) .history-thumb`;
    const state = (n) =>
      page.evaluate((selector) => {
        const b = document.querySelector(selector);
        const video = b.querySelector('video');
        const img = b.querySelector('img');
        return {
          placeholder: getComputedStyle(b.querySelector('.history-thumb-placeholder')).display !== 'none',
          img: img ? img.src : null,
          video: video && {
            src: video.src,
            muted: video.muted,
            loop: video.loop,
            paused: video.paused,
            opacity: video.style.opacity,
            time: video.currentTime,
            preload: video.preload,
          },
        };
      }, box(n));

    // A video without a poster takes its still at 5 % of its 2 s.
    await waitUntil(page, (s) => document.querySelector(s).querySelector('video')?.style.opacity === '1', box(1));
    let s = await state(1);
    assert.deepEqual(
      { ...s, video: { ...s.video, time: Math.round(s.video.time * 100) / 100 } },
      { placeholder: false, img: null, video: { src: media('clip.mp4'), muted: true, loop: true, paused: true, opacity: '1', time: 0.1, preload: 'metadata' } },
    );
    await page.hover(box(1));
    await waitUntil(page, (sel) => document.querySelector(sel).querySelector('video').currentTime > 0.2, box(1));
    assert.equal((await state(1)).video.paused, false);
    await page.mouse.move(0, 0);
    s = await state(1);
    assert.equal(s.video.paused, true);
    assert.ok(Math.abs(s.video.time - 0.1) < 0.01, `back to the still: ${s.video.time}`);
    // A pointer that passes over the row leaves it at its still: the play waits for
    // the rewind, and the pointer has gone by then.
    await page.evaluate((selector) => {
      const b = document.querySelector(selector);
      b.dispatchEvent(new MouseEvent('mouseenter'));
      b.dispatchEvent(new MouseEvent('mouseleave'));
    }, box(1));
    await new Promise((resolve) => setTimeout(resolve, 500));
    s = await state(1);
    assert.equal(s.video.paused, true);
    assert.ok(Math.abs(s.video.time - 0.1) < 0.01, `still after a pass: ${s.video.time}`);

    // A video with a poster: the picture, then a video made on the first hover.
    await waitUntil(page, (sel) => document.querySelector(sel).querySelector('img'), box(2));
    s = await state(2);
    assert.deepEqual(s, { placeholder: false, img: media('poster.png'), video: null });
    await page.hover(box(2));
    await waitUntil(page, (sel) => document.querySelector(sel).querySelector('video')?.style.opacity === '1', box(2));
    s = await state(2);
    assert.equal(s.video.src, media('clip.mp4'));
    assert.equal(s.video.paused, false);
    await page.mouse.move(0, 0);
    s = await state(2);
    assert.equal(s.video.paused, true);
    assert.equal(s.video.opacity, '0');

    // GIFs: the file itself without a poster; with one, the file on hover.
    await waitUntil(page, (sel) => document.querySelector(sel).querySelector('img'), box(3));
    assert.deepEqual(await state(3), { placeholder: false, img: media('anim.gif'), video: null });
    await waitUntil(page, (sel) => document.querySelector(sel).querySelector('img'), box(4));
    assert.equal((await state(4)).img, media('poster.png'));
    await page.hover(box(4));
    assert.equal((await state(4)).img, media('anim.gif'));
    await page.mouse.move(0, 0);
    assert.equal((await state(4)).img, media('poster.png'));

    // A poster that fails keeps the placeholder; addresses that are not
    // http(s) are never loaded. A second image of the failing address fails
    // after the row's own; a hover of another row acts after the hover of the last.
    await page.evaluate(
      (url) =>
        new Promise((resolve) => {
          const probe = new Image();
          probe.onerror = probe.onload = resolve;
          probe.src = url;
        }),
      media('missing.png'),
    );
    await page.hover(box(6));
    await page.hover(box(4));
    await waitUntil(page, (sel) => document.querySelector(sel).querySelector('img').src.endsWith('/anim.gif'), box(4));
    assert.deepEqual(await state(5), { placeholder: true, img: null, video: null });
    assert.deepEqual(await state(6), { placeholder: true, img: null, video: null });
    assert.equal(await page.evaluate(() => window.hit), undefined);

    // A screenshot is shown as the picture it is, under its picture-frame placeholder.
    await waitUntil(page, (sel) => document.querySelector(sel).querySelector('img'), box(7));
    assert.deepEqual(await state(7), { placeholder: false, img: media('poster.png'), video: null });
    assert.equal(
      await page.evaluate((sel) => document.querySelector(sel).querySelector('.thumb-type-label').textContent, box(7)),
      'PNG',
    );
  } finally {
    await p.close();
  }
});

test('uploads: a long list makes the previews near the view only, and releases those far from it', async () => {
  const media = (name) => `${harness.origin}/media/${name}`;
  const kinds = [
    { file_type: 'png', url: media('poster.png') },
    { thumb_url: media('poster.png') },
    {},
  ];
  const uploads = Array.from({ length: 300 }, (_, i) => entry({ id: `id-${i}`, ...kinds[i % 3] }));
  const p = await openUploads(listing(uploads), { clock: false });
  try {
    const { page } = p;
    // For each row that has a picture or a video: its index, and whether the
    // placeholder is hidden.
    const made = () =>
      page.evaluate(() =>
        [...document.querySelectorAll('#history-list .history-item')].flatMap((row, i) =>
          row.querySelector('img, video')
            ? [{ i, shown: getComputedStyle(row.querySelector('.history-thumb-placeholder')).display === 'none' }]
            : [],
        ),
      );
    const shownIn = (first, last) =>
      page.evaluate(
        ([first, last]) =>
          [...document.querySelectorAll('#history-list .history-item')]
            .slice(first, last + 1)
            .every((row) => getComputedStyle(row.querySelector('.history-thumb-placeholder')).display === 'none'),
        [first, last],
      );

    // A long list goes in over a few frames; a load started meanwhile ends the
    // appending of the one before, and each entry shows once.
    const during = await page.evaluate(async () => {
      const count = () => document.querySelectorAll('#history-list .history-item').length;
      const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
      // The observer reports the first rows before the next frame brings more.
      const partial = await new Promise((resolve) => {
        const observer = new MutationObserver(() => {
          if (count() === 0) return;
          observer.disconnect();
          resolve(count());
        });
        observer.observe(document.getElementById('history-list'), { childList: true });
        document.getElementById('refresh-history').click();
      });
      document.getElementById('refresh-history').click();
      while (count() < 300) await frame();
      for (let i = 0; i < 5; i += 1) await frame();
      return { partial, rows: count() };
    });
    assert.ok(during.partial > 0 && during.partial < 300, `rows after the first answer: ${during.partial}`);
    assert.equal(during.rows, 300);

    // The first rows in the window of 680 pixels, each 84 high, and those within a
    // window's height below them; none further down.
    await waitUntil(page, () =>
      [...document.querySelectorAll('#history-list .history-item')]
        .slice(0, 3)
        .every((row) => getComputedStyle(row.querySelector('.history-thumb-placeholder')).display === 'none'),
    );
    let rows = await made();
    assert.ok(rows.length >= 8 && rows.length <= 30, `previews made: ${rows.map((r) => r.i)}`);
    assert.ok(rows.every((r) => r.i < 30), `previews made: ${rows.map((r) => r.i)}`);

    // Scrolled to the end: the last rows get theirs, the first give theirs back.
    await page.evaluate(() => document.documentElement.scrollTo({ top: document.documentElement.scrollHeight, behavior: 'instant' }));
    await waitUntil(page, () =>
      [...document.querySelectorAll('#history-list .history-item')]
        .slice(-3)
        .every((row) => getComputedStyle(row.querySelector('.history-thumb-placeholder')).display === 'none'),
    );
    rows = await made();
    assert.ok(rows.length <= 30 && rows.every((r) => r.i >= 270), `previews made: ${rows.map((r) => r.i)}`);
    // A row far from the view has given back its icons as well, with its placeholder
    // shown again; one in view has its three.
    assert.deepEqual(
      await page.evaluate(() =>
        [':first-child', ':last-child'].map((which) => {
          const row = document.querySelector(`#history-list .history-item${which}`);
          return {
            placeholder: getComputedStyle(row.querySelector('.history-thumb-placeholder')).display,
            icons: [...row.querySelectorAll('svg')].map((svg) => svg.parentElement.className),
          };
        }),
      ),
      [
        { placeholder: 'flex', icons: [] },
        { placeholder: 'none', icons: ['history-thumb-placeholder', 'btn-icon copy-btn', 'btn-icon danger delete-btn'] },
      ],
    );

    // And back at the top, the first rows show theirs again and play under the pointer.
    await page.evaluate(() => document.documentElement.scrollTo({ top: 0, behavior: 'instant' }));
    await waitUntil(page, () => document.querySelector('#history-list .history-item:nth-child(3) video')?.style.opacity === '1');
    assert.ok(await shownIn(0, 2));
    await page.hover('#history-list .history-item:nth-child(3) .history-thumb');
    await waitUntil(page, () => document.querySelector('#history-list .history-item:nth-child(3) video').currentTime > 0.2);

    // Leaving the tab releases every preview.
    await page.click('.tab-btn[data-tab="settings"]');
    await waitUntil(page, () => !document.querySelector('#history-list img, #history-list video'));
  } finally {
    await p.close();
  }
});
