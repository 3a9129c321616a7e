// The upload progress window: step text, bar and percentage.
import { listen } from './event-D2S-B3JF.js';

const status = document.getElementById('status');
const bar = document.getElementById('bar');
const percent = document.getElementById('percent');

function showProgress({ payload }) {
  status.textContent = payload.phase;
  bar.style.width = `${payload.percent}%`;
  percent.textContent = `${Math.round(payload.percent)}%`;
}

listen('upload-progress', showProgress);
