// A scrolling plot of three components over the last `span` seconds of
// device time, one lane per component on its own scale; every sample pushed
// is drawn.
import { fitCanvas } from './canvas.js';

const colours = ['#ef6b5b', '#5bd08a', '#5b9bef'];

export class ScrollPlot {
  constructor(canvas, span = 10) {
    this.canvas = canvas;
    this.span = span;
    this.t = [];
    this.v = [[], [], []];
    this.received = 0;
  }

  push(t, x, y, z) {
    if (this.t.length && t < this.t[this.t.length - 1]) this.clear();  // the clock started again
    this.t.push(t);
    this.v[0].push(x);
    this.v[1].push(y);
    this.v[2].push(z);
    this.received += 1;
    const keep = t - this.span;
    let drop = 0;
    while (drop < this.t.length && this.t[drop] < keep) drop += 1;
    if (drop > 256 || drop === this.t.length) this.cut(drop);
  }

  cut(n) {
    this.t.splice(0, n);
    for (const series of this.v) series.splice(0, n);
  }

  clear() {
    this.cut(this.t.length);
  }

  // Each axis in a lane of its own, scaled to its own range: the gravity on
  // one axis no longer flattens the others.
  draw() {
    const canvas = this.canvas;
    const ratio = window.devicePixelRatio || 1;
    const g = fitCanvas(canvas);
    const { width, height } = canvas;
    g.clearRect(0, 0, width, height);
    const n = this.t.length;
    if (n < 2) return;
    const end = this.t[n - 1];
    const start = end - this.span;
    let first = 0;
    while (first < n && this.t[first] < start) first += 1;
    const x = (t) => ((t - start) / this.span) * width;
    const lane = height / 3;
    g.font = `${10 * ratio}px system-ui, sans-serif`;
    this.v.forEach((series, k) => {
      let lo = Infinity;
      let hi = -Infinity;
      for (let i = first; i < n; i++) {
        if (series[i] < lo) lo = series[i];
        if (series[i] > hi) hi = series[i];
      }
      // A flat signal gets a small band around it, not a division by zero.
      const spread = hi - lo;
      const half = spread > 1e-9 ? spread * 0.58 : Math.max(Math.abs(hi) * 0.01, 1e-3);
      const mid = (hi + lo) / 2;
      lo = mid - half;
      hi = mid + half;
      const top = k * lane;
      const y = (v) => top + lane - ((v - lo) / (hi - lo)) * lane;
      g.strokeStyle = '#2d333d';
      g.lineWidth = 1;
      if (k > 0) {
        g.beginPath();
        g.moveTo(0, top);
        g.lineTo(width, top);
        g.stroke();
      }
      g.strokeStyle = colours[k];
      g.lineWidth = ratio;
      g.beginPath();
      for (let i = first; i < n; i++) {
        if (i === first) g.moveTo(x(this.t[i]), y(series[i]));
        else g.lineTo(x(this.t[i]), y(series[i]));
      }
      g.stroke();
      g.fillStyle = colours[k];
      g.fillText(`${mid.toPrecision(3)} ± ${(half / 1.16).toPrecision(2)}`, 4, top + 10 * ratio);
    });
  }
}
