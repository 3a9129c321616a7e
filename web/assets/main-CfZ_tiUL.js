// The main window: sign-in and registration, settings, the uploads list with
// its storage bar, the update button and account deletion.
//
// Everything that comes from the server is text: it is set with textContent or
// as an attribute, and only http(s) addresses are ever loaded.
import { invoke, listen, checkForUpdate as checkUpdater, relaunch } from './event-D2S-B3JF.js';

// The upload server that sign-in and registration talk to; the same value as
// the program's default server_url.
const SERVER_URL = '@VANTREL_DEFAULT_SERVER_URL@';
const UPDATE_CHECK_INTERVAL_MS = 21600000;
const STATUS_VISIBLE_MS = 3000;
const STATUS_MS_PER_CHARACTER = 60;
const DEFAULT_HOTKEY = 'Ctrl+Shift+G';
const DEFAULT_SCREENSHOT_HOTKEY = 'Ctrl+Shift+S';
const DEFAULT_QUALITY = 50;
const LISTEN_TIMEOUT_MS = 10000;
const COPIED_MS = 1500;

const $ = (id) => document.getElementById(id);

let currentView = 'auth';
let pendingUpdate = null;
let installingUpdate = false;
let statusTimer = null;
let authLineTimer = null;

function errorText(e) {
  return typeof e === 'string' ? e : e && typeof e.message === 'string' ? e.message : String(e);
}

function isHttpUrl(text) {
  if (typeof text !== 'string' || text === '') return false;
  try {
    const { protocol } = new URL(text);
    return protocol === 'http:' || protocol === 'https:';
  } catch {
    return false;
  }
}

// ---------------------------------------------------------------------------
// Icons: our own constant markup, never server data.

const ICONS = {
  video:
    '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"><polygon points="23 7 16 12 23 17 23 7"/><rect x="1" y="5" width="15" height="14" rx="2" ry="2"/></svg>',
  picture:
    '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"><rect x="3" y="3" width="18" height="18" rx="2" ry="2"/><circle cx="8.5" cy="8.5" r="1.5"/><polyline points="21 15 16 10 5 21"/></svg>',
  copy:
    '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><rect x="9" y="9" width="13" height="13" rx="2" ry="2"/><path d="M5 15H4a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2h9a2 2 0 0 1 2 2v1"/></svg>',
  check:
    '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2.5" stroke-linecap="round" stroke-linejoin="round"><polyline points="20 6 9 17 4 12"/></svg>',
  bin:
    '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><polyline points="3 6 5 6 21 6"/><path d="M19 6l-1 14a2 2 0 0 1-2 2H8a2 2 0 0 1-2-2L5 6"/><path d="M10 11v6"/><path d="M14 11v6"/><path d="M9 6V4a1 1 0 0 1 1-1h4a1 1 0 0 1 1 1v2"/></svg>',
};

function icon(name) {
  const template = document.createElement('template');
  template.innerHTML = ICONS[name];
  return template.content.firstElementChild;
}

