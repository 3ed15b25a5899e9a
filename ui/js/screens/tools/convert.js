// @ts-check
// OST to PST: every item written again as a PST any Outlook opens; given a
// PST it makes a fresh copy. The card comes from the file's own check.
import { tool } from "../../single.js";
import { folderIcon } from "../../viewer/logic.js";
import {
  besideTop, concat, damaged, dir, empty, head, html, icon, join, locked, note, num, pill, size, stat, stem, total, unlockFor, waiting,
} from "../../toolkit.js";

const TOP_MAX = 10;

/** The note that sends a damaged file to Repair. @param {string} title @param {string} before @param {string} after */
export const toRepair = (title, before, after) => note("i-warn", title,
  html`${before}<button type="button" class="lnkbtn" data-go-tool="repair">Repair</button>${after}`, "bad");

/** @param {any} s */
function right(s) {
  if (!s.item) return empty("Choose the OST file. It can come from another computer or an account that no longer exists.");
  if (!s.report) return concat(head("Preview"), waiting("Checking the file..."));
  if (damaged(s.report)) {
    return concat(head("Preview", pill("bad", "Damaged")), toRepair("Use Repair for this file",
      "It has damage, and a conversion needs a file that reads cleanly. ",
      " reads OST files too and recovers every complete message into a PST."));
  }
  const store = s.report.store ?? {};
  const folders = Array.isArray(store.folders) ? store.folders : [];
  // The engine's plan, once it is in, gives the figure the job will copy.
  const planned = Number(s.pv?.report?.details?.messages);
  const items = Number.isFinite(planned) ? planned : store.item_count ?? 0;
  return concat(
    head("Preview", pill("ok", "Every item compared after writing")),
    html`<div class="stats s3">${[stat(num(items), "items"), stat(num(store.folder_count ?? 0), "folders"),
      stat(size(s.report.input?.size_bytes), "size")]}</div>`,
    Number.isFinite(planned) ? besideTop(planned, Number(store.item_count ?? -1)) : "",
    html`<div class="sub">Folders</div><div class="tree">${folders.slice(0, TOP_MAX).map((/** @type {any} */ f) =>
      html`<div>${icon(folderIcon(f))}<span>${f?.name ?? ""}</span><span class="n">${num(total(f))}</span></div>`)}</div>`,
    // A cut list says by how much, as the File screen's does.
    folders.length > TOP_MAX
      ? html`<div class="more muted">And ${num(folders.length - TOP_MAX)} more folder${folders.length - TOP_MAX === 1 ? "" : "s"}</div>`
      : "",
    html`<p class="hint">Folder view settings and rules stay behind; every item comes across. ${
      "The PST shows in Outlook under its file name."}</p>`);
}

/**
 * The note under the file: an OST needs neither its account nor Outlook; a
 * PST is copied afresh. A file that asked for a password is not told that
 * none is needed.
 * @param {any} s
 */
export function left(s) {
  if (s.item?.kind === "pst") {
    return note("i-check", "A fresh copy", "Every item is written again into a new PST. Outlook does not need to be running.");
  }
  const asked = Boolean(locked(s.report) || (s.item && unlockFor([s.item.path])));
  return note("i-check", asked ? "No account needed" : "No account or password needed",
    "The OST can come from another computer or an account that no longer exists. Outlook does not need to be running.");
}

/** @param {any} s @returns {[string, string]} */
export function button(s) {
  const label = "Convert to PST";
  if (!s.item) return [label, "Choose an OST file first"];
  if (!s.report) return [label, "Checking..."];
  if (damaged(s.report)) return [label, "Damaged: use Repair"];
  if (!s.out) return [label, "Choose where to save"];
  return [label, ""];
}

export const CONFIG = {
  id: "convert",
  pick: "pstost",
  accept: ["ost", "pst"],
  chooseLabel: "Choose the OST file",
  fileLabel: (/** @type {any} */ s) => (s.item?.kind === "pst" ? "PST file" : "OST file"),
  wrongKind: "OST to PST works on OST files (a PST gives a fresh copy).",
  // A PST given for a fresh copy is the file left as it was, not an OST.
  safe: (/** @type {any} */ s) => [["i-lock", s.item?.kind === "pst" ? "PST never changed" : "OST never changed"],
    ["i-shield", "Opens in any Outlook"]],
  out: {
    label: "Save to", icon: "i-doc", what: "pst",
    def: (/** @type {any} */ s) =>
      join(dir(s.item.path), `${stem(s.item.path)}${s.item.kind === "pst" ? " (copy)" : ""}.pst`),
  },
  left,
  right,
  spec: (/** @type {any} */ s) => ({ op: "convert", source: s.item.path, out: s.out }),
  preview: (/** @type {any} */ s) => (damaged(s.report) ? null
    : { op: "convert", source: s.item.path, out: s.out || CONFIG.out.def(s) }),
  button,
};

/** @param {HTMLElement} view @param {any} app @param {{items?: any[]}} params */
export const render = (view, app, params) => tool(view, app, params, CONFIG);
