// One meter's card: data id, line, state and since when, the age of its last round, its
// quantities in their units and its counters. The host's clock decides the ages: each answer
// carries the host's time, so a browser whose clock is off still shows them right.

import * as format from './format.js';

export class MeterCard {
  constructor(root, quantities) {
    this.root = root;
    this.quantities = quantities;
    this.device = null;
    this.offsetMs = 0; // host clock - browser clock
    this.cells = new Map();
    const body = root.querySelector('.quantities tbody');
    for (const q of quantities) {
      const row = body.insertRow();
      row.dataset.quantity = q.name;
      row.insertCell().textContent = format.plainName(q);
      const number = row.insertCell();
      number.className = 'number';
      number.textContent = '–';
      row.insertCell().textContent = q.unit;
      this.cells.set(q.name, number);
    }
  }

  // `hostNowMs`: the host's time when it sent `device`.
  update(device, hostNowMs) {
    this.device = device;
    if (Number.isFinite(hostNowMs)) this.offsetMs = hostNowMs - Date.now();
    const r = this.root;
    r.dataset.dataId = device.dataId;
    r.querySelector('.title').textContent = `Meter ${device.dataId}`;
    r.querySelector('.line').textContent = device.line;
    const state = r.querySelector('.state');
    state.dataset.state = device.state;
    state.textContent = device.state;
    const values = device.values || {};
    for (const [name, cell] of this.cells) {
      const q = this.quantities.find((x) => x.name === name);
      cell.textContent = device.hasRound ? format.value(values[name], q.decimals) : '–';
    }
    const counters = r.querySelector('.counters');
    counters.replaceChildren();
    for (const [name, count] of Object.entries(device.counters || {})) {
      const dt = document.createElement('dt');
      dt.textContent = format.counterName(name);
      const dd = document.createElement('dd');
      dd.dataset.counter = name;
      dd.textContent = count;
      counters.append(dt, dd);
    }
    this.tick();
  }

  // The ages move on between updates.
  tick() {
    const d = this.device;
    if (!d) return;
    const now = Date.now() + this.offsetMs;
    const since = this.root.querySelector('.since');
    since.textContent = Number.isFinite(d.stateSinceUtcMs)
      ? `${d.state} since ${format.clock(d.stateSinceUtcMs)} (${format.duration(now - d.stateSinceUtcMs)})`
      : '';
    const age = this.root.querySelector('.age');
    age.textContent = d.hasRound ? `${format.duration(now - d.lastRoundUtcMs)} ago` : 'none yet';
    age.title = d.hasRound ? d.lastRoundLocal : '';
  }
}
