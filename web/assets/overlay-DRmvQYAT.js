// The capture overlay: dims the screen, lets the user drag a rectangle and
// hands it, in page pixels with the device pixel ratio, to the native side.
import { invoke, listen, hideWindow } from './event-D2S-B3JF.js';

const canvas = document.getElementById('canvas');
const ctx = canvas.getContext('2d');
const modeBar = document.getElementById('mode-bar');
const btnRecord = document.getElementById('btn-record');
const btnScreenshot = document.getElementById('btn-screenshot');
const errorMsg = document.getElementById('error-msg');

const MIN_DEVICE_PIXELS = 10;
const ERROR_VISIBLE_MS = 3000;

let mode = 'record';
let dragging = false;
let startX = 0;
let startY = 0;
let endX = 0;
let endY = 0;
let viewWidth = 0;
let viewHeight = 0;
let dpr = 1;

function selection() {
  return {
    left: Math.min(startX, endX),
    top: Math.min(startY, endY),
    width: Math.abs(endX - startX),
    height: Math.abs(endY - startY),
  };
}

function layout() {
  dpr = window.devicePixelRatio || 1;
  viewWidth = window.innerWidth;
  viewHeight = window.innerHeight;
  canvas.width = Math.round(viewWidth * dpr);
  canvas.height = Math.round(viewHeight * dpr);
  canvas.style.width = `${viewWidth}px`;
  canvas.style.height = `${viewHeight}px`;
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  redraw();
}

// The ratio changes without a resize when the window moves to a monitor of
// another scale; a resolution query fires exactly then, once per ratio.
function watchPixelRatio() {
  const query = window.matchMedia(`(resolution: ${window.devicePixelRatio || 1}dppx)`);
  query.addEventListener(
    'change',
    () => {
      layout();
      watchPixelRatio();
    },
    { once: true },
  );
}

function colours() {
  return mode === 'screenshot'
    ? { line: '#4f8cff', glow: 'rgba(79,140,255,0.35)' }
    : { line: '#ff4d4d', glow: 'rgba(255,77,77,0.35)' };
}

function drawCentreCross() {
  const cx = viewWidth / 2;
  const cy = viewHeight / 2;
  ctx.save();
  ctx.strokeStyle = 'rgba(255,255,255,0.4)';
  ctx.lineWidth = 1.5;
  ctx.beginPath();
  ctx.moveTo(cx - 20, cy);
  ctx.lineTo(cx - 5, cy);
  ctx.moveTo(cx + 20, cy);
  ctx.lineTo(cx + 5, cy);
  ctx.moveTo(cx, cy - 20);
  ctx.lineTo(cx, cy - 5);
  ctx.moveTo(cx, cy + 20);
  ctx.lineTo(cx, cy + 5);
  ctx.stroke();
  ctx.fillStyle = 'rgba(255,255,255,0.6)';
  ctx.beginPath();
  ctx.arc(cx, cy, 2, 0, Math.PI * 2);
  ctx.fill();
  ctx.restore();
}

function roundedBox(x, y, w, h, r) {
  ctx.beginPath();
  ctx.moveTo(x + r, y);
  ctx.lineTo(x + w - r, y);
  ctx.quadraticCurveTo(x + w, y, x + w, y + r);
  ctx.lineTo(x + w, y + h - r);
  ctx.quadraticCurveTo(x + w, y + h, x + w - r, y + h);
  ctx.lineTo(x + r, y + h);
  ctx.quadraticCurveTo(x, y + h, x, y + h - r);
  ctx.lineTo(x, y + r);
  ctx.quadraticCurveTo(x, y, x + r, y);
  ctx.closePath();
}

