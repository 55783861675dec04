// The host's Server-Sent Events (GET /events) read through fetch rather than EventSource,
// which cannot send the Authorization header. The host sends a keep-alive comment every few
// seconds; a stream silent for longer than `silenceMs` is taken as lost and opened again.

import { Unauthorized } from './api.js';

export class EventStream {
  // onEvent(name, data) for each event; onLink('live' | 'reconnecting' | 'refused', detail).
  constructor(api, { onEvent, onLink, silenceMs = 45000, retryMs = 1000, maxRetryMs = 15000 }) {
    this.api = api;
    this.onEvent = onEvent;
    this.onLink = onLink;
    this.silenceMs = silenceMs;
    this.retryMs = retryMs;
    this.maxRetryMs = maxRetryMs;
    this.stopped = false;
  }

  start() {
    this.loop();
  }

  stop() {
    this.stopped = true;
    if (this.controller) this.controller.abort();
  }

  async loop() {
    let wait = this.retryMs;
    while (!this.stopped) {
      try {
        await this.once();
        wait = this.retryMs;
        this.onLink('reconnecting', 'the host closed the stream');
      } catch (e) {
        if (e instanceof Unauthorized) {
          this.onLink('refused', e.message);
          return;
        }
        if (this.stopped) return;
        this.onLink('reconnecting', e.message);
      }
      await new Promise((resolve) => setTimeout(resolve, wait));
      wait = Math.min(wait * 2, this.maxRetryMs);
    }
  }

  async once() {
    this.controller = new AbortController();
    let timer = 0;
    const arm = () => {
      clearTimeout(timer);
      timer = setTimeout(() => this.controller.abort(), this.silenceMs);
    };
    arm();
    try {
      const response = await this.api.raw('/events', {
        headers: { Accept: 'text/event-stream' },
        signal: this.controller.signal,
      });
      if (!response.ok) throw new Error(`HTTP ${response.status}: ${(await response.text()).trim()}`);
      this.onLink('live', '');
      const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
      let buffer = '';
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return;
        arm();
        buffer += value;
        let end;
        while ((end = buffer.search(/\r?\n\r?\n/)) >= 0) {
          const block = buffer.slice(0, end);
          buffer = buffer.slice(end).replace(/^\r?\n\r?\n/, '');
          this.dispatch(block);
        }
      }
    } finally {
      clearTimeout(timer);
    }
  }

  // One event block: "event:" and "data:" lines; lines that begin with ':' are comments.
  dispatch(block) {
    let name = 'message';
    const data = [];
    for (const line of block.split(/\r?\n/)) {
      if (line.startsWith(':')) continue;
      const colon = line.indexOf(':');
      const field = colon < 0 ? line : line.slice(0, colon);
      const value = colon < 0 ? '' : line.slice(colon + 1).replace(/^ /, '');
      if (field === 'event') name = value;
      else if (field === 'data') data.push(value);
    }
    if (data.length === 0) return;
    let parsed;
    try {
      parsed = JSON.parse(data.join('\n'));
    } catch {
      return;
    }
    this.onEvent(name, parsed);
  }
}
