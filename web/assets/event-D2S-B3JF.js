// The page library: the one way a page reaches the native side.
//
// Calls go to the reply-capable script message handler "vantrel" as JSON text
// {"cmd": name, "args": object}; the native side answers with the JSON text of
// the result, or fails with the command's error text. Events come back through
// window.__vantrel__.event(name, payload), run by the native side in every page,
// and channel messages (update download progress) through
// window.__vantrel__.channel(id, message).

const handlers = new Map(); // event name -> Set of handlers
const channels = new Map(); // channel id -> callback
let nextChannel = 1;

function native() {
  const bridge = window.webkit && window.webkit.messageHandlers;
  if (!bridge || !bridge.vantrel) throw new Error('native bridge missing');
  return bridge;
}

function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

// Resolves with the command's JSON answer, rejects with its error text.
export async function invoke(cmd, args = {}) {
  let reply;
  try {
    reply = await native().vantrel.postMessage(JSON.stringify({ cmd, args }));
  } catch (e) {
    throw errorText(e);
  }
  return reply === undefined || reply === null || reply === '' ? null : JSON.parse(reply);
}

// Calls handler({event, payload}) for every emit of the event, from any source.
// Resolves with a function that stops listening.
export async function listen(event, handler) {
  if (!handlers.has(event)) handlers.set(event, new Set());
  handlers.get(event).add(handler);
  return () => handlers.get(event).delete(handler);
}

function deliver(event, payload) {
  for (const handler of [...(handlers.get(event) || [])]) {
    try {
      handler({ event, payload });
    } catch (e) {
      console.error(e);
    }
  }
}

function openChannel(onMessage) {
  const id = nextChannel++;
  channels.set(id, onMessage);
  return { id, close: () => channels.delete(id) };
}

window.__vantrel__ = {
  event: deliver,
  channel(id, message) {
    const callback = channels.get(id);
    if (callback) callback(message);
  },
};

// The native side holds the events sent to a page until the page is ready for
// them: once its scripts, and what they run on DOMContentLoaded, have set up their
// listeners.
function announceReady() {
  const bridge = window.webkit && window.webkit.messageHandlers;
  if (bridge && bridge.vantrel_ready) bridge.vantrel_ready.postMessage('');
}
if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', () => setTimeout(announceReady));
} else {
  setTimeout(announceReady);
}

// Hides the calling window (admitted for the overlay only).
export function hideWindow() {
  return invoke('plugin:window|hide');
}

// Update service. check() resolves with null when the running version is the
// newest, else with {version, currentVersion, date, body} and a
// downloadAndInstall(onEvent) that reports {event: 'Started', data: {contentLength}},
// {event: 'Progress', data: {chunkLength}} and {event: 'Finished'}.
export async function checkForUpdate() {
  const found = await invoke('plugin:updater|check');
  if (!found) return null;
  return {
    ...found,
    async downloadAndInstall(onEvent = () => {}) {
      const channel = openChannel(onEvent);
      try {
        await invoke('plugin:updater|download_and_install', { onEvent: channel.id });
      } finally {
        channel.close();
      }
    },
  };
}

export function relaunch() {
  return invoke('plugin:process|restart');
}

// Window drag regions: an element whose style declares `--app-region: drag`
// (next to -webkit-app-region for engines that know it) moves the window when
// pressed with the primary button; `--app-region: no-drag` opts a child out.
document.addEventListener('mousedown', (e) => {
  if (e.button !== 0 || !(e.target instanceof Element)) return;
  const region = getComputedStyle(e.target).getPropertyValue('--app-region').trim();
  if (region !== 'drag') return;
  const bridge = window.webkit && window.webkit.messageHandlers;
  if (bridge && bridge.vantrel_drag) {
    e.preventDefault();
    bridge.vantrel_drag.postMessage(JSON.stringify({ x: e.screenX, y: e.screenY }));
  }
});
