// @ts-check
// Remove duplicates: the engine compares every message with the chosen rule
// without writing; the card shows what would go and the largest groups, and
// the job writes a copy without them.
import { pvProblem, tool } from "../../single.js";
import {
  concat, damaged, dir, empty, head, html, isRecord, join, note, num, optCards, pill, SAFE, stat, stem, waiting,
} from "../../toolkit.js";

export const MODES = [
  ["exact", "Exact copies", "Every detail identical. The safest choice."],
  ["content", "Same message", "Same sender, recipients, time, text and attachments, even if stored twice by different programs."],
];
export const SCOPES = [
  ["folder", "Inside each folder", "A message filed in two folders keeps both."],
  ["store", "Anywhere in the file", "Best after merging backups that overlap."],
];

const ROWS_MAX = 6;

/** The last name of a folder path, "(top)" for the top. @param {unknown} folder */
export function leaf(folder) {
  const pieces = String(folder ?? "").split("/").filter(Boolean);
  return pieces.length ? /** @type {string} */ (pieces.at(-1)) : "(top)";
}

/** The largest groups as [subject, places] rows, most copies first. @param {any[]} groups */
export function groupRows(groups) {
  const copies = (/** @type {any} */ g) => (Array.isArray(g?.removed) ? g.removed.length : 0);
  // Array sort is stable: groups of equal size keep their report order.
  return [...groups].sort((a, b) => copies(b) - copies(a)).slice(0, ROWS_MAX).map((g) => {
    const names = [...new Set([g?.survivor?.folder, ...(g?.removed ?? []).map((/** @type {any} */ r) => r?.folder)].map(leaf))];
    const places = names.slice(0, 2).join(", ") + (names.length > 2 ? "..." : "");
    return [g?.survivor?.subject || "(no subject)", `${places} · ${copies(g) + 1} copies`];
  });
}

/** @param {any} s */
function right(s) {
  if (!s.item) return empty("Choose the PST. Every message is compared before anything is removed.");
  if (!s.report || s.pvBusy) return concat(head("Preview"), waiting("Comparing messages. Nothing is changed."));
  if (!s.pv) return html``;
  if (!s.pv.report) return concat(head("Preview"), pvProblem(s));
  const report = s.pv.report;
  const found = report.counts?.duplicates ?? 0;
  if (!found) {
    return concat(head("Preview", pill("ok", "No duplicates")), note("i-check", "Nothing to remove",
      "No two messages match with these settings. Try Same message or Anywhere in the file to look wider."));
  }
  const groups = Array.isArray(report.details?.plan?.groups) ? report.details.plan.groups : [];
  return concat(
    head("Preview", pill("ok", "Checked by full comparison")),
    html`<div class="stats s3">${[stat(num(found), "duplicates to remove", "r"),
      stat(num((report.counts?.input_items ?? 0) - found), "messages kept", "g"), stat(num(groups.length), "groups")]}</div>`,
    html`<div class="sub">Largest groups</div><div class="lst">${groupRows(groups).map(([subject, places]) =>
      html`<div><span>${subject}</span><span class="muted">${places}</span></div>`)}</div>`,
    html`<p class="hint">The first copy in folder order is kept. Every removed message is listed in the report.</p>`);
}

/** The fields the card reads without a test. @param {any} report */
export function reads(report) {
  const counts = report?.counts;
  return isRecord(counts) && typeof counts.duplicates === "number" && typeof counts.input_items === "number" &&
    Array.isArray(report?.details?.plan?.groups);
}

/** @param {any} s @returns {[string, string]} */
export function button(s) {
  const label = "Remove duplicates";
  if (!s.item) return [label, "Choose a PST first"];
  if (s.report && damaged(s.report)) return [label, "This file is damaged: repair it first"];
  if (s.pvBusy || !s.report) return [label, "Comparing..."];
  const counts = s.pv?.report?.counts;
  if (!counts || !("duplicates" in counts)) return [label, "The comparison did not finish"];
  if (!counts.duplicates) return [label, "No duplicates with these settings"];
  if (!s.out) return [label, "Choose where to save"];
  return [`Remove ${num(counts.duplicates)} ${counts.duplicates === 1 ? "duplicate" : "duplicates"}`, ""];
}

export const CONFIG = {
  id: "dedup",
  pick: "pst",
  accept: ["pst"],
  chooseLabel: "Choose the PST",
  wrongKind: "Remove duplicates works on PST files. Turn an OST into a PST first (OST to PST).",
  safe: [SAFE.original, ["i-shield", "A new copy, checked before it is saved"]],
  init: { mode: "exact", scope: "folder" },
  out: {
    label: "Save the clean copy to", icon: "i-doc", what: "pst",
    def: (/** @type {any} */ s) => join(dir(s.item.path), `${stem(s.item.path)} (no duplicates).pst`),
  },
  previewOn: ["mode", "scope"],
  preview: (/** @type {any} */ s) => ({ op: "dedup", source: s.item.path, out: "x.pst", mode: s.mode, scope: s.scope }),
  spec: (/** @type {any} */ s) => ({ op: "dedup", source: s.item.path, out: s.out, mode: s.mode, scope: s.scope }),
  reads,
  button,
  left: (/** @type {any} */ s) => concat(
    html`<div class="field"><div class="label">What counts as a duplicate</div>${optCards("mode", /** @type {any} */ (MODES), s.mode)}</div>`,
    html`<div class="field"><div class="label">Where to look</div>${optCards("scope", /** @type {any} */ (SCOPES), s.scope)}</div>`),
  right,
};

/** @param {HTMLElement} view @param {any} app @param {{items?: any[]}} params */
export const render = (view, app, params) => tool(view, app, params, CONFIG);
