// @ts-check
// Repair: the engine scans the damaged file without writing, the card counts
// what can be recovered and names what cannot, and the job copies every
// complete message into a new PST.
import { pvProblem, tool } from "../../single.js";
import { besideTop, concat, dir, empty, head, html, isRecord, join, note, num, pill, stat, stem, waiting } from "../../toolkit.js";

const LIST_MAX = 6;

/** The messages that cannot come back, unrecoverable first, in report order. @param {any} details */
export function lost(details) {
  const named = (/** @type {any} */ subject) => subject || "(subject unreadable)";
  return [
    ...(details?.unrecoverable_messages ?? []).map((/** @type {any} */ m) =>
      [named(m?.subject), m?.problem?.message || "damaged"]),
    ...(details?.missing_messages ?? []).map((/** @type {any} */ m) =>
      [named(m?.subject), "listed by its folder, missing from the file"]),
  ];
}

/** @param {any} s */
function right(s) {
  if (!s.item) return empty("Choose the damaged file. Quellbox scans it first and shows what can be recovered.");
  if (!s.report || s.pvBusy) return concat(head("Scan"), waiting("Scanning every message. The file is only read, never changed."));
  if (!s.pv) return html``;
  if (!s.pv.report) return concat(head("Scan result"), pvProblem(s));
  const details = s.pv.report.details ?? {};
  const counts = details.counts ?? {};
  if (details.status === "no_damage") {
    return concat(head("Scan result", pill("ok", "No damage found")), note("i-shield", "Nothing to repair",
      html`Every message of this file reads correctly (${num(counts.messages_recoverable ?? 0)} messages). ${
        html`If Outlook still has trouble with it, try <button type="button" class="lnkbtn" data-go-tool="convert">`}${
        html`a fresh copy (OST to PST works on PSTs too)</button>.`}`),
      besideTop(Number(counts.messages_recoverable) || 0, Number(s.report.store?.item_count ?? -1)));
  }
  const rows = lost(details);
  const gone = (counts.messages_unrecoverable ?? 0) + (counts.messages_missing ?? 0);
  return concat(
    head("Scan result", pill("warn", "Damage found")),
    html`<div class="stats s3">${[
      stat(num(counts.messages_recoverable ?? 0), "messages can be recovered", "g"),
      stat(num(gone), "cannot be, listed in the report", rows.length ? "r" : ""),
      stat(num(counts.folders_recoverable ?? 0), "folders readable")]}</div>`,
    rows.length
      ? concat(
        html`<div class="sub">Messages that cannot be recovered</div><div class="lst">${rows.slice(0, LIST_MAX).map(([subject, why]) =>
          html`<div><span>${subject}</span><span class="muted">${why}</span></div>`)}</div>`,
        rows.length > LIST_MAX ? html`<p class="hint">And ${num(rows.length - LIST_MAX)} more in the report.</p>` : "")
      : "",
    html`<p class="hint">Folders whose place was lost go under "Recovered folders"; messages whose folder was lost, under "Recovered items".</p>`);
}

/** The fields the card reads without a test. @param {any} report */
export function reads(report) {
  const details = report?.details;
  if (!isRecord(details) || typeof details.status !== "string" || !isRecord(details.counts)) return false;
  return details.status === "no_damage" ||
    (Array.isArray(details.unrecoverable_messages) && Array.isArray(details.missing_messages));
}

/** @param {any} s @returns {[string, string]} */
export function button(s) {
  const label = "Recover messages";
  if (!s.item) return [label, "Choose the damaged file first"];
  if (s.pvBusy || !s.report) return [label, "Scanning..."];
  const details = s.pv?.report?.details;
  if (!details) return [label, "The scan did not finish"];
  if (details.status === "no_damage") return [label, "No damage: nothing to repair"];
  if (!s.out) return [label, "Choose where to save"];
  return [`Recover ${num(details.counts?.messages_recoverable ?? 0)} messages`, ""];
}

export const CONFIG = {
  id: "repair",
  pick: "pstost",
  accept: ["pst", "ost"],
  chooseLabel: "Choose the damaged file",
  fileLabel: "Damaged file",
  wrongKind: "Repair works on PST and OST files.",
  safe: [["i-lock", "Damaged file never changed"], ["i-shield", "Only complete messages copied"]],
  out: {
    label: "Save recovered mail to", icon: "i-doc", what: "pst",
    def: (/** @type {any} */ s) => join(dir(s.item.path), `${stem(s.item.path)} (recovered).pst`),
  },
  left: () => note("i-shield", "How repair works", "The damaged file is never changed. Every message that can be " +
    "proven complete is copied into a new PST. Anything that cannot is listed by name in the report, never half-copied."),
  right,
  preview: (/** @type {any} */ s) => ({ op: "repair", source: s.item.path, out: s.out || "x.pst" }),
  spec: (/** @type {any} */ s) => ({ op: "repair", source: s.item.path, out: s.out }),
  reads,
  button,
};

/** @param {HTMLElement} view @param {any} app @param {{items?: any[]}} params */
export const render = (view, app, params) => tool(view, app, params, CONFIG);