function element(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

// ---------------------------------------------------------------------------
// Views, tabs and the status line.

// The update button goes with the view that is shown, so that an update found
// while signed out can be installed from the sign-in view too.
function putUpdateButtonOnSignIn() {
  document.querySelector('#auth-view .brand').append($('btn-update'));
}

function showAuthView() {
  currentView = 'auth';
  putUpdateButtonOnSignIn();
  $('auth-view').style.display = '';
  $('app-view').style.display = 'none';
  clearAuthError();
}

function showAppView() {
  $('header-actions').prepend($('btn-update'));
  $('auth-view').style.display = 'none';
  $('app-view').style.display = '';
  switchTab('settings');
}

function switchTab(name) {
  currentView = name;
  for (const btn of document.querySelectorAll('.tab-btn')) {
    btn.classList.toggle('active', btn.dataset.tab === name);
  }
  for (const content of document.querySelectorAll('.tab-content')) {
    content.classList.toggle('active', content.id === `tab-${name}`);
  }
  if (name === 'history') loadUploads();
}

function showVersion() {
  invoke('get_app_version').then(
    (version) => {
      $('app-version').textContent = `v${version}`;
    },
    (e) => console.error('Failed to load app version:', e),
  );
}

// A message stays long enough to read it whole: a long error reads at about 17
// characters a second.
function readingTime(text) {
  return Math.max(STATUS_VISIBLE_MS, text.length * STATUS_MS_PER_CHARACTER);
}

// Every message answers something the user did, also from the tray while another
// tab or the sign-in view is shown. Signed out, it shows in the sign-in view's own
// line; else the status line is brought into view. An earlier message's timer never
// cuts a later one short.
function showStatus(text, kind) {
  if (currentView === 'auth') {
    setAuthLine(text, kind);
    authLineTimer = setTimeout(clearAuthError, readingTime(text));
    return;
  }
  const line = $('status-message');
  line.textContent = text;
  line.className = kind;
  if (currentView === 'history') switchTab('settings');
  line.scrollIntoView({ block: 'nearest' });
  clearTimeout(statusTimer);
  statusTimer = setTimeout(() => {
    line.textContent = '';
    line.className = '';
  }, readingTime(text));
}

async function signOut() {
  try {
    const settings = await invoke('load_settings');
    settings.api_key = '';
    await invoke('save_settings', { settings });
  } catch {
    return;
  }
  showAuthView();
}

// ---------------------------------------------------------------------------
// Sign-in and registration.

// Whatever the line shows next replaces a status message there, timer and all.
function setAuthLine(text, kind) {
  clearTimeout(authLineTimer);
  const line = $('auth-error');
  line.textContent = text;
  line.className = kind;
}

function showAuthError(text) {
  setAuthLine(text, 'error');
}

function clearAuthError() {
  setAuthLine('', '');
}

async function authenticate(command) {
  clearAuthError();
  const email = $('auth-email').value.trim();
  const password = $('auth-password').value;
  if (!email || !password) {
    showAuthError('All fields are required');
    return;
  }
  try {
    const account = await invoke(command, { serverUrl: SERVER_URL, email, password });
    const settings = await invoke('load_settings');
    settings.server_url = SERVER_URL;
    settings.api_key = account.api_key;
    await invoke('save_settings', { settings });
  } catch (e) {
    showAuthError(errorText(e));
    return;
  }
  showAppView();
  invoke('check_quota').then(
    (quota) => showQuota(quota.used, quota.limit),
    () => {},
  );
}

const signIn = () => authenticate('login_account');
const createAccount = () => authenticate('register_account');

// ---------------------------------------------------------------------------
// Uploads tab.

function formatSize(n) {
  if (n < 1024) return `${n} B`;
  if (n < 1048576) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1048576).toFixed(1)} MB`;
}

// The formatters of toLocaleDateString() and of toLocaleTimeString() with these
// options, made once: the engine makes a new one at every such call, and a list of
// thousands of rows held hundreds of megabytes of them.
const DATE_FORMAT = new Intl.DateTimeFormat(undefined, { year: 'numeric', month: 'numeric', day: 'numeric' });
const TIME_FORMAT = new Intl.DateTimeFormat([], { hour: '2-digit', minute: '2-digit' });

function formatDateTime(ms) {
  const at = new Date(ms);
  // The formatters throw where those calls read "Invalid Date".
  if (Number.isNaN(at.getTime())) return `${at} ${at}`;
  return `${DATE_FORMAT.format(at)} ${TIME_FORMAT.format(at)}`;
}

function showQuota(used, limit) {
  const percent = limit > 0 ? (used / limit) * 100 : 0;
  const fill = $('quota-fill');
  fill.style.width = `${percent}%`;
  if (percent > 90) fill.style.background = 'linear-gradient(90deg, #e5484d, #ff6b6b)';
  else if (percent > 70) fill.style.background = 'linear-gradient(90deg, #f59e0b, #fbbf24)';
  else fill.style.background = '#4f8cff';
  $('quota-text').textContent = `${formatSize(used)} / ${formatSize(limit)}`;
}

function showEmptyNotice(text) {
  const notice = $('history-empty');
  notice.textContent = text;
  notice.style.display = '';
}

async function loadUploads() {
  emptyHistoryList();
  let answer;
  try {
    answer = await invoke('list_uploads');
  } catch (e) {
    emptyHistoryList();
    showEmptyNotice(`Failed to load uploads: ${errorText(e)}`);
    return;
  }
  // Loads overlap (tab, Refresh, upload-complete): the last answer wins whole.
  emptyHistoryList();
  showQuota(answer.used, answer.limit);
  if (!answer.uploads || answer.uploads.length === 0) {
    showEmptyNotice('No uploads yet');
    return;
  }
  $('history-empty').style.display = 'none';
  appendRows(answer.uploads);
}

// The engine takes about 0.2 ms to lay out a row: the first rows go in at once, and
// the rest a frame at a time, so that a list of thousands shows its first rows as
// soon as a short one does. Emptying the list ends the appending.
const FIRST_ROWS = 40;
const ROWS_PER_FRAME = 150;
let listGeneration = 0;
let rowsToCome = 0;

function appendRows(entries) {
  const generation = listGeneration;
  const list = $('history-list');
  let next = 0;
  const append = (count) => {
    if (generation !== listGeneration) return;
    const end = Math.min(entries.length, next + count);
    for (; next < end; next++) list.append(historyItem(entries[next]));
    rowsToCome = entries.length - next;
    if (rowsToCome > 0) requestAnimationFrame(() => append(ROWS_PER_FRAME));
  };
  append(FIRST_ROWS);
}

// What a row shows beyond its texts (its icons and its preview) is made when the row
// comes within a window's height of the view and released once it is further away:
// a list of thousands of uploads would otherwise hold a picture or a video decoder
// for every one of them, and the icons' drawings were most of what a row holds.
// Rows in a hidden tab are out of view, so leaving the tab releases them all.
const ROW_MARGIN = '100% 0px';

// The rows of the list, each with the function that makes what it shows near the
// view and, while that is made, the one that releases it.
const nearRows = new Map();
const rowObserver = new IntersectionObserver(
  (changes) => {
    for (const change of changes) {
      const row = nearRows.get(change.target);
      if (!row) continue;
      if (change.isIntersecting && !row.release) row.release = row.make();
      else if (!change.isIntersecting) releaseRow(row);
    }
  },
  { rootMargin: ROW_MARGIN },
);

function watchRow(element, make) {
  nearRows.set(element, { make, release: null });
  rowObserver.observe(element);
}

function releaseRow(row) {
  row.release?.();
  row.release = null;
}

function forgetRow(element) {
  const row = nearRows.get(element);
  if (!row) return;
  releaseRow(row);
  nearRows.delete(element);
  rowObserver.unobserve(element);
}

function emptyHistoryList() {
  listGeneration++;
  rowsToCome = 0;
  for (const element of nearRows.keys()) forgetRow(element);
  $('history-list').replaceChildren();
}

// Takes a preview's picture or video out of its box and lets the engine free what it
// decoded: a video keeps its decoder until it has no source and is loaded again.
function dropMedia(media) {
  const video = media instanceof HTMLVideoElement;
  if (video) media.pause();
  media.removeAttribute('src');
  if (video) media.load();
  media.remove();
}

function coverImage() {
  const img = document.createElement('img');
  img.alt = '';
  return img;
}

function previewVideo(url) {
  const video = document.createElement('video');
  video.muted = true;
  video.playsInline = true;
  video.loop = true;
  video.src = url;
  return video;
}

// Rewinds to the start and plays, for as long as the pointer stays on the row. The
// rewind is done before the play: one that lands as the engine's player starts can
// leave it paused for good, waiting to refill a buffer that is already full. On a
// busy machine the refill can still come as it starts, so a play that has not moved
// on after 2 s is paused, rewound and played again.
function playFromStart(video, stillHovered) {
  const play = () => {
    if (!stillHovered()) return;
    video.play().catch(() => {});
    setTimeout(() => {
      if (stillHovered() && !video.paused && video.currentTime < 0.05) {
        video.pause();
        playFromStart(video, stillHovered);
      }
    }, 2000);
  };
  if (video.currentTime === 0 && !video.seeking) {
    play();
    return;
  }
  video.addEventListener('seeked', play, { once: true });
  video.currentTime = 0;
}

// Each of the two makes the preview and gives the function that releases it again,
// which puts the placeholder back.
function attachPosterThumbnail(box, placeholder, thumbUrl, url, isPicture) {
  const listening = new AbortController();
  const { signal } = listening;
  const img = coverImage();
  let video = null;
  let hover = null;
  const release = () => {
    listening.abort();
    hover = null;
    dropMedia(img);
    if (video) dropMedia(video);
    placeholder.style.display = '';
  };
  img.addEventListener(
    'load',
    () => {
      if (!img.isConnected) box.prepend(img);
      placeholder.style.display = 'none';
    },
    { signal },
  );
  img.src = thumbUrl;
  if (!isHttpUrl(url)) return release;

  if (isPicture) {
    box.addEventListener(
      'mouseenter',
      () => {
        img.src = url;
      },
      { signal },
    );
    box.addEventListener(
      'mouseleave',
      () => {
        img.src = thumbUrl;
      },
      { signal },
    );
    return release;
  }
  box.addEventListener(
    'mouseenter',
    () => {
      const current = (hover = {});
      if (!video) {
        video = previewVideo(url);
        video.addEventListener('playing', () => {
          video.style.opacity = '1';
        });
        // After a rewind the engine can go on reporting a video that plays as waiting
        // for data: a time that moves on shows it as well.
        video.addEventListener('timeupdate', () => {
          if (!video.paused && video.currentTime > 0) video.style.opacity = '1';
        });
        box.append(video);
      }
      playFromStart(video, () => hover === current);
    },
    { signal },
  );
  box.addEventListener(
    'mouseleave',
    () => {
      hover = null;
      if (!video) return;
      video.pause();
      video.style.opacity = '0';
    },
    { signal },
  );
  return release;
}

function attachFileThumbnail(box, placeholder, url, isPicture) {
  if (!isHttpUrl(url)) return () => {};
  const listening = new AbortController();
  const { signal } = listening;
  let media;
  let hover = null;
  const release = () => {
    listening.abort();
    hover = null;
    dropMedia(media);
    placeholder.style.display = '';
  };
  if (isPicture) {
    media = coverImage();
    media.addEventListener(
      'load',
      () => {
        box.append(media);
        placeholder.style.display = 'none';
      },
      { signal },
    );
    media.src = url;
    return release;
  }
  const video = (media = previewVideo(url));
  video.preload = 'metadata';
  let stillAt = 0;
  let stillShown = false;
  video.addEventListener(
    'loadedmetadata',
    () => {
      stillAt = Math.min(0.15, video.duration * 0.05);
      video.currentTime = stillAt;
    },
    { signal },
  );
  video.addEventListener(
    'seeked',
    () => {
      placeholder.style.display = 'none';
      video.style.opacity = '1';
      stillShown = true;
    },
    { once: true, signal },
  );
  box.append(video);
  box.addEventListener(
    'mouseenter',
    () => {
      const current = (hover = {});
      if (stillShown) playFromStart(video, () => hover === current);
    },
    { signal },
  );
  box.addEventListener(
    'mouseleave',
    () => {
      hover = null;
      if (!stillShown) return;
      video.pause();
      video.currentTime = stillAt;
    },
    { signal },
  );
  return release;
}

function copyLink(button, link) {
  try {
    navigator.clipboard.writeText(link).catch(() => {});
  } catch {
    // No clipboard access: the check mark shows all the same.
  }
  button.replaceChildren(icon('check'));
  button.style.color = 'var(--success)';
  button.style.borderColor = 'rgba(48,164,108,0.3)';
  button.style.background = 'var(--success-muted)';
  setTimeout(() => {
    button.replaceChildren(icon('copy'));
    button.style.color = '';
    button.style.borderColor = '';
    button.style.background = '';
  }, COPIED_MS);
}

async function deleteUpload(row, id) {
  if (!window.confirm('Delete this file permanently?')) return;
  let answer;
  try {
    answer = await invoke('delete_upload', { fileId: id });
  } catch (e) {
    window.alert(`Delete failed: ${errorText(e)}`);
    return;
  }
  forgetRow(row);
  row.remove();
  if (answer !== null) showQuota(answer.used, answer.limit);
  if (!$('history-list').querySelector('.history-item') && rowsToCome === 0) showEmptyNotice('No uploads yet');
}

// Still pictures that a server may list; screenshots are stored as "png".
const IMAGE_TYPES = new Set(['png', 'jpg', 'jpeg', 'webp']);

// How a row shows its upload: the label, the class suffix of its thumbnail and
// badge, and whether it is previewed as a picture or as a video.
function uploadKind(fileType) {
  if (fileType === 'gif') return { label: 'GIF', style: 'gif', picture: true };
  if (IMAGE_TYPES.has(fileType)) return { label: fileType.toUpperCase(), style: 'image', picture: true };
  return { label: 'MP4', style: 'mp4', picture: false };
}

function historyItem(entry) {
  const kind = uploadKind(entry.file_type);
  const row = element('div', 'history-item');

  const box = element('div', `history-thumb thumb-${kind.style}`);
  const placeholder = element('div', 'history-thumb-placeholder');
  placeholder.append(element('span', 'thumb-type-label', kind.label));
  box.append(placeholder);

  const info = element('div', 'history-info');
  const typeRow = element('div', 'history-type-row');
  typeRow.append(element('span', `history-type type-${kind.style}`, kind.label));
  info.append(
    typeRow,
    element('div', 'history-url', entry.page_url),
    element('div', 'history-meta', `${formatSize(entry.size)} · ${formatDateTime(entry.created_at)}`),
  );

  const actions = element('div', 'history-actions');
  const copyBtn = element('button', 'btn-icon copy-btn');
  copyBtn.type = 'button';
  copyBtn.title = 'Copy link';
  copyBtn.addEventListener('click', () => copyLink(copyBtn, entry.page_url));
  const deleteBtn = element('button', 'btn-icon danger delete-btn');
  deleteBtn.type = 'button';
  deleteBtn.title = 'Delete';
  deleteBtn.addEventListener('click', () => deleteUpload(row, entry.id));
  actions.append(copyBtn, deleteBtn);

  watchRow(row, () => {
    const typeIcon = icon(kind.picture ? 'picture' : 'video');
    placeholder.prepend(typeIcon);
    // A copy's check mark, or the icon it brought back, stays.
    if (!copyBtn.firstChild) copyBtn.append(icon('copy'));
    deleteBtn.append(icon('bin'));
    const releasePreview = isHttpUrl(entry.thumb_url)
      ? attachPosterThumbnail(box, placeholder, entry.thumb_url, entry.url, kind.picture)
      : attachFileThumbnail(box, placeholder, entry.url, kind.picture);
    return () => {
      releasePreview();
      typeIcon.remove();
      copyBtn.replaceChildren();
      deleteBtn.replaceChildren();
    };
  });

  row.append(box, info, actions);
  return row;
}

// ---------------------------------------------------------------------------
// Settings tab.

function formatRadios() {
  return [...document.querySelectorAll('input[name="output_format"]')];
}

// Refresh comes back on "No audio"; at start-up the list keeps the choice that the
// select holds when the listing answers, which may be seconds later.
async function loadAudioDevices(keepChoice = false) {
  let names;
  try {
    names = await invoke('list_audio_devices');
  } catch {
    return;
  }
  const select = $('audio-device');
  const device = keepChoice ? select.value : '';
  select.replaceChildren(new Option('No audio', ''), ...names.map((name) => new Option(name, name)));
  // A device that is no longer listed leaves no selection, which reads as "".
  if (device) select.value = device;
}

// The page opens on the sign-in view, which stays when the settings cannot be
// read or hold no key. The audio devices come from FFmpeg asking the sound server,
// which can take seconds: the view does not wait for them, and neither a sign-in
// nor a message nor a choice made meanwhile is undone when they come.
async function fillSettingsForm() {
  let settings;
  try {
    settings = await invoke('load_settings');
  } catch {
    return;
  }
  $('hotkey').value = settings.hotkey || DEFAULT_HOTKEY;
  $('screenshot-hotkey').value = settings.screenshot_hotkey || DEFAULT_SCREENSHOT_HOTKEY;
  const format = settings.output_format || 'both';
  const radio = formatRadios().find((r) => r.value === format);
  if (radio) radio.checked = true;
  $('fps').value = String(settings.fps);
  const quality = settings.quality ?? DEFAULT_QUALITY;
  $('quality').value = String(quality);
  $('quality-value').textContent = String(quality);
  $('show-cursor').checked = settings.show_cursor !== false;
  // Until the list comes, the saved device stands in it, so that a save keeps it.
  if (settings.audio_device) {
    $('audio-device').append(new Option(settings.audio_device, settings.audio_device));
    $('audio-device').value = settings.audio_device;
  }
  if (settings.api_key && settings.server_url) showAppView();
  loadAudioDevices(true);
}

// The key's physical code, so a shortcut does not depend on the layout.
const MODIFIER_CODES = new Set([
  'ControlLeft',
  'ControlRight',
  'AltLeft',
  'AltRight',
  'ShiftLeft',
  'ShiftRight',
  'MetaLeft',
  'MetaRight',
]);

function shortcutFromKey(e) {
  if (MODIFIER_CODES.has(e.code)) return null;
  const parts = [];
  if (e.ctrlKey) parts.push('Ctrl');
  if (e.altKey) parts.push('Alt');
  if (e.shiftKey) parts.push('Shift');
  if (e.metaKey) parts.push('Super');
  parts.push(e.code.replace(/^Key/, '').replace(/^Digit/, ''));
  return parts.join('+');
}

function bindShortcutRecorder(button, field, indicator) {
  let onKey = null;
  let timer = null;

  const stop = () => {
    button.textContent = 'Record';
    indicator.classList.add('hidden');
    document.removeEventListener('keydown', onKey, true);
    clearTimeout(timer);
    onKey = null;
    timer = null;
  };

  button.addEventListener('click', () => {
    if (onKey) {
      stop();
      return;
    }
    button.textContent = 'Listening...';
    indicator.classList.remove('hidden');
    onKey = (e) => {
      e.preventDefault();
      e.stopPropagation();
      if (e.key === 'Escape' && !e.ctrlKey && !e.altKey && !e.shiftKey && !e.metaKey) {
        stop();
        return;
      }
      const text = shortcutFromKey(e);
      if (!text) return;
      stop();
      invoke('validate_hotkey', { hotkey: text }).then(
        (normalised) => {
          field.value = normalised;
        },
        (err) => showStatus(errorText(err), 'error'),
      );
    };
    document.addEventListener('keydown', onKey, true);
    timer = setTimeout(stop, LISTEN_TIMEOUT_MS);
  });
}

async function saveSettingsForm() {
  const hotkey = $('hotkey').value || DEFAULT_HOTKEY;
  const screenshotHotkey = $('screenshot-hotkey').value || DEFAULT_SCREENSHOT_HOTKEY;
  try {
    const stored = await invoke('load_settings');
    const checked = formatRadios().find((r) => r.checked);
    const settings = {
      server_url: stored.server_url,
      api_key: stored.api_key,
      audio_device: $('audio-device').value,
      fps: parseInt($('fps').value, 10),
      hotkey,
      screenshot_hotkey: screenshotHotkey,
      output_format: checked ? checked.value : 'both',
      quality: parseInt($('quality').value, 10) || DEFAULT_QUALITY,
      show_cursor: $('show-cursor').checked,
    };
    await invoke('register_hotkey', { hotkey: settings.hotkey, screenshotHotkey: settings.screenshot_hotkey });
    await invoke('save_settings', { settings });
    showStatus('Settings saved!', 'success');
  } catch (e) {
    showStatus(`Failed to save: ${errorText(e)}`, 'error');
  }
}

// ---------------------------------------------------------------------------
// Updates.

async function checkForUpdate(announce) {
  if (installingUpdate) return;
  try {
    const update = await checkUpdater();
    if (update) {
      pendingUpdate = update;
      $('btn-update').classList.remove('hidden');
      if (announce) showStatus(`Version ${update.version} is available`, 'success');
    } else if (announce) {
      showStatus("You're on the latest version", 'success');
    }
  } catch (e) {
    console.error('Update check failed:', e);
    if (announce) showStatus(`Couldn't check for updates: ${errorText(e)}`, 'error');
  }
}