function drawSizeLabel({ left, top, width, height }, line) {
  const text = `${Math.round(width * dpr)} × ${Math.round(height * dpr)}`;
  ctx.save();
  ctx.font = '600 12px Inter, -apple-system, sans-serif';
  const boxWidth = ctx.measureText(text).width + 20;
  const boxHeight = 22;
  const boxLeft = left + width / 2 - boxWidth / 2;
  const boxTop = height > 60 ? top + height / 2 - 11 : top - 28;
  roundedBox(boxLeft, boxTop, boxWidth, boxHeight, 5);
  ctx.fillStyle = 'rgba(10, 10, 13, 0.82)';
  ctx.fill();
  ctx.strokeStyle = line;
  ctx.lineWidth = 1;
  ctx.stroke();
  ctx.fillStyle = '#fff';
  ctx.textAlign = 'left';
  ctx.textBaseline = 'middle';
  ctx.fillText(text, boxLeft + 10, boxTop + 11);
  ctx.restore();
}

function redraw() {
  ctx.clearRect(0, 0, viewWidth, viewHeight);
  ctx.fillStyle = 'rgba(0, 0, 0, 0.55)';
  ctx.fillRect(0, 0, viewWidth, viewHeight);

  const sel = selection();
  if (!dragging || sel.width < 2 || sel.height < 2) {
    drawCentreCross();
    return;
  }
  const { left, top, width, height } = sel;
  ctx.clearRect(left, top, width, height);
  const { line, glow } = colours();

  ctx.save();
  ctx.strokeStyle = glow;
  ctx.lineWidth = 6;
  ctx.strokeRect(left - 1, top - 1, width + 2, height + 2);
  ctx.restore();

  ctx.save();
  ctx.strokeStyle = line;
  ctx.lineWidth = 1.5;
  ctx.strokeRect(left, top, width, height);
  ctx.restore();

  ctx.save();
  ctx.fillStyle = line;
  ctx.fillRect(left, top, 8, 8);
  ctx.fillRect(left + width - 8, top, 8, 8);
  ctx.fillRect(left, top + height - 8, 8, 8);
  ctx.fillRect(left + width - 8, top + height - 8, 8, 8);
  ctx.restore();

  drawSizeLabel(sel, line);
}

function setMode(m) {
  mode = m;
  btnRecord.classList.toggle('active', m === 'record');
  btnScreenshot.classList.toggle('active', m === 'screenshot');
}

function showError(text) {
  errorMsg.textContent = text;
  errorMsg.style.display = 'block';
  setTimeout(() => {
    errorMsg.style.display = 'none';
  }, ERROR_VISIBLE_MS);
}

function hideError() {
  errorMsg.style.display = 'none';
}

function finish() {
  if (!dragging) return;
  dragging = false;
  const { left, top, width, height } = selection();
  if (width * dpr < MIN_DEVICE_PIXELS || height * dpr < MIN_DEVICE_PIXELS) {
    redraw();
    return;
  }
  ctx.clearRect(0, 0, viewWidth, viewHeight);
  const command = mode === 'screenshot' ? 'take_screenshot' : 'start_capture';
  invoke(command, { x: left, y: top, w: width, h: height, dpr }).catch((e) => {
    showError(`Error: ${e}`);
  });
}

function cancel() {
  hideWindow().catch(() => {});
}

window.addEventListener('pointerdown', (e) => {
  if (e.button === 2) return;
  if (e.target instanceof Node && modeBar.contains(e.target)) return;
  e.preventDefault();
  hideError();
  dragging = true;
  startX = endX = e.clientX;
  startY = endY = e.clientY;
  redraw();
});

window.addEventListener('pointermove', (e) => {
  if (!dragging) return;
  endX = e.clientX;
  endY = e.clientY;
  redraw();
});

window.addEventListener('pointerup', (e) => {
  if (e.button === 2) return;
  finish();
});

window.addEventListener('keydown', (e) => {
  if (e.key === 'Escape') cancel();
});

window.addEventListener('contextmenu', (e) => {
  e.preventDefault();
  cancel();
});

window.addEventListener('resize', layout);

btnRecord.addEventListener('click', () => setMode('record'));
btnScreenshot.addEventListener('click', () => setMode('screenshot'));

watchPixelRatio();
layout();
listen('capture-mode', ({ payload }) => setMode(payload && payload.mode));
