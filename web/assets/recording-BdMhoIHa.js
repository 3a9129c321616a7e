// The floating recording control: elapsed time and the stop button.
import { invoke, listen } from './event-D2S-B3JF.js';

const timer = document.getElementById('timer');
const stopBtn = document.getElementById('stop-btn');

let startTime = null;

function formatElapsed(t) {
  const hours = Math.floor(t / 3600);
  const minutes = Math.floor((t % 3600) / 60);
  const seconds = String(t % 60).padStart(2, '0');
  if (hours > 0) return `${hours}:${String(minutes).padStart(2, '0')}:${seconds}`;
  return `${minutes}:${seconds}`;
}

// Always recomputed from the clock, so late refreshes never drift.
function renderTimer() {
  const elapsed = startTime === null ? 0 : Math.max(0, Math.floor((Date.now() - startTime) / 1000));
  timer.textContent = formatElapsed(elapsed);
}

function refreshStartTime() {
  invoke('recording_started_at')
    .then((at) => {
      startTime = typeof at === 'number' ? at : null;
    })
    .catch(() => {})
    .finally(renderTimer);
}

setInterval(renderTimer, 250);
refreshStartTime();
document.addEventListener('visibilitychange', () => {
  if (!document.hidden) refreshStartTime();
});
window.addEventListener('focus', refreshStartTime);
listen('recording-timer-reset', ({ payload }) => {
  startTime = typeof payload === 'number' ? payload : Date.now();
  renderTimer();
});
stopBtn.addEventListener('click', () => {
  invoke('stop_capture').catch(() => {});
});
