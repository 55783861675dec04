// The page in Debian's chromium against the host polling the simulator: the token, the card
// in units, the chart against the stored rows, offline and back, a write from the form, the
// CSV of the window. A screenshot of each case goes to the artifacts folder.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

import { Rig, browser, refusingProxy, screenshotPath, until } from './rig.mjs';

const kDataId = 7;
const kIntervalMs = 400;
const kToken = 'page-test-token-3f9c';
// The simulator's register words from address 10 on, frozen: distinct, so a quantity shown
// from the wrong word shows.
const kWords = [
  2301, 2312, 2323, 3987, 3999, 4011, 1234, 1345, 1456, 2811, 3003, 3145, 8959, 512, 603, 700, 1815, 9150, 979, 5002,
  45678, 123, 2345, 67,
];

describe('the page', () => {
  const rig = new Rig('page');
  let proxy;
  let chromium;
  let page;
  let base;
  let quantities;
  const foreign = [];
  const errors = [];

  const meter = () => page.locator(`.meter[data-data-id="${kDataId}"]`);
  const shown = (name) => meter().locator(`tr[data-quantity="${name}"] td.number`);
  const counter = async (name) => Number(await meter().locator(`dd[data-counter="${name}"]`).textContent());
  const shot = (name) => page.screenshot({ path: screenshotPath(name), fullPage: true });
  const expected = (q, word) => (word * q.factor).toFixed(q.decimals);

  before(async () => {
    const words = Object.fromEntries(kWords.map((w, i) => [10 + i, w]));
    const link = await rig.simulator(words);
    base = await rig.host({ link, dataId: kDataId, intervalMs: kIntervalMs, token: kToken });
    const answer = await fetch(`${base}/quantities`, { headers: { Authorization: `Bearer ${kToken}` } });
    quantities = (await answer.json()).quantities;
    proxy = await refusingProxy();
    chromium = await browser(proxy.address().port);
    page = await (await chromium.newContext({ viewport: { width: 1280, height: 900 }, acceptDownloads: true })).newPage();
    // Uncaught errors and what the browser refused (a content policy says so on the console);
    // the 401 of the wrong token is the browser's own line about a failed load.
    page.on('pageerror', (e) => errors.push(e.message));
    page.on('console', (m) => {
      if (m.type() === 'error' && !/Failed to load resource/.test(m.text())) errors.push(m.text());
    });
    page.on('request', (r) => {
      if (!r.url().startsWith(base + '/') && !r.url().startsWith('blob:') && !r.url().startsWith('data:'))
        foreign.push(r.url());
    });
  });

  after(async () => {
    if (chromium) await chromium.close();
    if (proxy) proxy.close();
    await rig.stop();
  });

  test('a wrong token is refused, the right one opens the page', async () => {
    await page.goto(base + '/');
    await page.locator('#token').waitFor({ state: 'visible' });
    await page.fill('#token-input', 'not-the-token');
    await page.click('#token button');
    await until(async () => /refused/.test(await page.textContent('#token-message')), 10000, 'the refusal shown');
    assert.equal(await meter().count(), 0, 'no card without the token');
    await shot('token-refused');

    await page.fill('#token-input', kToken);
    await page.click('#token button');
    await meter().waitFor({ state: 'visible' });
    assert.ok(await page.locator('#token').isHidden());
  });

  test('the card shows the simulator\'s words in their units', async () => {
    assert.equal(quantities.length, 24);
    await until(async () => (await meter().locator('.state').textContent()) === 'online', 10000, 'online');
    await until(async () => (await shown(quantities[0].name).textContent()) !== '–', 2 * kIntervalMs + 5000, 'values');
    for (const [i, q] of quantities.entries()) {
      const row = meter().locator(`tr[data-quantity="${q.name}"]`);
      assert.equal(await shown(q.name).textContent(), expected(q, kWords[q.address - 10]), q.name);
      assert.equal(await row.locator('td').last().textContent(), q.unit, q.name);
      assert.ok((await row.locator('td').first().textContent()).length > 2, `${q.name} has a plain name (${i})`);
    }
    assert.match(await meter().locator('.line').textContent(), /meter\.pty|\/dev\/pts\//);
    assert.match(await meter().locator('.age').textContent(), /ago/);
    assert.ok((await counter('rounds')) >= 1);
    await shot('card-online');
  });

  test('offline when the meter stops answering, and back', async () => {
    rig.sim.signal('SIGUSR1'); // mute
    await until(async () => (await meter().locator('.state').textContent()) === 'offline', 15000, 'offline');
    assert.match(await meter().locator('.since').textContent(), /offline since/);
    await shot('offline');

    // No rounds while it is muted: the chart holds exactly the rows stored.
    await until(
      async () => {
        await meter().locator('[data-window="3600000"]').click();
        await page.waitForTimeout(300);
        const stored = rig.storedRows(kDataId);
        const points = Number(await meter().locator('.chart').getAttribute('data-points'));
        return stored > 2 && points === stored;
      },
      15000,
      'as many points in the chart as rows stored',
    );
    await shot('chart');

    rig.sim.signal('SIGUSR2'); // answers again
    await until(async () => (await meter().locator('.state').textContent()) === 'online', 15000, 'online again');
    await shot('online-again');
  });

  test('a write from the form reaches the meter and the card shows it', async () => {
    const voltage = quantities.find((q) => q.address === 10);
    await meter().locator('.write .address').fill('10');
    await meter().locator('.write .values').fill('2222');
    await meter().locator('.write button').click();
    await until(async () => (await meter().locator('.outcome').textContent()) === 'confirmed', 10000, 'confirmed');
    const rounds = await counter('rounds');
    // The next round reads the new word, and the page shows it without a reload.
    await until(async () => (await shown(voltage.name).textContent()) === expected(voltage, 2222), 10000, 'new value');
    assert.ok((await counter('rounds')) <= rounds + 2, 'shown within two rounds of the write');
    await shot('write-confirmed');

    await meter().locator('.write .values').fill('70000');
    await meter().locator('.write button').click();
    assert.match(await meter().locator('.outcome').textContent(), /0 to 65535/);
  });

  test('the CSV of the window shown', async () => {
    const [download] = await Promise.all([page.waitForEvent('download'), meter().locator('.csv').click()]);
    const file = await download.path();
    const lines = fs.readFileSync(file, 'utf8').trim().split('\n');
    assert.match(lines[0], /^id,dataId,/);
    assert.ok(lines.length - 1 >= 3, `${lines.length - 1} rows`);
    assert.match(download.suggestedFilename(), new RegExp(`^meter-${kDataId}-.*\\.csv$`));
  });

  test('nothing was asked of another host, and nothing went wrong on the page', () => {
    assert.deepEqual(foreign, []);
    assert.deepEqual(errors, []);
  });
});

describe('the page without a token, over an hour of history', () => {
  const rig = new Rig('open');
  let proxy;
  let chromium;
  let page;
  const chart = () => page.locator('.meter[data-data-id="3"] .chart');
  const number = async (name) => Number(await chart().getAttribute(name));

  after(async () => {
    if (chromium) await chromium.close();
    if (proxy) proxy.close();
    await rig.stop();
  });

  test('opens on loopback without asking', async () => {
    const link = await rig.simulator({ 10: 2301 });
    // An hour of one-second rounds that ended half a minute ago: a gap, then the live rounds.
    const history = { rows: 3600, stepMs: 1000, endMs: Date.now() - 30000 };
    const base = await rig.host({ link, dataId: 3, intervalMs: kIntervalMs, history });
    proxy = await refusingProxy();
    chromium = await browser(proxy.address().port);
    page = await (await chromium.newContext({ viewport: { width: 1280, height: 900 } })).newPage();
    await page.goto(base + '/');
    await page.locator('.meter[data-data-id="3"]').waitFor({ state: 'visible' });
    assert.ok(await page.locator('#token').isHidden());
    await page.screenshot({ path: screenshotPath('no-token'), fullPage: true });
  });

  test('the hour in buckets, with the gap before the live rounds', async () => {
    await until(async () => (await number('data-rows')) > 3500, 10000, 'the stored hour in the chart');
    const width = (await chart().boundingBox()).width;
    const points = await number('data-points');
    assert.ok(points <= width && points < (await number('data-rows')), `${points} points for a chart ${width} wide`);
    assert.ok((await number('data-gaps')) >= 1, 'the line breaks where no rounds were stored');
    await page.screenshot({ path: screenshotPath('chart-hour'), fullPage: true });
  });

  test('zoomed in, each row its own point; and back', async () => {
    const over = (await page.locator('.meter[data-data-id="3"] .u-over').boundingBox());
    const y = over.y + over.height / 2;
    await page.mouse.move(over.x + over.width * 0.45, y);
    await page.mouse.down();
    await page.mouse.move(over.x + over.width * 0.55, y, { steps: 5 });
    await page.mouse.up();
    await page.locator('.meter[data-data-id="3"] .unzoom').waitFor({ state: 'visible' });
    await until(async () => (await number('data-rows')) < 1000, 10000, 'the zoomed window read again');
    const rows = await number('data-rows');
    assert.ok(rows > 100, `${rows} rows in a tenth of the hour`);
    assert.equal(await number('data-points'), rows);
    await page.screenshot({ path: screenshotPath('chart-zoomed'), fullPage: true });

    await page.locator('.meter[data-data-id="3"] .unzoom').click();
    await until(async () => (await number('data-rows')) > 3500, 10000, 'the whole hour again');
    assert.ok(await page.locator('.meter[data-data-id="3"] .unzoom').isHidden());
  });
});