async function installUpdate() {
  if (!pendingUpdate) return;
  const button = $('btn-update');
  const label = $('update-btn-label');
  const track = $('update-progress-track');
  const fill = $('update-progress-fill');
  installingUpdate = true;
  button.disabled = true;
  label.textContent = 'Downloading…';
  track.classList.remove('hidden');

  let received = 0;
  let total = 0;
  try {
    await pendingUpdate.downloadAndInstall((progress) => {
      const data = progress.data || {};
      if (progress.event === 'Started') {
        total = data.contentLength || 0;
      } else if (progress.event === 'Progress') {
        received += data.chunkLength;
        if (total > 0) fill.style.width = `${Math.min(100, (received / total) * 100)}%`;
      } else if (progress.event === 'Finished') {
        fill.style.width = '100%';
        label.textContent = 'Restarting…';
      }
    });
    await relaunch();
  } catch (e) {
    console.error('Update install failed:', e);
    installingUpdate = false;
    label.textContent = 'Update failed';
    showStatus(`Update failed: ${errorText(e)}`, 'error');
    setTimeout(() => {
      button.disabled = false;
      label.textContent = 'Update available';
      track.classList.add('hidden');
      fill.style.width = '0%';
    }, STATUS_VISIBLE_MS);
  }
}

// ---------------------------------------------------------------------------
// Danger zone.

