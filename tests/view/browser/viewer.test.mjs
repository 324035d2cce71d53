// The viewer page in a real browser (the system's headless Chromium, driven
// by playwright-core) against the simulated device served by view_host.
//
// Environment: QZVIEW_HOST the view_host program, QZVIEW_OUT where the
// screenshots go, CHROMIUM the browser (found on PATH by run.sh).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const outDir = process.env.QZVIEW_OUT || os.tmpdir();
const cameras = ['color', 'depth', 'fisheye', 'eyetracking'];
let host;
let base;
let context;
let page;
let profile;

function startHost(extra = []) {
  const started = spawn(process.env.QZVIEW_HOST, ['--port', '0', ...extra], { stdio: ['pipe', 'pipe', 'inherit'] });
  if (!extra.length) host = started;
  return new Promise((resolve, reject) => {
    const host = started;
    let text = '';
    host.stdout.on('data', (chunk) => {
      text += chunk;
      const match = /listening (http:\/\/\S+)/.exec(text);
      if (match) resolve(match[1].replace(/\/$/, ''));
    });
    host.on('exit', (code) => reject(new Error(`view_host ended (${code}) before listening:\n${text}`)));
  }).then((address) => (extra.length ? { address, process: started } : address));
}

async function json(route) {
  const response = await fetch(base + route);
  assert.equal(response.status, 200, route);
  return response.json();
}

async function streamState(stem) {
  const state = await json('/api/state');
  return state.streams.find((s) => s.stem === stem);
}

// Polls `probe` until it returns a truthy value; the test's own time-out bounds it.
async function until(probe, what) {
  for (let i = 0; i < 300; i++) {
    const value = await probe();
    if (value) return value;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`gave up waiting for ${what}`);
}

// Size, spread and a checksum of a canvas's pixels, read back in the page.
function readCanvas(selector) {
  return page.evaluate((selector) => {
    const canvas = document.querySelector(selector);
    const { width, height } = canvas;
    const data = canvas.getContext('2d').getImageData(0, 0, width, height).data;
    let hash = 0;
    let lo = 255;
    let hi = 0;
    let lit = 0;
    for (let i = 0; i < data.length; i += 4) {
      const v = data[i] + data[i + 1] + data[i + 2];
      hash = (Math.imul(hash, 31) + v) | 0;
      lo = Math.min(lo, data[i]);
      hi = Math.max(hi, data[i]);
      if (data[i + 3] > 0 && v > 30) lit += 1;
    }
    return { width, height, hash, lo, hi, lit };
  }, selector);
}

before(async () => {
  base = await startHost();
  profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qzview-chromium-'));
  const root = process.getuid && process.getuid() === 0;
  context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM,
    headless: true,
    chromiumSandbox: !root, // --no-sandbox only when running as root
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
    viewport: { width: 1280, height: 800 },
  });
  page = context.pages()[0] || (await context.newPage());
  page.on('pageerror', (error) => console.error(`page error: ${error.message}`));
  await page.goto(base + '/');
  await page.waitForFunction(() => window.qzView && window.qzView.events > 0);
});

after(async () => {
  if (context) await context.close();
  if (profile) fs.rmSync(profile, { recursive: true, force: true });
  if (host) {
    host.stdin.end();
    await new Promise((resolve) => host.once('exit', resolve));
  }
});

test('every camera image is drawn, is not blank, and changes', async () => {
  for (const name of cameras) {
    const selector = `figure[data-camera="${name}"] canvas`;
    await page.waitForFunction((name) => window.qzView.frames[name] >= 1, name);
    const first = await readCanvas(selector);
    assert.ok(first.width > 0 && first.height > 0, `${name}: no size`);
    assert.ok(first.hi > first.lo, `${name}: every pixel alike`);
    assert.ok(first.lit > 0, `${name}: all black`);
    // The simulator cycles through a few pictures, so a later frame may show
    // the same one: the image must differ at some point, not every time.
    await until(async () => (await readCanvas(selector)).hash !== first.hash, `${name} to change`);
  }
  const near = await page.textContent('figure[data-camera="depth"] .near');
  const far = await page.textContent('figure[data-camera="depth"] .far');
  assert.match(near, /^\d+\.\d{3} m$/);
  assert.match(far, /^\d+\.\d{3} m$/);
  assert.ok(parseFloat(far) > parseFloat(near), `depth legend ${near} .. ${far}`);
});

// Rows of a canvas band [from, to) (fractions of its height) holding a lit pixel.
function litRows(selector, from, to) {
  return page.evaluate(({ selector, from, to }) => {
    const canvas = document.querySelector(selector);
    const { width, height } = canvas;
    const data = canvas.getContext('2d').getImageData(0, 0, width, height).data;
    let rows = 0;
    for (let y = Math.floor(from * height); y < Math.floor(to * height); y++) {
      for (let x = Math.floor(width * 0.2); x < width; x++) {  // right of the lane's label
        const i = 4 * (y * width + x);
        if (data[i + 3] > 0 && data[i] + data[i + 1] + data[i + 2] > 200) {
          rows += 1;
          break;
        }
      }
    }
    return rows;
  }, { selector, from, to });
}

