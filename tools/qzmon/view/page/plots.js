// A scrolling plot of three components over the last `span` seconds of
// device time; every sample pushed is drawn.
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
    let lo = Infinity;
    let hi = -Infinity;
    for (const series of this.v)
      for (let i = first; i < n; i++) {
        if (series[i] < lo) lo = series[i];
        if (series[i] > hi) hi = series[i];
      }
    if (!(hi > lo)) {
      hi += 1;
      lo -= 1;
    }
    const pad = (hi - lo) * 0.08;
    lo -= pad;
    hi += pad;
    const x = (t) => ((t - start) / this.span) * width;
    const y = (v) => height - ((v - lo) / (hi - lo)) * height;
    g.strokeStyle = '#2d333d';
    g.lineWidth = 1;
    if (lo < 0 && hi > 0) {
      g.beginPath();
      g.moveTo(0, y(0));
      g.lineTo(width, y(0));
      g.stroke();
    }
    g.lineWidth = ratio;
    this.v.forEach((series, k) => {
      g.strokeStyle = colours[k];
      g.beginPath();
      for (let i = first; i < n; i++) {
        if (i === first) g.moveTo(x(this.t[i]), y(series[i]));
        else g.lineTo(x(this.t[i]), y(series[i]));
      }
      g.stroke();
    });
    g.fillStyle = '#8a94a3';
    g.font = `${11 * ratio}px system-ui, sans-serif`;
    g.fillText(hi.toPrecision(3), 4, 12 * ratio);
    g.fillText(lo.toPrecision(3), 4, height - 4);
  }
}
