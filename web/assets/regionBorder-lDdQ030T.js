// The animated border round the region being recorded. Everything is drawn
// just outside the rectangle: on X11 this window cannot be kept out of the
// capture, so nothing of it may fall on a recorded pixel.
import { listen } from './event-D2S-B3JF.js';

const canvas = document.getElementById('canvas');
const ctx = canvas.getContext('2d');

const DASH = [8, 5];
const PHASE_PERIOD = 26; // two dash periods, so the wrap shows no jump
const PHASE_STEP = 0.4;
const LINE = '#ff4d4d';

let regionX = 0;
let regionY = 0;
let regionW = 0;
let regionH = 0;
let originX = 0;
let originY = 0;
let viewWidth = 0;
let viewHeight = 0;
let dpr = 1;
let phase = 0;

function layout() {
  dpr = window.devicePixelRatio || 1;
  viewWidth = window.innerWidth;
  viewHeight = window.innerHeight;
  canvas.width = Math.round(viewWidth * dpr);
  canvas.height = Math.round(viewHeight * dpr);
  canvas.style.width = `${viewWidth}px`;
  canvas.style.height = `${viewHeight}px`;
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
}

function draw() {
  ctx.clearRect(0, 0, viewWidth, viewHeight);
  if (regionW === 0 || regionH === 0) return;
  const left = (regionX - originX) / dpr;
  const top = (regionY - originY) / dpr;
  const width = regionW / dpr;
  const height = regionH / dpr;

  // Glow: an 8-wide band whose inner edge lies on the rectangle's edge.
  ctx.save();
  ctx.strokeStyle = 'rgba(255, 60, 60, 0.2)';
  ctx.lineWidth = 8;
  ctx.strokeRect(left - 4, top - 4, width + 8, height + 8);
  ctx.restore();

  // Dashed line: a 2-wide band just outside the edge, running clockwise from
  // the top-left corner.
  ctx.save();
  ctx.strokeStyle = LINE;
  ctx.lineWidth = 2;
  ctx.setLineDash(DASH);
  ctx.lineDashOffset = -phase;
  ctx.strokeRect(left - 1, top - 1, width + 2, height + 2);
  ctx.restore();

  // Corner brackets over the dashed band, 10 long and 2 thick.
  const l = left - 2;
  const t = top - 2;
  const w = width + 4;
  const h = height + 4;
  ctx.save();
  ctx.fillStyle = LINE;
  ctx.fillRect(l, t, 10, 2);
  ctx.fillRect(l, t, 2, 10);
  ctx.fillRect(l + w - 10, t, 10, 2);
  ctx.fillRect(l + w - 2, t, 2, 10);
  ctx.fillRect(l, t + h - 2, 10, 2);
  ctx.fillRect(l, t + h - 10, 2, 10);
  ctx.fillRect(l + w - 10, t + h - 2, 10, 2);
  ctx.fillRect(l + w - 2, t + h - 10, 2, 10);
  ctx.restore();
}

function frame() {
  phase = (phase + PHASE_STEP) % PHASE_PERIOD;
  draw();
  requestAnimationFrame(frame);
}

window.addEventListener('resize', () => {
  layout();
  draw();
});

layout();
requestAnimationFrame(frame);
listen('recording-region', ({ payload }) => {
  regionX = payload.x;
  regionY = payload.y;
  regionW = payload.w;
  regionH = payload.h;
  originX = payload.originX ?? 0;
  originY = payload.originY ?? 0;
});