test('the IMU plots receive every sample and draw them', async () => {
  const start = await page.evaluate(() => window.qzView.imuSamples);
  await page.waitForFunction((start) => window.qzView.imuSamples >= start + 500, start);
  // Numbered by the library: no number missing between the page's first and last.
  assert.equal(await page.evaluate(() => window.qzView.imuGaps), 0);
  assert.equal(await page.evaluate(() => window.qzView.imuSkipped), 0);
  for (const id of ['plot-acc', 'plot-gyro', 'plot-mag']) {
    const plot = await readCanvas(`#${id}`);
    assert.ok(plot.lit > 0, `${id} is empty`);
    // Each axis on its own scale, in its own lane: its noise spreads over
    // rows of the lane even where another axis is far larger (gravity).
    for (const [k, axis] of ['x', 'y', 'z'].entries()) {
      const rows = await litRows(`#${id}`, k / 3 + 0.02, (k + 1) / 3 - 0.02);
      assert.ok(rows >= 4, `${id} ${axis}: drawn in ${rows} rows of its lane`);
    }
  }
});

test('the pose shows a trajectory and an orientation', async () => {
  await page.waitForFunction(() => document.querySelectorAll('#angles dd').length === 6);
  const trail = await readCanvas('#trail');
  assert.ok(trail.lit > 0);
  const confidence = await page.textContent('#confidence-text');
  assert.match(confidence, /^\d\.\d{3}$/);
});

test('a live device shows no recording position', async () => {
  await page.waitForFunction(() => window.qzView.events > 0);
  assert.equal(await page.isHidden('#replay'), true);
  assert.equal(await page.textContent('#replay'), '');
  assert.equal(await page.isHidden('#replay-controls'), true);
  assert.equal(await page.textContent('#link'), 'live');
});

test('the icon is served', async () => {
  for (const route of ['/favicon.ico', '/assets/favicon.svg']) {
    const response = await fetch(base + route);
    assert.equal(response.status, 200, route);
    assert.equal(response.headers.get('content-type'), 'image/svg+xml', route);
  }
});

test('the stream table shows the latest value of a stream read by copy', async () => {
  const cell = 'tr[data-stem="orientation_stream"] .value';
  await page.waitForFunction((cell) => document.querySelector(cell).textContent.length > 0, cell);
});

test('a stopped camera\'s tile says so, and shows images again once started', async () => {
  const row = 'tr[data-stem="fisheye_cameras"]';
  const idle = 'figure[data-camera="fisheye"] .idle';
  assert.equal(await page.isHidden(idle), true);
  await page.click(`${row} button.stop`);
  await page.waitForFunction((idle) => !document.querySelector(idle).hidden, idle);
  assert.equal(await page.textContent(idle), 'stopped');
  const frames = await page.evaluate(() => window.qzView.frames.fisheye);
  await page.click(`${row} button.start`);
  await page.waitForFunction((idle) => document.querySelector(idle).hidden, idle);
  await page.waitForFunction((frames) => window.qzView.frames.fisheye > frames, frames);
});

test('a setting field holds the camera\'s value and hints at its range', async () => {
  const row = '.setting[data-setting="eyetracking_camera_framerate"]';
  assert.equal(await page.inputValue(`${row} input`), '60');
  assert.match(await page.textContent(`${row} .hint`), /^1–120, initially 60$/);
});

test('a stream\'s stop button stops it, its start button starts it again', async () => {
  const stem = 'orientation_stream';
  assert.equal((await streamState(stem)).started, true);
  const row = `tr[data-stem="${stem}"]`;
  await page.click(`${row} button.stop`);
  await page.waitForFunction((row) => document.querySelector(`${row} .answer`).textContent.startsWith('stop done'), row);
  assert.equal((await streamState(stem)).started, false, 'the library still counts the stream as started');
  assert.equal((await json(`/test/stream_log?stream=${stem}`)).running, false);
  await page.waitForFunction((row) => document.querySelector(`${row} .state`).textContent === 'stopped', row);
  await page.click(`${row} button.start`);
  await page.waitForFunction((row) => document.querySelector(`${row} .answer`).textContent.startsWith('start done'), row);
  assert.equal((await streamState(stem)).started, true);
});

test('the SGBM camera starts with the configuration text typed in, and its depth shows', async () => {
  const row = 'tr[data-stem="sgbm_camera"]';
  assert.equal(await page.isVisible('figure[data-camera="sgbm"]'), false, 'an SGBM panel before any image');
  await page.fill(`${row} input.config`, 'disparity=64');
  await page.click(`${row} button.start`);
  await page.waitForFunction((row) => document.querySelector(`${row} .answer`).textContent.startsWith('start done'), row);
  const log = await json('/test/stream_log?stream=sgbm_camera');
  assert.deepEqual(log.configs.slice(-1), ['disparity=64']);
  assert.equal((await streamState('sgbm_camera')).started, true);
  await page.waitForFunction(() => window.qzView.frames.sgbm >= 1);
  const image = await readCanvas('figure[data-camera="sgbm"] canvas');
  assert.ok(image.hi > image.lo && image.lit > 0, 'SGBM image blank');
  assert.match(await page.textContent('figure[data-camera="sgbm"] .far'), /^\d+ unit$/);
  await page.click(`${row} button.stop`);
  await page.waitForFunction((row) => document.querySelector(`${row} .answer`).textContent.startsWith('stop done'), row);
  assert.equal((await streamState('sgbm_camera')).started, false);
});

