// The viewer page: wires the server's telemetry and frames to the panels.
import { getJSON, post, telemetry } from './api.js';
import { startCamera } from './images.js';
import { ScrollPlot } from './plots.js';
import { PoseView } from './pose.js';
import { StreamTable } from './streams.js';
import { buildSettings } from './settings.js';

// What the page has received, for a look from the console (and the tests).
// imuGaps: samples the library numbered that never reached the page.
const counters = { frames: {}, imuSamples: 0, imuSkipped: 0, imuGaps: 0, events: 0 };
let lastImuSequence = null;
window.qzView = counters;

const $ = (selector) => document.querySelector(selector);

// "replay.qzrec 12.3 / 60.0 s · loop 2 · 1x": where a replayed recording is.
function replayText(p) {
  let text = `${p.name} ${p.position.toFixed(1)} / ${p.duration.toFixed(1)} s`;
  if (p.loop) text += ` · loop ${p.loops + 1}`;
  text += p.speed > 0 ? ` · ${p.speed}x` : ' · as fast as possible';
  if (!p.playing) text += ' · stopped';
  return text;
}

// The header's link state: "live" for a device, "replay", "paused" or
// "ended" for a recording the simulator plays.
let linkUp = false;
let playback = null;
function showLink() {
  const link = $('#link');
  let text = 'reconnecting…';
  let state = 'down';
  if (linkUp && !playback) [text, state] = ['live', 'up'];
  else if (linkUp && playback.ended) [text, state] = ['ended', 'ended'];
  else if (linkUp) [text, state] = [playback.paused ? 'paused' : 'replay', 'replay'];
  link.textContent = text;
  link.className = `link ${state}`;
}

// Pause/resume and a position slider over the recording; the slider follows
// the replay except while it is held.
function replayControls() {
  const button = $('#replay-pause');
  const seek = $('#replay-seek');
  let held = false;
  button.onclick = () => post('/api/playback', playback && playback.paused ? 'resume' : 'pause');
  seek.addEventListener('pointerdown', () => { held = true; });
  seek.addEventListener('change', async () => {
    await post('/api/playback', `seek ${seek.value}`);
    held = false;
  });
  return (p) => {
    $('#replay-controls').hidden = !p;
    if (!p) return;
    button.textContent = p.paused ? 'resume' : 'pause';
    seek.max = String(Math.max(p.duration, 0.01));
    if (!held) seek.value = String(p.position);
  };
}

// The members of a matched set side by side, each as a camera tile of its own.
function showSetMembers(members, running) {
  const section = $('#set');
  const holder = section.querySelector('.cameras');
  members.forEach((member, k) => {
    const figure = document.createElement('figure');
    figure.dataset.setMember = String(k);
    const caption = document.createElement('figcaption');
    caption.append(`${member.stream} `);
    const meta = document.createElement('span');
    meta.className = 'meta';
    caption.append(meta);
    const idle = document.createElement('p');
    idle.className = 'idle';
    idle.textContent = 'stopped';
    figure.append(caption, document.createElement('canvas'), idle);
    if (member.camera === 'depth' || member.camera === 'sgbm') {
      const legend = $('figure[data-camera="depth"] .legend').cloneNode(true);
      figure.append(legend);
    }
    holder.append(figure);
    startCamera(figure, counters.frames, () => running.has(member.stream), `/api/set-frames/${k}`);
  });
  section.hidden = false;
}

// "set 42 · t 12.345678 s · spread 0.840 ms · 3 unmatched"
function setText(set) {
  if (!set.number) return 'waiting for a set';
  const t = (set.device_ns / 1e9).toFixed(6);
  const spread = (set.spread_ns / 1e6).toFixed(3);
  return `set ${set.set} · t ${t} s · spread ${spread} ms · ${set.unmatched} unmatched`;
}

async function main() {
  const info = await getJSON('/api/info');
  $('#device').textContent = `${info.serial} · id ${info.instance_id}`;
  const table = new StreamTable($('#streams tbody'), info.streams);
  buildSettings($('#settings .settings'), info.settings);
  const running = new Set();
  const streamOf = new Map(info.cameras.map((camera) => [camera.name, camera.stream]));
  for (const figure of document.querySelectorAll('figure[data-camera]'))
    startCamera(figure, counters.frames, () => running.has(streamOf.get(figure.dataset.camera)));
  if (info.sets) showSetMembers(info.sets.members, running);

  const plots = [new ScrollPlot($('#plot-acc')), new ScrollPlot($('#plot-gyro')), new ScrollPlot($('#plot-mag'))];
  const pose = new PoseView($('#trail'), $('#heading'), $('#angles'), $('#confidence'), $('#confidence-text'));
  const showControls = replayControls();

  telemetry((event) => {
    counters.events += 1;
    table.update(event.streams);
    running.clear();
    for (const s of event.streams) if (s.started) running.add(s.stem);
    for (const s of event.imu.samples) {
      const sequence = s[10];
      if (lastImuSequence !== null && sequence > lastImuSequence + 1) counters.imuGaps += sequence - lastImuSequence - 1;
      lastImuSequence = sequence;
      plots[0].push(s[0], s[1], s[2], s[3]);
      plots[1].push(s[0], s[4], s[5], s[6]);
      plots[2].push(s[0], s[7], s[8], s[9]);
    }
    counters.imuSamples += event.imu.samples.length;
    counters.imuSkipped += event.imu.skipped;
    $('#imu-meta').textContent = `${counters.imuSamples} samples`;
    const replay = $('#replay');
    replay.hidden = !event.playback;
    replay.textContent = event.playback ? replayText(event.playback) : '';
    playback = event.playback;
    showLink();
    showControls(playback);
    if (event.set) $('#set-meta').textContent = setText(event.set);
    pose.update(event.pose, event.trail);
    $('#pose-meta').textContent = event.pose ? `t ${event.pose.timestamp.toFixed(2)} s` : 'no pose';
  }, (up) => {
    linkUp = up;
    showLink();
  });

  const frame = () => {
    for (const plot of plots) plot.draw();
    pose.draw();
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
}

main().catch((error) => {
  $('#link').textContent = `error: ${error.message}`;
});
