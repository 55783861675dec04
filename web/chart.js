// A meter's history chart: one quantity, or the three phases of one together, over the last
// hour, day or week. The host reduces the window to at most as many buckets as the chart is
// wide, each with its minimum, maximum and last value: the line is the last values, the band
// behind it spans minimum to maximum, so a spike inside a bucket still shows. Where no rounds
// were stored the host sends a gap, and the line breaks there. Dragging across the chart
// zooms in, with the window read again at the finer grain; "whole window" or a double click
// goes back.

import { Unauthorized } from './api.js';
import * as format from './format.js';

const uPlot = globalThis.uPlot;
const colours = ['#c2410c', '#1d4ed8', '#15803d', '#7e22ce', '#b45309', '#0f766e'];

// The quantities the chart offers: first each set of phases (names that differ only in a last
// part "a", "b" or "c"), then every quantity alone.
export function choices(quantities) {
  const stems = new Map();
  for (const q of quantities) {
    const m = /^(.*)_([abc])$/.exec(q.name);
    if (!m) continue;
    if (!stems.has(m[1])) stems.set(m[1], []);
    stems.get(m[1]).push(q);
  }
  const list = [];
  for (const [stem, members] of stems) {
    if (members.length < 2) continue;
    const label = format.plainName({ name: stem }) + ' ' + members.map((q) => q.name.slice(-1).toUpperCase()).join(', ');
    list.push({ label, quantities: members });
  }
  for (const q of quantities) list.push({ label: format.plainName(q), quantities: [q] });
  return list;
}

export class HistoryChart {
  constructor(root, api, dataId, quantities, onProblem) {
    this.root = root;
    this.api = api;
    this.dataId = dataId;
    this.onProblem = onProblem;
    this.choices = choices(quantities);
    this.choice = this.choices[0];
    this.windowMs = 3600000;
    this.zoom = null; // {since, until} while zoomed in
    this.view = null; // the range the data shown was read for
    this.plot = null;
    this.lastRead = 0;
    this.reading = null;
    this.refreshMs = 5000;

    const select = root.querySelector('.quantity');
    this.choices.forEach((c, i) => select.add(new Option(c.label, String(i))));
    select.addEventListener('change', () => {
      this.choice = this.choices[Number(select.value)];
      this.rebuild();
    });
    for (const button of root.querySelectorAll('[data-window]')) {
      button.addEventListener('click', () => {
        this.windowMs = Number(button.dataset.window);
        for (const b of root.querySelectorAll('[data-window]')) b.setAttribute('aria-pressed', String(b === button));
        this.zoom = null;
        this.read();
      });
    }
    root.querySelector('.unzoom').addEventListener('click', () => this.unzoom());
    root.querySelector('.csv').addEventListener('click', () => this.download());
    this.chartBox = root.querySelector('.chart');
    this.note = root.querySelector('.chart-note');
    this.resizer = new ResizeObserver(() => this.resize());
    this.resizer.observe(this.chartBox);
    this.rebuild();
  }

  width() {
    return Math.max(200, Math.floor(this.chartBox.clientWidth || 600));
  }

  // The window the chart shows now: the zoomed range, or the last windowMs up to now.
  range() {
    if (this.zoom) return this.zoom;
    const until = Date.now() + (this.offsetMs || 0);
    return { since: until - this.windowMs, until };
  }

  rebuild() {
    if (this.plot) this.plot.destroy();
    const series = [{}];
    const bands = [];
    const qs = this.choice.quantities;
    qs.forEach((q, i) => {
      series.push({
        label: qs.length > 1 ? q.name.slice(-1).toUpperCase() : format.plainName(q),
        stroke: colours[i % colours.length],
        width: 1.5,
        spanGaps: false,
        value: (u, v) => (v == null ? '–' : `${format.value(v, q.decimals)} ${q.unit}`),
      });
    });
    qs.forEach((q, i) => {
      const fill = colours[i % colours.length] + '55';
      series.push({ label: 'min', stroke: 'transparent', spanGaps: false, points: { show: false } });
      series.push({ label: 'max', stroke: 'transparent', spanGaps: false, points: { show: false } });
      bands.push({ series: [series.length - 1, series.length - 2], fill });
    });
    const units = [...new Set(qs.map((q) => q.unit))].join(', ');
    const opts = {
      width: this.width(),
      height: 260,
      series,
      bands,
      scales: {
        x: {
          time: true,
          range: (u, min, max) => (this.view ? [this.view.since / 1000, this.view.until / 1000] : [min, max]),
        },
      },
      axes: [{}, { label: units, size: 60 }],
      cursor: { drag: { x: true, y: false, setScale: false } },
      legend: { live: true },
      hooks: {
        setSelect: [(u) => this.selected(u)],
        ready: [(u) => u.over.addEventListener('dblclick', () => this.unzoom())],
      },
    };
    this.plot = new uPlot(opts, this.empty(), this.chartBox);
    // Only the lines are named in the legend: the band edges are not.
    const rows = this.plot.root.querySelectorAll('.u-legend .u-series');
    rows.forEach((row, i) => {
      if (i > qs.length) row.style.display = 'none';
    });
    this.read();
  }

