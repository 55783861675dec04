// The write form: one register (request 206) or several from it on (request 210), and the
// outcome as the endpoint reports it once the meter's answer was judged.

import { Unauthorized } from './api.js';

const kMaxValues = 123;

// The body for POST /devices/ID/write, or a string saying what is wrong with the input.
export function writeBody(addressText, valuesText) {
  const address = Number(addressText);
  if (!/^\s*\d+\s*$/.test(addressText) || address > 65535) return 'the register is a whole number from 0 to 65535';
  const parts = valuesText.split(',').map((v) => v.trim());
  if (parts.some((v) => !/^\d+$/.test(v) || Number(v) > 65535))
    return 'each value is a whole number from 0 to 65535, several separated by commas';
  if (parts.length > kMaxValues) return `at most ${kMaxValues} values in one write`;
  if (address + parts.length > 65536) return 'the registers written end past 65535';
  const values = parts.map(Number);
  return values.length === 1 ? { address, value: values[0] } : { address, values };
}

export class WriteForm {
  constructor(form, api, dataId, onProblem) {
    this.form = form;
    this.api = api;
    this.dataId = dataId;
    this.onProblem = onProblem;
    this.outcome = form.querySelector('.outcome');
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      this.send();
    });
  }

  say(text, kind) {
    this.outcome.textContent = text;
    this.outcome.dataset.outcome = kind;
  }

  async send() {
    const body = writeBody(this.form.querySelector('.address').value, this.form.querySelector('.values').value);
    if (typeof body === 'string') return this.say(body, 'invalid');
    const button = this.form.querySelector('button');
    button.disabled = true;
    this.say('sent, waiting for the meter', 'pending');
    try {
      const { status, answer } = await this.api.post(`/devices/${this.dataId}/write`, body);
      if (status === 200 && typeof answer.outcome === 'string') {
        const cause = answer.cause ? `: ${answer.cause}` : '';
        this.say(`${answer.outcome}${cause}`, answer.outcome.replace(/ /g, '-'));
      } else {
        this.say(`not sent: ${answer.error || 'HTTP ' + status}`, 'error');
      }
    } catch (e) {
      if (e instanceof Unauthorized) {
        this.say(`not sent: ${e.message}`, 'error');
        this.onProblem(e);
      } else {
        this.say(`not sent: ${e.message}`, 'error');
      }
    } finally {
      button.disabled = false;
    }
  }
}