test('a camera setting reaches the device and the library\'s answer is shown', async () => {
  const cases = [
    { setting: 'color_camera_brightness', stream: 'color_camera', log: 'brightness', value: '42', field: 'int_value', expect: 42 },
    { setting: 'tof_camera_framerate', stream: 'tof_camera', log: 'framerate', value: '12.5', field: 'float_value', expect: 12.5 },
  ];
  for (const c of cases) {
    const before = await json(`/test/setting_log?stream=${c.stream}&setting=${c.log}`);
    const row = `.setting[data-setting="${c.setting}"]`;
    await page.fill(`${row} input`, c.value);
    await page.click(`${row} button`);
    await page.waitForFunction((row) => document.querySelector(`${row} .answer`).textContent.startsWith('accepted'), row);
    const log = await json(`/test/setting_log?stream=${c.stream}&setting=${c.log}`);
    assert.equal(log.count, before.count + 1, c.setting);
    assert.equal(log[c.field], c.expect, c.setting);
  }
});

test('screenshots at a desktop and a phone size', async () => {
  for (const [name, viewport] of [['desktop', { width: 1280, height: 800 }], ['phone', { width: 390, height: 844 }]]) {
    await page.setViewportSize(viewport);
    await page.waitForTimeout(500); // a few frames drawn at the new size
    // Nothing is cut off at the right: the stream table fits its panel.
    const overflow = await page.evaluate(() => {
      const scroll = document.querySelector('#streams .scroll');
      return scroll.scrollWidth - scroll.clientWidth;
    });
    assert.ok(overflow <= 1, `${name}: the stream table is ${overflow} px wider than its panel`);
    const file = path.join(outDir, `viewer-${name}.png`);
    await page.screenshot({ path: file, fullPage: true });
    assert.ok(fs.statSync(file).size > 10000, `${file} is nearly empty`);
    console.log(`screenshot: ${file}`);
  }
});

test('matched sets, when asked, show their frames side by side with the set\'s time', async () => {
  const sets = await startHost(['--sets', 'colour+tof']);
  const tab = await context.newPage();
  try {
    await tab.goto(sets.address + '/');
    await tab.waitForFunction(() => window.qzView && window.qzView.frames.set0 > 0 && window.qzView.frames.set1 > 0);
    assert.equal(await tab.isVisible('#set'), true);
    assert.match(await tab.textContent('#set-meta'), /^set \d+ · t \d+\.\d{6} s · spread \d+\.\d{3} ms · \d+ unmatched$/);
    const sizes = await tab.evaluate(() =>
      [...document.querySelectorAll('#set figure canvas')].map((c) => [c.width, c.height]));
    const info = await (await fetch(sets.address + '/api/state')).json();
    assert.deepEqual(sizes, info.set.frames.map((f) => [f.width, f.height]));
    await tab.screenshot({ path: path.join(outDir, 'viewer-sets.png') });
  } finally {
    await tab.close();
    sets.process.stdin.end();
    await new Promise((resolve) => sets.process.once('exit', resolve));
  }
  // Without the option the page has no set panel.
  assert.equal(await page.isVisible('#set'), false);
});

test('a replay says so in the header, ends, and is paused and sought from it', async () => {
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'qzview-replay-')), 'walk.qzrec');
  const replay = await startHost(['--replay', file]);
  const tab = await context.newPage();
  try {
    await tab.goto(replay.address + '/');
    const link = () => tab.textContent('#link');
    await tab.waitForFunction(() => document.querySelector('#link').textContent === 'replay');
    assert.equal(await tab.isVisible('#replay-controls'), true);
    assert.match(await tab.textContent('#replay'), /^walk\.qzrec /);
    // 3 s of recording at 1x, then the end.
    await tab.waitForFunction(() => document.querySelector('#link').textContent === 'ended', null, { timeout: 30000 });
    // Paused and sent back to the start: it holds there, then plays on and ends again.
    await tab.click('#replay-pause');
    await tab.waitForFunction(() => document.querySelector('#replay-pause').textContent === 'resume');
    await tab.evaluate(() => {
      const seek = document.querySelector('#replay-seek');
      seek.value = '0';
      seek.dispatchEvent(new Event('change'));
    });
    await tab.waitForFunction(() => document.querySelector('#link').textContent === 'paused');
    await tab.click('#replay-pause');
    await tab.waitForFunction(() => document.querySelector('#link').textContent === 'replay');
    await tab.waitForFunction(() => document.querySelector('#link').textContent === 'ended', null, { timeout: 30000 });
    assert.equal(await link(), 'ended');
  } finally {
    await tab.close();
    replay.process.stdin.end();
    await new Promise((resolve) => replay.process.once('exit', resolve));
    fs.rmSync(path.dirname(file), { recursive: true, force: true });
  }
});