function resetDeleteConfirm() {
  $('delete-account-confirm').classList.add('hidden');
  $('btn-delete-account').classList.remove('hidden');
  $('delete-password').value = '';
  $('delete-account-error').textContent = '';
  const confirmBtn = $('btn-delete-confirm');
  confirmBtn.disabled = false;
  confirmBtn.textContent = 'Permanently delete';
}

async function deleteAccount() {
  const confirmBtn = $('btn-delete-confirm');
  const errorLine = $('delete-account-error');
  const password = $('delete-password').value;
  if (!password) {
    errorLine.textContent = 'Enter your password to confirm.';
    return;
  }
  errorLine.textContent = '';
  confirmBtn.disabled = true;
  confirmBtn.textContent = 'Deleting...';
  try {
    await invoke('delete_account', { password });
  } catch (e) {
    errorLine.textContent = errorText(e);
    confirmBtn.disabled = false;
    confirmBtn.textContent = 'Permanently delete';
    return;
  }
  resetDeleteConfirm();
  showAuthView();
}

function wireDangerZone() {
  $('btn-delete-account').addEventListener('click', () => {
    $('btn-delete-account').classList.add('hidden');
    const block = $('delete-account-confirm');
    block.classList.remove('hidden');
    // The block opens at the foot of the tab, below the fold: the field alone in
    // view would leave its buttons out of sight. At once rather than smoothly: the
    // engine drops a smooth scroll asked for while it still scrolls the button
    // that was just tabbed to into view.
    $('delete-password').focus({ preventScroll: true });
    block.scrollIntoView({ block: 'nearest', behavior: 'instant' });
  });
  $('btn-delete-cancel').addEventListener('click', resetDeleteConfirm);
  $('btn-delete-confirm').addEventListener('click', deleteAccount);
  $('delete-password').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') $('btn-delete-confirm').click();
  });
}

