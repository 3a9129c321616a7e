// Proves the page bridge from inside a page: every answer the page gets goes
// back to the test through the "report" command. The page is served under the
// main page's content security policy, which it checks as well.
import { invoke, listen } from '/assets/event-D2S-B3JF.js';

const caught = async (promise) => {
  try {
    return { resolved: await promise };
  } catch (e) {
    return { rejected: e };
  }
};

// Events sent while the page was still loading, in the order they arrived.
const early = [];
listen('early', ({ payload }) => early.push(payload));

const { window: label, server } = await invoke('hello');
await listen('ping', ({ event, payload }) => invoke('report', { what: 'event', event, payload }));
const echo = await invoke('echo', { value: [1, 'two', { three: 3 }, null] });
const close = await caught(invoke('plugin:window|close'));
const hide = await caught(invoke('plugin:window|hide'));
const unknown = await caught(invoke('no_such_command'));
const failing = await caught(invoke('failing'));
// Pages stay on our origin: neither a navigation elsewhere nor a new window happens.
let opened = null;
if (label === 'progress') {
  opened = window.open('https://example.com/');
  location.assign('https://example.com/elsewhere');
  await new Promise((resolve) => setTimeout(resolve, 500));
}

// What an injected script would try: send data to a server. It never gets there.
const fetched = await fetch(`${server}/csp-fetch?from=${label}`).then(
  (answer) => `answered ${answer.status}`,
  (error) => `refused: ${error.name}`,
);
// Pictures from http servers still load, as the uploads' previews need.
const picture = await new Promise((resolve) => {
  const image = new Image();
  image.onload = () => resolve('loaded');
  image.onerror = () => resolve('failed');
  image.src = `${server}/csp-image?from=${label}`;
});
// So do videos; only the request is of interest here.
const video = document.createElement('video');
video.preload = 'auto';
video.src = `${server}/csp-video?from=${label}`;
document.body.append(video);
const csp = { fetched, picture, inlineScriptRan: window.inlineScriptRan === true };

await invoke('report', { what: 'ready', label, early, echo, close, hide, unknown, failing, opened, href: location.href, csp });
