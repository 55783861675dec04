// The page: a card, a chart and a write form per meter, kept live by the host's events.
// Names, units and decimals of the quantities come from the host (GET /quantities).

import { Api, Unauthorized } from './api.js';
import { MeterCard } from './card.js';
import { HistoryChart } from './chart.js';
import { EventStream } from './events.js';
import { WriteForm } from './writeform.js';

// The page's own folder: the endpoint's paths are relative to it (a proxy may put it under one).
const api = new Api(location.pathname.replace(/\/[^/]*$/, ''));
const meters = new Map(); // dataId -> {card, chart, form}
let quantities = [];
let stream = null;
let ticker = 0;

const $ = (id) => document.getElementById(id);

function link(state, detail) {
  const el = $('link');
  el.dataset.state = state;
  el.textContent = detail ? `${state}: ${detail}` : state;
}

function problem(text) {
  const el = $('problem');
  el.hidden = !text;
  el.textContent = text || '';
}

function askToken(message) {
  if (stream) stream.stop();
  stream = null;
  link('needs token', '');
  $('token').hidden = false;
  $('token-message').textContent = message;
  $('token-input').focus();
}

function onProblem(e) {
  if (e instanceof Unauthorized) askToken(api.token ? `The host refused this token: ${e.message}` : '');
}

function meter(device) {
  let m = meters.get(device.dataId);
  if (m) return m;
  const section = $('meter-template').content.firstElementChild.cloneNode(true);
  $('meters').append(section);
  m = {
    card: new MeterCard(section, quantities),
    chart: new HistoryChart(section.querySelector('.history'), api, device.dataId, quantities, onProblem),
    form: new WriteForm(section.querySelector('.write'), api, device.dataId, onProblem),
  };
  meters.set(device.dataId, m);
  return m;
}

function show(device, hostNowMs) {
  const m = meter(device);
  const before = m.card.device;
  m.card.update(device, hostNowMs);
  if (!before || before.lastRoundUtcMs !== device.lastRoundUtcMs || before.state !== device.state)
    m.chart.onRound(hostNowMs);
}

async function start() {
  let list;
  try {
    quantities = (await api.json('/quantities')).quantities;
    list = await api.json('/devices');
  } catch (e) {
    if (e instanceof Unauthorized) return askToken(api.token ? `The host refused this token: ${e.message}` : '');
    link('unreachable', e.message);
    problem(`The host did not answer: ${e.message}. Reload the page to try again.`);
    return;
  }
  $('token').hidden = true;
  problem('');
  if (list.devices.length === 0) problem('The host polls no meters.');
  for (const device of list.devices) show(device, list.nowUtcMs);
  stream = new EventStream(api, {
    onEvent: (name, data) => {
      if (name === 'device') show(data.device, data.nowUtcMs);
    },
    onLink: (state, detail) => {
      if (state === 'refused') return askToken(`The host refused this token: ${detail}`);
      link(state, detail);
    },
  });
  stream.start();
  clearInterval(ticker);
  ticker = setInterval(() => {
    for (const m of meters.values()) m.card.tick();
  }, 1000);
}

$('token').addEventListener('submit', (event) => {
  event.preventDefault();
  api.token = $('token-input').value.trim();
  $('token-input').value = '';
  $('token-message').textContent = 'checking';
  start();
});

start();
