import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startHarness } from './harness.mjs';

const WEB_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../web');
const LIBRARY = '/assets/event-D2S-B3JF.js';

// Every file under web/ becomes one record of the embedded table, so the
// folder holds exactly its thirteen keys.
const KEYS = [
  '/assets/event-D2S-B3JF.js',
  '/assets/main-BPSspbhb.css',
  '/assets/main-CfZ_tiUL.js',
  '/assets/overlay-DRmvQYAT.js',
  '/assets/progress-D2bISsmA.js',
  '/assets/recording-BdMhoIHa.js',
  '/assets/regionBorder-lDdQ030T.js',
  '/index.html',
  '/logo.png',
  '/src/overlay.html',
  '/src/progress.html',
  '/src/recording.html',
  '/src/region-border.html',
];

const PAGES = [
  ['/index.html', '/assets/main-CfZ_tiUL.js'],
  ['/src/overlay.html', '/assets/overlay-DRmvQYAT.js'],
  ['/src/progress.html', '/assets/progress-D2bISsmA.js'],
  ['/src/recording.html', '/assets/recording-BdMhoIHa.js'],
  ['/src/region-border.html', '/assets/regionBorder-lDdQ030T.js'],
];

let harness;
before(async () => {
  harness = await startHarness();
});
after(() => harness.stop());

test('assets: web/ holds exactly the keys of the embedded table', () => {
  const files = fs
    .readdirSync(WEB_ROOT, { recursive: true })
    .filter((f) => fs.statSync(path.join(WEB_ROOT, f)).isFile())
    .map((f) => `/${f.split(path.sep).join('/')}`)
    .sort();
  assert.deepEqual(files, KEYS);
});

// Shown at 36 x 36 at most: four times that stays sharp at every scale up to 4,
// where a larger picture only costs memory once decoded.
test('assets: the logo is a 144 x 144 RGBA PNG', () => {
  const png = fs.readFileSync(path.join(WEB_ROOT, 'logo.png'));
  assert.equal(png.subarray(1, 4).toString(), 'PNG');
  assert.equal(png.subarray(12, 16).toString(), 'IHDR');
  assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20), png[24], png[25]], [144, 144, 8, 6]);
});

test('assets: each page loads its module and the library from the origin, without errors', async () => {
  for (const [pagePath, script] of PAGES) {
    const p = await harness.open(pagePath, { clock: false });
    try {
      const { page } = p;
      const refs = await page.evaluate(() => ({
        modules: [...document.querySelectorAll('script[type="module"]')].map((s) => s.getAttribute('src')),
        preloads: [...document.querySelectorAll('link[rel="modulepreload"]')].map((l) => l.getAttribute('href')),
        loaded: performance.getEntriesByType('resource').map((r) => new URL(r.name).pathname),
      }));
      assert.deepEqual(refs.modules, [script], pagePath);
      assert.deepEqual(refs.preloads, [LIBRARY], pagePath);
      assert.ok(refs.loaded.includes(script) && refs.loaded.includes(LIBRARY), `${pagePath}: ${refs.loaded}`);
      assert.deepEqual(p.errors, [], pagePath);
      // Nothing off the origin, not even a font.
      assert.deepEqual(p.outside, [], pagePath);
    } finally {
      await p.close();
    }
  }
});
