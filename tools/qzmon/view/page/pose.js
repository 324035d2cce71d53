// The pose: its trajectory seen from above and its current orientation.
import { fitCanvas } from './canvas.js';

const trailLimit = 4000;

export class PoseView {
  constructor(trail, heading, angles, confidence, confidenceText) {
    this.trail = trail;
    this.heading = heading;
    this.angles = angles;
    this.confidence = confidence;
    this.confidenceText = confidenceText;
    this.points = [];
    this.pose = null;
  }


  // `points` may hold null where the trail jumps (the server marks a looping
  // replay starting over, or a seek back): no line is drawn across it.
  update(pose, points) {
    for (const p of points) this.points.push(p);
    if (this.points.length > trailLimit) this.points.splice(0, this.points.length - trailLimit);
    this.pose = pose;
    if (!pose) return;
    const { yaw, pitch, roll } = eulerDegrees(pose.quaternion);
    const [x, y, z] = pose.position;
    this.angles.innerHTML = '';
    for (const [key, value] of [['x', `${x.toFixed(3)} m`], ['y', `${y.toFixed(3)} m`], ['z', `${z.toFixed(3)} m`],
      ['yaw', `${yaw.toFixed(1)}°`], ['pitch', `${pitch.toFixed(1)}°`], ['roll', `${roll.toFixed(1)}°`]]) {
      const dt = document.createElement('dt');
      dt.textContent = key;
      const dd = document.createElement('dd');
      dd.textContent = value;
      this.angles.append(dt, dd);
    }
    this.confidence.value = Math.max(0, Math.min(1, pose.confidence));
    this.confidenceText.textContent = pose.confidence.toFixed(3);
  }

  draw() {
    this.drawTrail();
    this.drawHeading();
  }

  drawTrail() {
    const canvas = this.trail;
    const g = fitCanvas(canvas);
    const { width, height } = canvas;
    g.clearRect(0, 0, width, height);
    const pts = this.points;
    let lo = [-1, -1];
    let hi = [1, 1];
    for (const p of pts) {
      if (!p) continue;
      const [x, y] = p;
      lo = [Math.min(lo[0], x), Math.min(lo[1], y)];
      hi = [Math.max(hi[0], x), Math.max(hi[1], y)];
    }
    const size = Math.max(hi[0] - lo[0], hi[1] - lo[1]) * 1.15;
    const cx = (lo[0] + hi[0]) / 2;
    const cy = (lo[1] + hi[1]) / 2;
    const scale = Math.min(width, height) / size;
    const sx = (x) => width / 2 + (x - cx) * scale;
    const sy = (y) => height / 2 - (y - cy) * scale;
    g.strokeStyle = '#2d333d';
    g.lineWidth = 1;
    for (let m = Math.ceil(cx - size / 2); m <= cx + size / 2; m++) {
      g.beginPath();
      g.moveTo(sx(m), 0);
      g.lineTo(sx(m), height);
      g.stroke();
    }
    for (let m = Math.ceil(cy - size / 2); m <= cy + size / 2; m++) {
      g.beginPath();
      g.moveTo(0, sy(m));
      g.lineTo(width, sy(m));
      g.stroke();
    }
    if (pts.length > 1) {
      g.strokeStyle = '#5b9bef';
      g.lineWidth = 2;
      g.beginPath();
      let pen = false;  // false after a break: the next point starts a new segment
      for (const p of pts) {
        if (!p) {
          pen = false;
          continue;
        }
        if (pen) g.lineTo(sx(p[0]), sy(p[1]));
        else g.moveTo(sx(p[0]), sy(p[1]));
        pen = true;
      }
      g.stroke();
    }
    if (this.pose) {
      const [x, y] = this.pose.position;
      const { yaw } = eulerDegrees(this.pose.quaternion);
      arrow(g, sx(x), sy(y), (yaw * Math.PI) / 180, Math.min(width, height) * 0.06, '#ef6b5b');
    }
    g.fillStyle = '#8a94a3';
    g.font = '11px system-ui, sans-serif';
    g.fillText('grid 1 m · x →  y ↑', 6, height - 6);
  }

  drawHeading() {
    const canvas = this.heading;
    const g = fitCanvas(canvas);
    const { width, height } = canvas;
    const r = Math.min(width, height) / 2 - 4;
    g.clearRect(0, 0, width, height);
    g.strokeStyle = '#3c4555';
    g.lineWidth = 2;
    g.beginPath();
    g.arc(width / 2, height / 2, r, 0, 2 * Math.PI);
    g.stroke();
    if (!this.pose) return;
    const { yaw } = eulerDegrees(this.pose.quaternion);
    arrow(g, width / 2, height / 2, (yaw * Math.PI) / 180, r * 0.9, '#ef6b5b');
  }
}

// Angle on screen: 0 along +x (right), counter-clockwise positive.
function arrow(g, x, y, angle, length, colour) {
  const dx = Math.cos(angle);
  const dy = -Math.sin(angle);
  g.strokeStyle = colour;
  g.fillStyle = colour;
  g.lineWidth = 3;
  g.beginPath();
  g.moveTo(x - dx * length * 0.3, y - dy * length * 0.3);
  g.lineTo(x + dx * length, y + dy * length);
  g.stroke();
  g.beginPath();
  g.arc(x, y, 4, 0, 2 * Math.PI);
  g.fill();
}


// (w, x, y, z) to yaw about z, pitch about y, roll about x, in degrees.
export function eulerDegrees([w, x, y, z]) {
  const deg = 180 / Math.PI;
  const yaw = Math.atan2(2 * (w * z + x * y), 1 - 2 * (y * y + z * z));
  const pitch = Math.asin(Math.max(-1, Math.min(1, 2 * (w * y - z * x))));
  const roll = Math.atan2(2 * (w * x + y * z), 1 - 2 * (x * x + y * y));
  return { yaw: yaw * deg, pitch: pitch * deg, roll: roll * deg };
}
