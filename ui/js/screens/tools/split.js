// @ts-check
// Split: the engine plans the parts (by year, month or top folder) without
// writing; the screen applies the largest part to that plan itself, and
// counts the parts of a split by size alone from the file's size.
import { pvProblem, tool } from "../../single.js";
import { besideTop, concat, damaged, dir, empty, head, html, icon, join, num, pill, raw, SAFE, seg, size, stat, stem, waiting } from "../../toolkit.js";

export const GB = 1024 ** 3;

const pad = (/** @type {number} */ n) => String(n).padStart(2, "0");

/** An offset in minutes east of UTC as ±HH:MM. @param {number} minutes */
export function offsetText(minutes) {
  const m = Math.abs(minutes);
  return `${minutes < 0 ? "-" : "+"}${pad(Math.floor(m / 60))}:${pad(m % 60)}`;
}

/** Every half hour from -12:00 to +14:00, and the three quarter-hour offsets. */
export const OFFSETS = (() => {
  const minutes = [];
  for (let m = -12 * 60; m <= 14 * 60; m += 30) minutes.push(m);
  minutes.push(5 * 60 + 45, 8 * 60 + 45, 12 * 60 + 45);
  return minutes.sort((a, b) => a - b).map(offsetText);
})();

/** The computer's present offset from UTC. */
export const localOffset = (now = new Date()) => offsetText(-now.getTimezoneOffset());

/** Digits with an optional decimal point: the only custom sizes there are. */
const DECIMAL = /^\s*(\d+(\.\d*)?|\.\d+)\s*$/;

/**
 * The custom size as typed, in GB; any other text ("1e3", "0x10", "+2",
 * "1,5") reads 0, for the figures and the button alike. @param {string} text
 */
const customNumber = (text) => (DECIMAL.test(String(text ?? "")) ? Number(String(text).trim()) : 0);

/** The largest part in bytes, or null for no limit. @param {{max: string, custom: string}} s */
export function limit(s) {
  if (s.max === "none") return null;
  if (s.max === "custom") return Math.max(0.5, customNumber(s.custom)) * GB;
  return Number(s.max) * GB;
}

/** @param {string} text */
const customValid = (text) => customNumber(text) >= 0.5;

/**
 * The parts the screen expects from the engine's plan and the limit.
 * @param {any[] | null} parts the plan's parts, or null for a split by size alone
 * @param {number} fileSize @param {number | null} max
 */
export function plan(parts, fileSize, max) {
  if (parts === null) {
    return { count: max ? Math.max(1, Math.ceil((fileSize || 0) / max)) : 1, rows: [], approx: true };
  }
  const sum = parts.reduce((total, p) => total + (Number(p?.estimated_bytes) || 0), 0);
  // A message filed in several groups is stored once but counted in each estimate.
  const scale = fileSize && sum > fileSize ? fileSize / sum : 1;
  let count = 0;
  let approx = false;
  const rows = parts.map((p) => {
    const bytes = (Number(p?.estimated_bytes) || 0) * scale;
    const over = max !== null && bytes > max;
    const cut = over ? Math.ceil(bytes / /** @type {number} */ (max)) : 1;
    count += cut;
    approx ||= over;
    return { label: String(p?.label ?? ""), bytes, messages: Number(p?.messages) || 0, over, cut };
  });
  return { count, rows, approx };
}

const BY = [["year", "Year"], ["month", "Month"], ["folder", "Top folder"], ["size", "Size only"]];
const BY_HINT = /** @type {Record<string, string>} */ ({
  year: "One file per year, by each message's date.",
  month: "One file per month: for very busy mailboxes.",
  folder: "One file per top-level folder, its subfolders included.",
  size: "Even parts of at most the size below, in folder order.",
});

/** @param {any} s */
function left(s) {
  const bySize = s.by === "size";
  const maxChoices = bySize
    ? [["5", "5 GB"], ["10", "10 GB"], ["20", "20 GB"], ["custom", "Custom"]]
    : [["none", "No limit"], ["5", "5 GB"], ["10", "10 GB"], ["custom", "Custom"]];
  const here = localOffset();
  return concat(
    html`<div class="field"><div class="label">Split by</div>${seg("by", /** @type {any} */ (BY), s.by)}`,
    html`<p class="hint">${BY_HINT[s.by]}</p></div>`,
    html`<div class="field"><div class="label">Largest part</div>${seg("max", /** @type {any} */ (maxChoices), s.max)}`,
    s.max === "custom"
      ? html`<div class="inp gap"><input type="text" data-field="custom" inputmode="decimal" aria-label="Largest part in GB" ${
        html`value="${s.custom}"><span class="muted">GB</span></div>`}`
      : "",
    html`<p class="hint">${bySize ? "Messages are never cut: one larger message gets a part of its own."
      : "A group over the limit is cut into numbered parts. Messages are never cut."}</p></div>`,
    s.by === "year" || s.by === "month"
      ? concat(
        html`<div class="field"><label class="label" for="tz">Time zone for dates</label><div class="inp">`,
        html`${icon("i-jobs")}<select id="tz" data-field="tz">${OFFSETS.map((o) =>
          html`<option value="${o}"${o === s.tz ? raw(" selected") : ""}>UTC${o}${o === here ? " (this computer)" : ""}</option>`)}`,
        html`</select></div><p class="hint">Decides which year a message sent near midnight on 31 December belongs to.</p></div>`)
      : "");
}

