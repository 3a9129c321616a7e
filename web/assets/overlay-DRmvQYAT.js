// The capture overlay: dims the screen, lets the user drag a rectangle and
// hands it, in page pixels with the device pixel ratio, to the native side.
import { invoke, listen, hideWindow } from './event-D2S-B3JF.js';

// The drawing surface is a grid of canvas tiles. A pointer move changes thin bands
// round the selection's edges and its label; only those parts of the tiles under
// them are drawn again, so that a move costs as much on a large screen as on a
// small one.
const surface = document.getElementById('canvas');
const modeBar = document.getElementById('mode-bar');
const btnRecord = document.getElementById('btn-record');
const btnScreenshot = document.getElementById('btn-screenshot');
const errorMsg = document.getElementById('error-msg');

const MIN_DEVICE_PIXELS = 10;
const ERROR_VISIBLE_MS = 3000;
const FRAME_SHOWN_LIMIT_MS = 1000;
const TILE = 256;
// How far the marks of an edge reach to either side of it: the glow outside, the
// corner squares inside, and a pixel of antialiasing.
const EDGE_REACH = 10;
const LABEL_FONT = '600 12px Inter, -apple-system, sans-serif';
// Measures the label's text whatever the tiles are; it never draws.
const measure = document.createElement('canvas').getContext('2d');

let mode = 'record';
let dragging = false;
let startX = 0;
let startY = 0;
let endX = 0;
let endY = 0;
let viewWidth = 0;
let viewHeight = 0;
let dpr = 1;
let tiles = []; // { left, top, width, height, ctx }, in page pixels
let shown = null; // the scene that the tiles show; null when all must be drawn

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
  surface.style.width = `${viewWidth}px`;
  surface.style.height = `${viewHeight}px`;
  tiles = [];
  const canvases = [];
  // Tiles meet on whole device pixels, whatever the ratio, so that none is scaled.
  const device = (v) => Math.round(v * dpr);
  for (let top = 0; top < viewHeight; top += TILE) {
    for (let left = 0; left < viewWidth; left += TILE) {
      const x0 = device(left);
      const y0 = device(top);
      const x1 = device(Math.min(left + TILE, viewWidth));
      const y1 = device(Math.min(top + TILE, viewHeight));
      const tile = { left: x0 / dpr, top: y0 / dpr, width: (x1 - x0) / dpr, height: (y1 - y0) / dpr };
      const canvas = document.createElement('canvas');
      canvas.width = x1 - x0;
      canvas.height = y1 - y0;
      canvas.style.cssText = `position:absolute;left:${tile.left}px;top:${tile.top}px;width:${tile.width}px;height:${tile.height}px`;
      tile.ctx = canvas.getContext('2d');
      tile.ctx.setTransform(dpr, 0, 0, dpr, -x0, -y0);
      tiles.push(tile);
      canvases.push(canvas);
    }
  }
  surface.replaceChildren(...canvases);
  shown = null;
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

