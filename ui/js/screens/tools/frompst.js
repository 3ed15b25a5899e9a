// @ts-check
// PST to EML, MBOX, MSG: every message of a PST or OST saved in one ZIP,
// keeping the folders. The card comes from the file's own check.
import { tool } from "../../single.js";
import { concat, damaged, dir, empty, head, html, icon, join, num, optCards, pill, SAFE, stem, waiting } from "../../toolkit.js";
import { toRepair } from "./convert.js";

export const FORMATS = [
  ["eml", "EML", "One file per message. Opens in almost any mail app; good for records."],
  ["mbox", "MBOX", "One file per folder. For Thunderbird and Apple Mail."],
  ["msg", "MSG", "Outlook's own format. Double-click a message to open it in Outlook."],
];

const ROWS_MAX = 9;

/** Folders that hold messages of their own, depth first, as [path, items]. @param {any[]} folders @param {string} [parent] */
export function paths(folders, parent = "") {
  /** @type {[string, number][]} */
  const rows = [];
  for (const f of Array.isArray(folders) ? folders : []) {
    const path = parent ? `${parent}/${f?.name ?? ""}` : String(f?.name ?? "");
    if (Number(f?.items)) rows.push([path, Number(f.items)]);
    rows.push(...paths(f?.folders, path));
  }
  return rows;
}

/** @param {any} s */
const upper = (s) => String(s.format).toUpperCase();

/** @param {any} s */
function right(s) {
  if (!s.item) return empty("Choose the PST or OST. Every message is written out and read back to check it.");
  if (!s.report) return concat(head("Inside the ZIP"), waiting("Checking the file..."));
  if (damaged(s.report)) {
    return concat(head("Inside the ZIP", pill("bad", "Damaged")), toRepair("Repair it first", "This file has damage. ",
      ` recovers every complete message into a new PST, which you can then save as ${upper(s)}.`));
  }
  const rows = paths(s.report.store?.folders ?? []);
  const mbox = s.format === "mbox";
  return concat(
    head("Inside the ZIP", pill("ok", "Every message checked")),
    html`<div class="tree mono">${rows.length
      ? rows.slice(0, ROWS_MAX).map(([path, n]) => mbox
        ? html`<div>${icon("i-doc")}<span>${path}.mbox</span><span class="n">${num(n)} ${n === 1 ? "message" : "messages"}</span></div>`
        : html`<div>${icon("i-folder")}<span>${path}/</span><span class="n">${num(n)} .${s.format} ${n === 1 ? "file" : "files"}</span></div>`)
      : html`<div class="muted">No messages in this file.</div>`}</div>`,
    rows.length > ROWS_MAX ? html`<p class="hint">And ${num(rows.length - ROWS_MAX)} more folders.</p>` : "",
    html`<p class="hint">Search folders are skipped: they only point to mail stored in other folders.</p>`);
}

/** @param {any} s @returns {[string, string]} */
export function button(s) {
  const label = `Save as ${upper(s)}`;
  if (!s.item) return [label, "Choose a PST or OST first"];
  if (!s.report) return [label, "Checking..."];
  if (damaged(s.report)) return [label, "Damaged: repair it first"];
  if (!s.out) return [label, "Choose where to save"];
  return [`Save ${num(s.report.store?.item_count ?? 0)} messages as ${upper(s)}`, ""];
}

export const CONFIG = {
  id: "frompst",
  pick: "pstost",
  accept: ["pst", "ost"],
  chooseLabel: "Choose the PST or OST",
  wrongKind: "This tool saves the mail of a PST or OST file.",
  safe: [SAFE.original, ["i-shield", "Every message read back and compared"]],
  init: { format: "eml" },
  out: {
    label: "Save to", icon: "i-archive", what: "zip",
    def: (/** @type {any} */ s) => join(dir(s.item.path), `${stem(s.item.path)}-${String(s.format).toLowerCase()}.zip`),
  },
  outDependsOn: ["format"],
  left: (/** @type {any} */ s) =>
    html`<div class="field"><div class="label">Format</div>${optCards("format", /** @type {any} */ (FORMATS), s.format)}</div>`,
  right,
  spec: (/** @type {any} */ s) => ({ op: "export", source: s.item.path, out: s.out, format: s.format }),
  button,
};

/** @param {HTMLElement} view @param {any} app @param {{items?: any[]}} params */
export const render = (view, app, params) => tool(view, app, params, CONFIG);
