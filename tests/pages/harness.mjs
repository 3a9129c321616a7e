// Serves web/ on 127.0.0.1 with the content types of the embedded asset table
// and opens the pages in Debian's Chromium with the real page library. The
// native side is a stub of the script message handler that records every call
// and answers from a per-test script.
import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const WEB_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../web');

const CONTENT_TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.png': 'image/png',
};

const BROWSER_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-quic',
  // The browser's own services look up their servers even so: no name is looked
  // up, so that nothing leaves this machine.
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
];

export const FIXED_NOW = Date.UTC(2026, 4, 12, 9, 30, 0); // 12 May 2026, 09:30 UTC

// The program's build fills its settings into the pages (the default of
// VANTREL_DEFAULT_SERVER_URL here); the test server does the same.
export const DEFAULT_SERVER_URL = 'https://morva.app';
const BUILD_SETTINGS = { '@VANTREL_DEFAULT_SERVER_URL@': DEFAULT_SERVER_URL };
const TEXT_FILES = new Set(['.html', '.js', '.css']);

const MEDIA_TYPES = { '.mp4': 'video/mp4', '.gif': 'image/gif', '.png': 'image/png' };

// Files under web/ at their own paths; test media under /media/ from
// `mediaRoot`, with byte ranges so that videos can seek.
function startServer(mediaRoot) {
  const server = http.createServer(async (req, res) => {
    const { pathname } = new URL(req.url, 'http://127.0.0.1');
    const media = mediaRoot && pathname.startsWith('/media/');
    const root = media ? mediaRoot : WEB_ROOT;
    const file = path.join(root, decodeURIComponent(media ? pathname.slice('/media'.length) : pathname));
    const type = (media ? MEDIA_TYPES : CONTENT_TYPES)[path.extname(file)];
    if (!file.startsWith(root + path.sep) || !type) {
      res.writeHead(404).end();
      return;
    }
    let body;
    try {
      body = await fs.readFile(file);
    } catch {
      res.writeHead(404).end();
      return;
    }
    if (!media && TEXT_FILES.has(path.extname(file))) {
      let text = body.toString('utf8');
      for (const [token, value] of Object.entries(BUILD_SETTINGS)) text = text.replaceAll(token, value);
      body = Buffer.from(text, 'utf8');
    }
    const range = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range || '');
    if (range) {
      const start = range[1] === '' ? body.length - Number(range[2]) : Number(range[1]);
      const end = range[1] !== '' && range[2] !== '' ? Math.min(Number(range[2]), body.length - 1) : body.length - 1;
      res.writeHead(206, {
        'Content-Type': type,
        'Content-Range': `bytes ${start}-${end}/${body.length}`,
        'Accept-Ranges': 'bytes',
      });
      res.end(body.subarray(start, end + 1));
      return;
    }
    res.writeHead(200, { 'Content-Type': type, 'Accept-Ranges': 'bytes' }).end(body);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// Runs in the page before any of its scripts. `script` maps a command name to
// a list of outcomes used in turn (the last one repeats): {ok: value},
// {err: text} or {hold: true}, which stays pending until the test calls
// __native.release(cmd, outcome).
function installNative(script) {
  const calls = [];
  const drags = [];
  const texts = [];
  const held = new Map();
  let outcomes = script;

  const settle = (outcome) =>
    'err' in outcome ? Promise.reject(outcome.err) : Promise.resolve(JSON.stringify(outcome.ok ?? null));

  window.__native = {
    calls,
    drags,
    texts,
    setScript(next) {
      outcomes = { ...outcomes, ...next };
    },
    release(cmd, outcome) {
      const waiting = held.get(cmd) || [];
      const resolve = waiting.shift();
      if (resolve) resolve(outcome);
    },
    held(cmd) {
      return (held.get(cmd) || []).length;
    },
  };
  window.webkit = {
    messageHandlers: {
      vantrel: {
        postMessage(text) {
          const { cmd, args } = JSON.parse(text);
          calls.push({ cmd, args });
          const list = outcomes[cmd];
          if (!list) return Promise.reject(`Command ${cmd} not found`);
          const outcome = list.length > 1 ? list.shift() : list[0];
          if (outcome.hold) {
            return new Promise((resolve) => {
              if (!held.has(cmd)) held.set(cmd, []);
              held.get(cmd).push(resolve);
            }).then(settle);
          }
          return settle(outcome);
        },
      },
      vantrel_drag: {
        postMessage(text) {
          drags.push(JSON.parse(text));
        },
      },
    },
  };
  // The overlay's size label is canvas text; record what is written.
  const fillText = CanvasRenderingContext2D.prototype.fillText;
  CanvasRenderingContext2D.prototype.fillText = function (text, ...rest) {
    texts.push(String(text));
    return fillText.call(this, text, ...rest);
  };
}

// One browser and one server per test file; a fresh context per page.
export async function startHarness({ mediaRoot } = {}) {
  const server = await startServer(mediaRoot);
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: BROWSER_ARGS,
  });
  const origin = `http://127.0.0.1:${server.address().port}`;

  async function open(pagePath, options = {}) {
    const {
      script = {},
      viewport = { width: 800, height: 600 },
      dpr = 1,
      time = FIXED_NOW,
      clock = true,
      init,
    } = options;
    const context = await browser.newContext({
      viewport,
      deviceScaleFactor: dpr,
      locale: 'en-US',
      timezoneId: 'UTC',
      permissions: ['clipboard-read', 'clipboard-write'],
    });
    const outside = [];
    // Tests run offline: every request off our origin fails, as it would
    // without a network.
    await context.route(
      (url) => url.origin !== origin,
      (route) => {
        outside.push(route.request().url());
        return route.abort();
      },
    );
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e));
    if (clock) {
      await page.clock.install({ time: time - 1000 });
      await page.clock.pauseAt(time);
    }
    await page.addInitScript(installNative, script);
    if (init) await page.addInitScript(init);
    await page.goto(origin + pagePath);
    return {
      page,
      errors,
      outside,
      calls: () => page.evaluate(() => window.__native.calls),
      commands: async () => (await page.evaluate(() => window.__native.calls)).map((c) => c.cmd),
      event: (name, payload) => page.evaluate(([n, p]) => window.__vantrel__.event(n, p), [name, payload]),
      setScript: (next) => page.evaluate((n) => window.__native.setScript(n), next),
      release: (cmd, outcome) => page.evaluate(([c, o]) => window.__native.release(c, o), [cmd, outcome]),
      close: () => context.close(),
    };
  }

  return {
    origin,
    open,
    async stop() {
      await browser.close();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

// Lets the page's pending promise callbacks run (the stub answers without
// timers, so a few microtask turns finish every chain).
export async function settle(page) {
  await page.evaluate(async () => {
    for (let i = 0; i < 50; i += 1) await null;
  });
}

// Waits until the element's CSS transitions have ended (asking for them starts
// any that a style change is due to start).
export async function transitionsEnded(page, selector) {
  await waitUntil(page, (sel) => document.querySelector(sel).getAnimations().length === 0, selector);
}

// Polls a condition in the page with the test's own timer, unaffected by the
// page's installed clock.
export async function waitUntil(page, fn, arg, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await page.evaluate(fn, arg)) return;
    if (Date.now() > deadline) throw new Error(`condition not met: ${fn}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}