function drawCentreCross(ctx) {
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

function roundedBox(ctx, x, y, w, h, r) {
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

function sizeLabel({ left, top, width, height }) {
  const text = `${Math.round(width * dpr)} × ${Math.round(height * dpr)}`;
  measure.font = LABEL_FONT;
  const boxWidth = measure.measureText(text).width + 20;
  return {
    text,
    left: left + width / 2 - boxWidth / 2,
    top: height > 60 ? top + height / 2 - 11 : top - 28,
    width: boxWidth,
    height: 22,
  };
}

function drawSizeLabel(ctx, label, line) {
  ctx.save();
  ctx.font = LABEL_FONT;
  roundedBox(ctx, label.left, label.top, label.width, label.height, 5);
  ctx.fillStyle = 'rgba(10, 10, 13, 0.82)';
  ctx.fill();
  ctx.strokeStyle = line;
  ctx.lineWidth = 1;
  ctx.stroke();
  ctx.fillStyle = '#fff';
  ctx.textAlign = 'left';
  ctx.textBaseline = 'middle';
  ctx.fillText(label.text, label.left + 10, label.top + 11);
  ctx.restore();
}

// What the overlay shows: nothing at all ({ clear }), or the dimming with the
// centre cross ({ cross }) or with a selection, its marks and its size label.
function currentScene() {
  const sel = selection();
  if (!dragging || sel.width < 2 || sel.height < 2) return { cross: true };
  return { sel, colours: colours(), label: sizeLabel(sel) };
}

// Draws the whole scene as seen through the part { x, y, w, h }: the background is
// laid only there, since a fill of the whole view would mark the whole tile as
// changed.
function drawScene(ctx, scene, { x, y, w, h }) {
  ctx.save();
  ctx.beginPath();
  ctx.rect(x, y, w, h);
  ctx.clip();
  ctx.clearRect(x, y, w, h);
  if (scene.clear) {
    ctx.restore();
    return;
  }
  ctx.fillStyle = 'rgba(0, 0, 0, 0.55)';
  ctx.fillRect(x, y, w, h);
  if (scene.cross) {
    drawCentreCross(ctx);
    ctx.restore();
    return;
  }
  const { left, top, width, height } = scene.sel;
  ctx.clearRect(left, top, width, height);
  const { line, glow } = scene.colours;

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

  const { label } = scene;
  if (label.left < x + w && label.left + label.width > x && label.top < y + h && label.top + label.height > y)
    drawSizeLabel(ctx, label, line);
  ctx.restore();
}

function area(x0, y0, x1, y1) {
  return { x0, y0, x1, y1 };
}

// The parts of the view where two scenes may differ. Between two selections these
// are the bands that each edge sweeps, which hold the marks of both and every pixel
// that one selection dims and the other does not, and the two size labels.
function changedAreas(before, after) {
  if (!before || before.clear || after.clear) return [area(0, 0, viewWidth, viewHeight)];
  const areas = [];
  for (const scene of [before, after]) {
    if (scene.cross) {
      const cx = viewWidth / 2;
      const cy = viewHeight / 2;
      areas.push(area(cx - 22, cy - 22, cx + 22, cy + 22));
    } else {
      const { label } = scene;
      areas.push(area(label.left - 2, label.top - 2, label.left + label.width + 2, label.top + label.height + 2));
    }
  }
  const edges = (s) => (s ? [s.left, s.top, s.left + s.width, s.top + s.height] : null);
  const a = edges(before.sel);
  const b = edges(after.sel);
  if (a && b) {
    const x0 = Math.min(a[0], b[0]) - EDGE_REACH;
    const y0 = Math.min(a[1], b[1]) - EDGE_REACH;
    const x1 = Math.max(a[2], b[2]) + EDGE_REACH;
    const y1 = Math.max(a[3], b[3]) + EDGE_REACH;
    // An edge that stays where it was keeps its marks, but for the colour.
    const recoloured = before.colours.line !== after.colours.line;
    for (let i = 0; i < 4; i += 1) {
      if (a[i] === b[i] && !recoloured) continue;
      const low = Math.min(a[i], b[i]) - EDGE_REACH;
      const high = Math.max(a[i], b[i]) + EDGE_REACH;
      areas.push(i % 2 === 0 ? area(low, y0, high, y1) : area(x0, low, x1, high));
    }
  } else if (a || b) {
    const [x0, y0, x1, y1] = a || b;
    areas.push(area(x0 - EDGE_REACH, y0 - EDGE_REACH, x1 + EDGE_REACH, y1 + EDGE_REACH));
  }
  return areas;
}

// Draws the scene again where it may differ from the one shown: in each tile,
// inside the box round the changed areas there, widened to whole device pixels
// so that the redrawn part blends nothing at its edge.
function show(scene) {
  const areas = changedAreas(shown, scene);
  shown = scene;
  const down = (v) => Math.floor(v * dpr) / dpr;
  const up = (v) => Math.ceil(v * dpr) / dpr;
  for (const tile of tiles) {
    let x0 = Infinity;
    let y0 = Infinity;
    let x1 = -Infinity;
    let y1 = -Infinity;
    for (const a of areas) {
      const ax0 = Math.max(a.x0, tile.left);
      const ay0 = Math.max(a.y0, tile.top);
      const ax1 = Math.min(a.x1, tile.left + tile.width);
      const ay1 = Math.min(a.y1, tile.top + tile.height);
      if (ax0 < ax1 && ay0 < ay1) {
        x0 = Math.min(x0, ax0);
        y0 = Math.min(y0, ay0);
        x1 = Math.max(x1, ax1);
        y1 = Math.max(y1, ay1);
      }
    }
    if (x0 >= x1) continue;
    drawScene(tile.ctx, scene, { x: down(x0), y: down(y0), w: up(x1) - down(x0), h: up(y1) - down(y0) });
  }
}

function redraw() {
  show(currentScene());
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
  show({ clear: true });
  const command = mode === 'screenshot' ? 'take_screenshot' : 'start_capture';
  const args = { x: left, y: top, w: width, h: height, dpr };
  // The command hides this window. Hidden before the cleared frame is on the screen,
  // the window would bring back the dimming and this selection at its next showing,
  // until the engine got round to drawing it anew.
  afterFrameShown(() => {
    invoke(command, args).catch((e) => {
      showError(`Error: ${e}`);
    });
  });
}

// Calls back once what is drawn now is on the screen: the engine starts a frame once
// the one before it has been shown. A page hidden meanwhile has no frames, so a
// timer stands in for them.
function afterFrameShown(callback) {
  let called = false;
  const once = () => {
    if (called) return;
    called = true;
    callback();
  };
  requestAnimationFrame(() => requestAnimationFrame(once));
  setTimeout(once, FRAME_SHOWN_LIMIT_MS);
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
