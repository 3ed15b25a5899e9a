// @ts-check
// The small helpers every screen shares: escaping, icons, the formats of
// numbers, sizes, days and type badges, and the toast. No state but the toast.

const ENTITIES = /** @type {Record<string, string>} */ ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" });

/** Text made safe for markup, attribute values included. @param {unknown} value */
export function esc(value) {
  return String(value).replace(/[&<>"']/g, (c) => ENTITIES[c]);
}

/** The markup of a sprite icon; `id` and `cls` are the page's own constants. */
export function icon(id, cls = "ic") {
  return `<svg class="${cls}" aria-hidden="true"><use href="#${id}"/></svg>`;
}

const GROUPED = new Intl.NumberFormat("en-US", { maximumFractionDigits: 3 });

/** A number the English way: 1,234,567.125. @param {number} n */
export function num(n) {
  return GROUPED.format(Number(n));
}

const UNITS = ["bytes", "KB", "MB", "GB", "TB"];

/** A size in steps of 1024; the empty text for 0 or no value. @param {number | null | undefined} bytes */
export function size(bytes) {
  if (!bytes) return "";
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  if (unit === 0) return `${Math.round(value)} bytes`;
  // The unit and the one-decimal form are chosen before rounding: 10,239 bytes read 10.0 KB.
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${UNITS[unit]}`;
}

const LABELS = /** @type {Record<string, string>} */ ({ mbox: "MBX", folder: "DIR", other: "?" });

/** The type badge of a file's kind; `cls` is "sm", "lg" or empty. @param {string} kind */
export function badge(kind, cls = "") {
  const classes = ["ft", kind, cls].filter(Boolean).map(esc).join(" ");
  return `<span class="${classes}">${esc(LABELS[kind] ?? kind)}</span>`;
}

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

/** A moment (ms since 1970) as Today, Yesterday or a short date such as Mar 5. @param {number} t */
export function when(t, now = Date.now()) {
  const day = new Date(t);
  const today = new Date(now);
  const sameDay = (/** @type {Date} */ a, /** @type {Date} */ b) =>
    a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
  if (sameDay(day, today)) return "Today";
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
  if (sameDay(day, yesterday)) return "Yesterday";
  return `${MONTHS[day.getMonth()]} ${day.getDate()}`;
}

/** @type {ReturnType<typeof setTimeout> | undefined} */
let toastTimer;

/** Shows `text` (never as markup) for `ms` milliseconds, replacing any toast shown now. */
export function toast(text, ms = 3200) {
  document.querySelector(".toast")?.remove();
  const block = document.createElement("div");
  block.className = "toast";
  block.setAttribute("role", "status");
  block.textContent = text;
  document.body.append(block);
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => block.remove(), ms);
}
