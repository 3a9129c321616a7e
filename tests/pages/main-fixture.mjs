// What the main page's tests share: a stored settings record, the native
// answers of a signed-in start, and readers of what the page shows.
import { DEFAULT_SERVER_URL, settle } from './harness.mjs';

export const SERVER_URL = DEFAULT_SERVER_URL;

export const SETTINGS = Object.freeze({
  server_url: SERVER_URL,
  api_key: 'key-123',
  audio_device: '',
  fps: 30,
  hotkey: 'Ctrl+Shift+G',
  screenshot_hotkey: 'Ctrl+Shift+S',
  output_format: 'both',
  quality: 50,
  show_cursor: true,
});

export const QUOTA_LIMIT = 200 * 1048576;

export function mainScript(overrides = {}) {
  return {
    load_settings: [{ ok: SETTINGS }],
    list_audio_devices: [{ ok: [] }],
    get_app_version: [{ ok: '0.7.1' }],
    'plugin:updater|check': [{ ok: null }],
    save_settings: [{ ok: null }],
    register_hotkey: [{ ok: null }],
    list_uploads: [{ ok: { uploads: [], used: 0, limit: QUOTA_LIMIT } }],
    check_quota: [{ ok: { used: 0, limit: QUOTA_LIMIT } }],
    ...overrides,
  };
}

export async function openMain(harness, overrides = {}, options = {}) {
  const p = await harness.open('/index.html', { viewport: { width: 480, height: 680 }, script: mainScript(overrides), ...options });
  await settle(p.page);
  return p;
}

export function view(page) {
  return page.evaluate(() => {
    const shown = (id) => getComputedStyle(document.getElementById(id)).display !== 'none';
    if (shown('auth-view') && !shown('app-view')) return 'auth';
    if (!shown('auth-view') && shown('app-view')) {
      const tab = document.querySelector('.tab-btn.active').dataset.tab;
      const content = document.querySelector('.tab-content.active').id;
      return content === `tab-${tab}` ? tab : `${tab}/${content}`;
    }
    return 'both or neither';
  });
}

export function statusLine(page) {
  return page.evaluate(() => {
    const line = document.getElementById('status-message');
    return { text: line.textContent, kind: line.className };
  });
}

export function text(page, id) {
  return page.evaluate((i) => document.getElementById(i).textContent, id);
}
