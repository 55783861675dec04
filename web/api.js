// The control endpoint as the page calls it: every call carries the token once one is given.
// The token lives in this object only, never in the browser's storage: a reload asks again.

export class Unauthorized extends Error {
  constructor(message) {
    super(message);
    this.name = 'Unauthorized';
  }
}

// An answer that is not 2xx, with the endpoint's own {"error": "..."} text where it gave one.
export class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.name = 'HttpError';
    this.status = status;
  }
}

export class Api {
  constructor(base) {
    this.base = base;
    this.token = '';
  }

  headers(extra) {
    const h = new Headers(extra);
    if (this.token) h.set('Authorization', 'Bearer ' + this.token);
    return h;
  }

  // The fetch itself; a 401 throws Unauthorized, other answers are the caller's.
  async raw(path, init = {}) {
    const response = await fetch(this.base + path, { ...init, headers: this.headers(init.headers), cache: 'no-store' });
    if (response.status === 401) throw new Unauthorized(await errorText(response));
    return response;
  }

  async json(path, init) {
    const response = await this.raw(path, init);
    if (!response.ok) throw new HttpError(response.status, await errorText(response));
    return response.json();
  }

  async post(path, body) {
    const response = await this.raw(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    // A refused write is an answer too: the form shows it.
    let answer = null;
    try {
      answer = await response.json();
    } catch {
      answer = { error: `HTTP ${response.status} without a JSON body` };
    }
    return { status: response.status, answer };
  }

  async blob(path) {
    const response = await this.raw(path);
    if (!response.ok) throw new HttpError(response.status, await errorText(response));
    return response.blob();
  }
}

async function errorText(response) {
  const text = await response.text();
  try {
    const value = JSON.parse(text);
    if (value && typeof value.error === 'string') return value.error;
  } catch {
    // not JSON: the text as it came
  }
  return text.trim() || `HTTP ${response.status}`;
}