const EXACTLY_ONE = pill("ok", "Every message in exactly one file");

/** @param {any} s */
function right(s) {
  if (!s.item) return empty("Choose the PST to split. The preview shows every part before anything is written.");
  const max = limit(s);
  if (s.by === "size") {
    const p = plan(null, s.item.size, max);
    return concat(
      head("Preview", EXACTLY_ONE),
      html`<div class="stats s3">${[stat(`about ${num(p.count)}`, p.count === 1 ? "file" : "files"),
        stat(size(max), "at most, each"), stat(num(s.report?.store?.item_count ?? 0), "messages")]}</div>`,
      html`<p class="hint">Exact sizes are measured while it runs; no part goes over the limit.</p>`);
  }
  if (!s.report || s.pvBusy) return concat(head("Preview"), waiting("Planning the parts..."));
  if (!s.pv) return html``;
  if (!s.pv.report) return concat(head("Preview"), pvProblem(s));
  const p = plan(s.pv.report.details?.parts ?? [], s.item.size, max);
  const biggest = Math.max(1, ...p.rows.map((r) => r.bytes));
  return concat(
    html`<div class="card-head"><span><b>Preview</b> <span class="muted">${p.approx ? "about " : ""}${num(p.count)}${
      p.count === 1 ? " file" : " files"}</span></span>${EXACTLY_ONE}</div>`,
    html`<div class="parts">${p.rows.map((r) => concat(
      html`<div class="part"><b title="${r.label}">${r.label}</b>`,
      html`<div class="bar"><i${r.over ? raw(' class="over"') : ""} data-w="${Math.max(2, (r.bytes / biggest) * 100)}"></i></div>`,
      html`<span class="r">${size(r.bytes)}</span><span class="r">${num(r.messages)} msgs</span></div>`,
      r.over ? html`<p class="hint cut">${r.label} will be cut into about ${num(r.cut)} ${r.cut === 1 ? "part" : "parts"}.</p>` : ""))}</div>`,
    besideTop(p.rows.reduce((sum, r) => sum + r.messages, 0), Number(s.report.store?.item_count ?? -1)),
    html`<p class="hint">Sizes are estimates; the real parts are measured while it runs.</p>`);
}

/** @param {any} s @returns {[string, string]} */
export function button(s) {
  const label = "Split";
  if (!s.item) return [label, "Choose a PST first"];
  if (s.report && damaged(s.report)) return [label, "This file is damaged: repair it first"];
  if (s.max === "custom" && !customValid(s.custom)) return [label, "Enter a size of at least 0.5 GB"];
  if (!s.out) return [label, "Choose where to save"];
  const bySize = s.by === "size";
  if (!bySize && (s.pvBusy || !s.report)) return [label, "Planning..."];
  if (!bySize && !s.pv?.report) return [label, "The preview did not finish"];
  const p = plan(bySize ? null : s.pv.report.details?.parts ?? [], s.item.size, limit(s));
  return [`Split into ${p.approx ? "about " : ""}${num(p.count)}${p.count === 1 ? " file" : " files"}`, ""];
}

/** @param {any} s */
const offsetFor = (s) => (s.by === "year" || s.by === "month" ? s.tz : null);

/** @param {any} s */
export function spec(s) {
  const max = limit(s);
  return {
    op: "split", source: s.item.path, out_dir: s.out, by: s.by === "size" ? null : s.by,
    max_size: max === null ? null : `${Math.round(max / 1024 ** 2)}M`, utc_offset: offsetFor(s),
  };
}

export const CONFIG = {
  id: "split",
  pick: "pst",
  accept: ["pst"],
  chooseLabel: "Choose the PST to split",
  wrongKind: "Split works on PST files. Turn an OST into a PST first (OST to PST).",
  safe: [SAFE.original, ["i-shield", "Each part checked before it is saved"]],
  // The computer's offset when the screen opens: a change of daylight
  // saving since the page loaded must not part the mark from the offset sent.
  init: () => ({ by: "year", max: "none", custom: "8", tz: localOffset() }),
  out: {
    label: "Save the parts in", icon: "i-folder", what: "folder",
    def: (/** @type {any} */ s) => join(dir(s.item.path), `${stem(s.item.path)} parts`),
  },
  choice: (/** @type {string} */ name, /** @type {string} */ value, /** @type {any} */ s) => {
    if (name === "by" && value === "size" && s.max === "none") s.max = "10";
  },
  previewOn: ["by", "tz"],
  preview: (/** @type {any} */ s) => s.by === "size" ? null : {
    op: "split", source: s.item.path, out_dir: s.out || join(dir(s.item.path), "parts"), by: s.by, utc_offset: offsetFor(s),
  },
  spec,
  button,
  left,
  right,
};

/** @param {HTMLElement} view @param {any} app @param {{items?: any[]}} params */
export const render = (view, app, params) => tool(view, app, params, CONFIG);
