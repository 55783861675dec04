// How the page writes numbers, times and names.

// A value with the quantity's decimals; an absent one as a dash.
export function value(number, decimals) {
  if (typeof number !== 'number' || !Number.isFinite(number)) return '–';
  return number.toFixed(Math.max(0, Math.min(decimals ?? 0, 6)));
}

// The quantity's own label where the host gives one, else its ASCII name in words:
// "voltage_ab" reads "Voltage AB" (the phase letters in capitals).
export function plainName(quantity) {
  if (quantity.label) return quantity.label;
  const words = quantity.name.split('_').map((w) => (w.length <= 2 && /^[a-c]+$/.test(w) ? w.toUpperCase() : w));
  const text = words.join(' ');
  return text.charAt(0).toUpperCase() + text.slice(1);
}

// "4 s", "3 min 5 s", "2 h 10 min", "3 d 4 h": two units at most.
export function duration(ms) {
  if (!Number.isFinite(ms)) return '';
  if (ms < 0) ms = 0;
  if (ms < 10000) return (ms / 1000).toFixed(1) + ' s';
  const s = Math.floor(ms / 1000);
  const units = [
    [86400, 'd'],
    [3600, 'h'],
    [60, 'min'],
    [1, 's'],
  ];
  const parts = [];
  let rest = s;
  for (const [size, name] of units) {
    if (parts.length === 2) break;
    const n = Math.floor(rest / size);
    if (n > 0 || parts.length > 0) {
      parts.push(`${n} ${name}`);
      rest -= n * size;
    }
  }
  return parts.join(' ');
}

// The browser's local time of a UTC instant, with the date when it is not today.
export function clock(utcMs) {
  const d = new Date(utcMs);
  const time = d.toLocaleTimeString([], { hour12: false });
  return d.toDateString() === new Date().toDateString() ? time : `${d.toLocaleDateString()} ${time}`;
}

// A counter's JSON name in words: "crcErrors" reads "crc errors".
export function counterName(name) {
  return name.replace(/([a-z])([A-Z])/g, '$1 $2').toLowerCase();
}

// ISO 8601 in UTC without milliseconds, for file names.
export function stamp(utcMs) {
  return new Date(utcMs).toISOString().replace(/\.\d+Z$/, 'Z').replace(/:/g, '');
}