  empty() {
    return [[], ...this.choice.quantities.flatMap(() => [[], [], []])];
  }

  resize() {
    if (!this.plot) return;
    const width = this.width();
    if (Math.abs(width - this.plot.width) < 2) return;
    this.plot.setSize({ width, height: 260 });
    this.read();
  }

  selected(u) {
    const s = u.select;
    if (s.width < 4) return;
    const since = Math.round(u.posToVal(s.left, 'x') * 1000);
    const until = Math.round(u.posToVal(s.left + s.width, 'x') * 1000);
    u.setSelect({ left: 0, top: 0, width: 0, height: 0 }, false);
    if (until - since < 1000) return;
    this.zoom = { since, until };
    this.read();
  }

  unzoom() {
    if (!this.zoom) return;
    this.zoom = null;
    this.read();
  }

  // A round came in: the window moves on, read again now and then (never while zoomed).
  onRound(hostNowMs) {
    if (Number.isFinite(hostNowMs)) this.offsetMs = hostNowMs - Date.now();
    if (this.zoom || Date.now() - this.lastRead < this.refreshMs) return;
    this.read();
  }

  query(range) {
    const names = this.choice.quantities.map((q) => q.name).join(',');
    return `quantity=${encodeURIComponent(names)}&since=${range.since}&until=${range.until}&points=${this.width()}`;
  }

  async read() {
    const range = this.range();
    const choice = this.choice;
    const token = {};
    this.reading = token;
    this.lastRead = Date.now();
    let answer;
    try {
      answer = await this.api.json(`/devices/${this.dataId}/history?${this.query(range)}`);
    } catch (e) {
      if (this.reading !== token) return;
      if (e instanceof Unauthorized) return this.onProblem(e);
      this.note.textContent = `history: ${e.message}`;
      return;
    }
    // A later read, or another choice, wins.
    if (this.reading !== token || choice !== this.choice) return;
    this.show(answer, range);
  }

  show(answer, range) {
    const t = answer.t.map((ms) => ms / 1000);
    const byName = new Map(answer.series.map((s) => [s.quantity, s]));
    const lines = [];
    const bands = [];
    for (const q of this.choice.quantities) {
      const s = byName.get(q.name) || { last: [], min: [], max: [] };
      lines.push(s.last);
      bands.push(s.min, s.max);
    }
    this.view = range;
    this.plot.setData([t, ...lines, ...bands]);
    const shown = lines.length ? lines[0].filter((v) => v != null).length : 0;
    this.chartBox.dataset.points = String(shown);
    this.chartBox.dataset.gaps = String(t.length - shown);
    this.chartBox.dataset.rows = String(answer.rows);
    this.root.querySelector('.unzoom').hidden = !this.zoom;
    const grain = answer.bucketMs > 0 ? `, ${format.duration(answer.bucketMs)} a point` : ', every round';
    this.note.textContent =
      answer.rows === 0
        ? 'no rounds stored in this window'
        : `${answer.rows} rounds from ${format.clock(range.since)} to ${format.clock(range.until)}${grain}`;
  }

  // The rows of the window shown, as the history export writes them.
  async download() {
    const range = this.view || this.range();
    try {
      const blob = await this.api.blob(`/devices/${this.dataId}/history.csv?since=${range.since}&until=${range.until}`);
      const a = document.createElement('a');
      a.href = URL.createObjectURL(blob);
      a.download = `meter-${this.dataId}-${format.stamp(range.since)}-${format.stamp(range.until)}.csv`;
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(a.href), 10000);
    } catch (e) {
      if (e instanceof Unauthorized) return this.onProblem(e);
      this.note.textContent = `CSV: ${e.message}`;
    }
  }
}
