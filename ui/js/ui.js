// @ts-check
// Small helpers shared by the screens.

const ENTITIES = /** @type {Record<string, string>} */ ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" });

/** Text made safe for markup, attribute values included. @param {unknown} value */
export function esc(value) {
  return String(value).replace(/[&<>"']/g, (c) => ENTITIES[c]);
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
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${UNITS[unit]}`;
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