// ---------------------------------------------------------------------------
// Start-up.

function start() {
  // The page opens on the sign-in view.
  putUpdateButtonOnSignIn();
  fillSettingsForm();
  showVersion();
  checkForUpdate(false);
  setInterval(() => checkForUpdate(false), UPDATE_CHECK_INTERVAL_MS);
  listen('check-for-updates', () => checkForUpdate(true));

  $('btn-update').addEventListener('click', installUpdate);
  $('save-settings').addEventListener('click', saveSettingsForm);
  $('refresh-devices').addEventListener('click', () => loadAudioDevices());
  $('quality').addEventListener('input', () => {
    $('quality-value').textContent = $('quality').value;
  });
  bindShortcutRecorder($('record-hotkey'), $('hotkey'), $('hotkey-listening'));
  bindShortcutRecorder($('record-screenshot-hotkey'), $('screenshot-hotkey'), $('screenshot-hotkey-listening'));
  $('refresh-history').addEventListener('click', loadUploads);
  $('btn-login').addEventListener('click', signIn);
  $('btn-register').addEventListener('click', createAccount);
  $('btn-logout').addEventListener('click', signOut);
  wireDangerZone();
  for (const btn of document.querySelectorAll('.tab-btn')) {
    btn.addEventListener('click', () => switchTab(btn.dataset.tab));
  }

  listen('upload-complete', () => {
    if (currentView === 'history') loadUploads();
  });
}

document.addEventListener('DOMContentLoaded', start);
