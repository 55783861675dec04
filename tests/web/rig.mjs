// What the page tests run: qlt507d-sim on a pseudo-terminal, qlt507d-host polling it with its
// endpoint on loopback, and Debian's chromium kept on this machine. Every program started here
// is ended here, by its pid.

import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: the test is run by CTest`);
  return value;
};

export const paths = {
  host: env('QLT507D_HOST'),
  fill: env('QLT507D_FILL_HISTORY'),
  sim: env('QLT507D_SIM'),
  plugin: env('QLT507D_PLUGIN'),
  chromium: env('QLT507D_CHROMIUM'),
  modules: env('QLT507D_WEB_TEST_MODULES'),
  artifacts: env('QLT507D_ARTIFACTS'),
};

const started = new Set();
function end(child) {
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
}
process.on('exit', () => {
  for (const child of started) end(child);
});

// A child whose output is kept; resolves `waitFor` when a line matches.
class Child {
  constructor(file, args, name) {
    this.name = name;
    this.out = '';
    this.err = '';
    this.process = spawn(file, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    started.add(this.process);
    this.exited = new Promise((resolve) =>
      this.process.on('exit', (code, signal) => {
        started.delete(this.process);
        resolve({ code, signal });
      }),
    );
    this.process.stdout.on('data', (d) => (this.out += d));
    this.process.stderr.on('data', (d) => (this.err += d));
  }

  get pid() {
    return this.process.pid;
  }

  // The first match of `pattern` in stdout or stderr, waiting at most `ms`.
  async waitFor(pattern, ms = 20000) {
    const deadline = Date.now() + ms;
    for (;;) {
      const m = pattern.exec(this.out) || pattern.exec(this.err);
      if (m) return m;
      if (this.process.exitCode !== null) throw new Error(`${this.name} ended: ${this.err}`);
      if (Date.now() > deadline) throw new Error(`${this.name}: no ${pattern} within ${ms} ms: ${this.err}`);
      await sleep(50);
    }
  }

  signal(name) {
    process.kill(this.pid, name);
  }

  async stop() {
    end(this.process);
    return this.exited;
  }
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits until `check` gives something other than false, null or undefined.
export async function until(check, ms, what) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    last = await check();
    if (last !== false && last !== null && last !== undefined) return last;
    if (Date.now() > deadline) throw new Error(`not within ${ms} ms: ${what}`);
    await sleep(100);
  }
}

export class Rig {
  constructor(name) {
    this.dir = fs.mkdtempSync(path.join(process.env.TMPDIR || '/tmp', `qlt507d-web-${name}-`));
    this.children = [];
  }

  file(name, text, mode = 0o600) {
    const p = path.join(this.dir, name);
    fs.writeFileSync(p, text, { mode });
    return p;
  }

  // The simulator, frozen at `words` (address -> word), on a pty reached through a link.
  async simulator(words) {
    const link = path.join(this.dir, 'meter.pty');
    const args = ['--link', link, '--freeze'];
    for (const [address, word] of Object.entries(words)) args.push('--set', `${address}=${word}`);
    const sim = new Child(paths.sim, args, 'qlt507d-sim');
    this.children.push(sim);
    await sim.waitFor(/listening on (\S+)/);
    this.sim = sim;
    return link;
  }

  // The host polling `link` as `dataId` every `intervalMs`, its endpoint on 127.0.0.1 on a port
  // the kernel picks; resolves to the page's address. `history`: {rows, stepMs, endMs} written
  // into its store before it starts.
  async host({ link, dataId, intervalMs, token, history }) {
    const config = this.file(
      'host.json',
      JSON.stringify({
        devices: [{ dataId, portSetting: { device: link, timeoutMs: 150, byteTimeoutMs: 50 } }],
        history: { commitMs: 200 },
      }),
    );
    this.store = path.join(this.dir, 'store.db');
    if (history) {
      const { rows, stepMs, endMs } = history;
      execFileSync(paths.fill, [this.store, String(dataId), String(rows), String(stepMs), String(endMs)]);
    }
    const args = ['--plugin', paths.plugin, '--config', config, '--store', this.store, '--interval', String(intervalMs)];
    args.push('--quiet', '--offline-after', '2', '--listen', '127.0.0.1:0');
    if (token) args.push('--token-file', this.file('token', token + '\n'));
    const host = new Child(paths.host, args, 'qlt507d-host');
    this.children.push(host);
    const m = await host.waitFor(/control endpoint on .* and 127\.0\.0\.1:(\d+)/);
    this.hostProcess = host;
    this.base = `http://127.0.0.1:${m[1]}`;
    return this.base;
  }

  // History rows stored for `dataId`, read beside the host with sqlite3.
  storedRows(dataId) {
    const out = execFileSync('sqlite3', ['-readonly', this.store, `SELECT count(*) FROM history WHERE data_id = ${dataId}`]);
    return Number(String(out).trim());
  }

  async stop() {
    for (const child of this.children.reverse()) await child.stop();
    this.children = [];
  }
}

// A listener that takes every connection and closes it: chromium's proxy, so nothing it tries
// on its own leaves the machine.
export async function refusingProxy() {
  const server = net.createServer((socket) => socket.destroy());
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

export async function browser(proxyPort) {
  const require = createRequire(path.join(paths.modules, 'node_modules', 'playwright-core', 'package.json'));
  const { chromium } = require('playwright-core');
  return chromium.launch({
    executablePath: paths.chromium,
    headless: true,
    args: [
      `--proxy-server=127.0.0.1:${proxyPort}`,
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
      '--disable-background-networking',
      '--disable-component-update',
      '--no-first-run',
      '--disable-sync',
      '--metrics-recording-only',
      '--disable-default-apps',
    ],
  });
}

export function screenshotPath(name) {
  fs.mkdirSync(paths.artifacts, { recursive: true });
  return path.join(paths.artifacts, `${name}.png`);
}
