// @ts-check
// The small helpers every screen shares: escaping, icons, the formats of
// numbers, sizes, days and type badges, and the toast. No state but the toast.

const ENTITIES = /** @type {Record<string, string>} */ ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" });

/** Text made safe for markup, attribute values included. @param {unknown} value */
export function esc(value) {
  return String(value).replace(/[&<>"']/g, (c) => ENTITIES[c]);
}

/**
 * Markup the page made itself. Only `html` and `raw` make it; every other
 * value that reaches `html` or `put` is outside text and is escaped, so a
 * text can never become markup by being passed where markup goes.
 */
export class Markup {
  /** @param {string} text */
  constructor(text) {
    /** @readonly */
    this.text = text;
  }

  toString() {
    return this.text;
  }
}

/**
 * What may stand in a slot of `html`: markup as it is, a list piece by
 * piece, null and undefined as nothing, anything else as escaped text.
 * @typedef {Markup | string | number | boolean | null | undefined | readonly any[]} Piece
 */

/** @param {Piece} value @returns {string} */
function piece(value) {
  if (value instanceof Markup) return value.text;
  if (Array.isArray(value)) return value.map(piece).join("");
  if (value === null || value === undefined) return "";
  return esc(value);
}

/**
 * The page's one way to build markup: a tagged template whose slots are
 * escaped unless they hold markup. Attributes still need their quotes.
 * @param {TemplateStringsArray} strings @param {...Piece} values
 */
export function html(strings, ...values) {
  let out = strings[0];
  values.forEach((value, i) => {
    out += piece(value) + strings[i + 1];
  });
  return new Markup(out);
}

/** Pieces one after the other, as one markup: what `+` would make a plain text of. @param {...Piece} pieces */
export const concat = (...pieces) => new Markup(pieces.map(piece).join(""));

/** The page's own constant markup, marked as such. Never for outside text. @param {string} text */
export const raw = (text) => new Markup(String(text));

/** Puts markup into an element; a plain text is escaped first. @param {Element} el @param {Piece} markup */
export function put(el, markup) {
  el.innerHTML = piece(markup);
}

/** The markup of a sprite icon; `id` and `cls` are the page's own constants. */
export function icon(id, cls = "ic") {
  return html`<svg class="${cls}" aria-hidden="true"><use href="#${id}"/></svg>`;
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
  const classes = ["ft", kind, cls].filter(Boolean).join(" ");
  return html`<span class="${classes}">${LABELS[kind] ?? kind}</span>`;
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
