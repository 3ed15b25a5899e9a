// @ts-check
// The File screen: the read-only check of one PST or OST, its verdict,
// figures, first problems and top folders, and what to do with it next.
import { inspect } from "../bridge.js";
import { remember } from "../recent.js";
import * as kit from "../toolkit.js";
import { tool } from "../tools.js";
import { badge, concat, html, icon, num, put, size } from "../ui.js";
import { folderIcon } from "../viewer/logic.js";

/** @typedef {{path: string, name: string, kind: string, size: number, content?: string}} Item */
/** @typedef {{name: string, items: number, folders?: Folder[]}} Folder */

/** Above this a healthy PST is best split. */
export const BIG = 10 * 1024 ** 3;
const MAX_FOLDER_ROWS = 14;

/** Whether the check found an MBOX file under a PST's name (or the classify sniff did). @param {Item} item @param {any} report */
export function mboxInside(item, report) {
  if (item.content === "mbox") return true;
  return (report?.errors ?? []).some((/** @type {any} */ e) => /looks like an MBOX file/.test(String(e?.message ?? "")));
}

/**
 * The verdict of a report. A file whose only finding is its password is not
 * damaged: nothing past the header was read, so it is told as locked; an MBOX
 * file under a PST's name is told as what it is.
 * @param {any} report @param {Item} [item]
 * @returns {{cls: "ok" | "warn" | "bad" | "info", key: "ok" | "warn" | "bad" | "locked" | "mbox", text: string}}
 */
export function health(report, item) {
  const verdict = (/** @type {"ok" | "warn" | "bad" | "info"} */ cls, /** @type {string} */ text,
    /** @type {"ok" | "warn" | "bad" | "locked" | "mbox"} */ key = /** @type {any} */ (cls)) => ({ cls, key, text });
  if (!report.input) return verdict("bad", "Cannot be read");
  if (kit.locked(report) === "PST-M008") return verdict("info", "Has a password", "locked");
  if (item && mboxInside(item, report)) return verdict("warn", "Not a PST: an MBOX file", "mbox");
  if (report.status === "failed") {
    const n = report.errors_total;
    return verdict("bad", `Damaged: ${num(n)} problem${n === 1 ? "" : "s"} found`);
  }
  if (report.status === "passed_with_warnings") return verdict("warn", "Healthy, with notes");
  return verdict("ok", "Healthy: every block checked");
}

/** The words for the file's format. @param {string} kind @param {{version?: number} | null} format */
export function format(kind, format) {
  if (!format) return kind === "ost" ? "Outlook offline file" : "Outlook data file";
  if (Number(format.version) >= 36) return "Outlook 2013 or later offline file";
  return kind === "ost" ? "Outlook 2003 to 2010 offline file" : "Outlook 2003 or later";
}

/** What can be done next, the suggested one first. @param {Item} item @param {any} report */
export function actions(item, report) {
  /** @type {{id: string, title: string, why: string, best: boolean}[]} */
  const out = [];
  const add = (/** @type {boolean} */ when, id, title, why, best = false) => { if (when) out.push({ id, title, why, best }); };
  if (report.input && mboxInside(item, report)) {
    // Neither Repair nor the viewer reads an MBOX; Import does, whatever its name.
    add(true, "topst", "Turn it into a PST", "It is an MBOX file: Mail files to PST reads it.", true);
    return out;
  }
  const pst = item.kind === "pst";
  const ost = item.kind === "ost";
  if (report.input && kit.locked(report) === "PST-M008") {
    // The password hides everything past the header: the screens that ask
    // for it are the way on, and Repair is no suggestion for a file that
    // may well be sound.
    add(true, "viewer", "Open in the viewer", "Type the password to read mail and save attachments.", true);
    add(ost, "convert", "Turn it into a PST", "Opens in any Outlook, no account needed.");
    add(pst, "split", "Split it", "By year, month, folder or size.");
    add(pst, "dedup", "Remove duplicates", "Save a copy without repeated messages.");
    add(true, "frompst", "Save as EML, MBOX or MSG", "For other mail apps or records.");
    add(pst, "merge", "Merge with another PST", "Join archives into one.");
    add(true, "repair", "Repair it", "If the password opens a damaged file.");
    return out;
  }
  const damaged = !report.input || report.status === "failed";
  const big = item.size > BIG;
  add(damaged, "repair", "Repair it", "Recover every message that can be proven complete.", true);
  add(ost && !damaged, "convert", "Turn it into a PST", "Opens in any Outlook, no account needed.", true);
  add(pst && !damaged && big, "split", "Split it", `${size(item.size)} is more than Outlook handles well.`, true);
  add(true, "viewer", "Open in the viewer", "Read mail and save attachments.");
  add(pst && !damaged && !big, "split", "Split it", "By year, month, folder or size.");
  add(pst && !damaged, "dedup", "Remove duplicates", "Save a copy without repeated messages.");
  add(!damaged, "frompst", "Save as EML, MBOX or MSG", "For other mail apps or records.");
  add(pst && !damaged, "merge", "Merge with another PST", "Join archives into one.");
  return out;
}

/** A folder's messages with every folder below it. @param {Folder} f @returns {number} */
export function total(f) {
  // An explicit stack: a report's tree may be deep.
  let sum = 0;
  const stack = [f];
  while (stack.length) {
    const next = /** @type {Folder} */ (stack.pop());
    sum += Number(next.items) || 0;
    for (const child of next.folders ?? []) stack.push(child);
  }
  return sum;
}

/**
 * The top folders and their children, at most 14 rows, and how many rows
 * were left out (a cut list says so).
 * @param {Folder[]} folders
 */
export function folderRows(folders) {
  /** @type {{depth: number, name: string, total: number}[]} */
  const rows = [];
  let more = 0;
  for (const top of folders) {
    const children = top.folders ?? [];
    if (rows.length >= MAX_FOLDER_ROWS) {
      more += 1 + children.length;
      continue;
    }
    rows.push({ depth: 0, name: top.name, total: total(top) });
    for (const child of children) {
      if (rows.length >= MAX_FOLDER_ROWS) more += 1;
      else rows.push({ depth: 1, name: child.name, total: total(child) });
    }
  }
  return Object.assign(rows, { more });
}

/** @param {Item} item @param {any} report @param {string} key */
function figures(item, report, key) {
  const store = report.store;
  const bytes = size(report.input?.size_bytes || item.size) || "?";
  // The format's words are set small on the figure itself.
  const stat = (/** @type {string} */ value, /** @type {string} */ label, cls = "") =>
    html`<div class="stat">${cls ? html`<b class="${cls}">` : html`<b>`}${value}</b><span>${label}</span></div>`;
  if (key === "locked" || key === "mbox") {
    // No count to show: a "?" would read as damage.
    const what = key === "mbox" ? "MBOX mail file" : format(item.kind, report.format);
    return concat(
      html`<div class="stats">${stat(bytes, "size")}${stat(what, "format", "small")}</div>`,
      key === "locked"
        ? kit.note("i-lock", "This file has a password",
          "Its folders and messages are read once the password is typed: open it in the viewer or a tool, " +
          "which ask for it. It stays on this computer, never uploaded or saved.", "soft")
        : kit.note("i-mail", "This is an MBOX file with a PST's name",
          "It holds mail in the MBOX format, which Outlook cannot open. Mail files to PST turns it into a PST.", "soft"));
  }
  return html`<div class="stats">${[
    stat(store ? num(store.item_count) : "?", "messages"), stat(store ? num(store.folder_count) : "?", "folders"),
    stat(bytes, "size"), stat(format(item.kind, report.format), "format", "small")]}</div>`;
}

/** @param {any} report */
function issues(report) {
  const errors = (report.errors ?? []).slice(0, 4);
  const allWarnings = report.warnings ?? [];
  const warnings = allWarnings.slice(0, 2);
  if (!errors.length && !warnings.length) return html``;
  const over = report.errors_total - 4;
  const more = over > 0 ? html`<div>And ${num(over)} more problem${over === 1 ? "" : "s"}.</div>` : "";
  const left = allWarnings.length - warnings.length;
  const moreNotes = left > 0
    ? html`<div class="w">And ${num(left)} more note${left === 1 ? "" : "s"} (${num(allWarnings.length)} in all).</div>` : "";
  return html`<div class="issues">${errors.map((/** @type {any} */ e) => html`<div>${e.message}</div>`)}${more}${
    warnings.map((/** @type {any} */ w) => html`<div class="w">${w.message}</div>`)}${moreNotes}</div>`;
}

/** @param {{id: string, title: string, why: string, best: boolean}} a */
function actionButton(a) {
  const entry = a.id === "viewer" ? { tone: "plain", icon: "i-eye" } : /** @type {any} */ (tool(a.id));
  return concat(
    html`<button type="button" class="act${a.best ? " best" : ""}" data-act="${a.id}">`,
    html`<div class="ti t-${entry.tone}">${icon(entry.icon)}</div><div><b>${a.title}</b><span>${a.why}</span>`,
    a.best ? html`<br><span class="pill info">Suggested</span>` : "", html`</div></button>`);
}

/** @param {any} store */
function folderCard(store) {
  if (!store || !(store.folders ?? []).length) return html``;
  const cut = folderRows(store.folders);
  const rows = cut.map((r) =>
    html`<div class="depth-${r.depth}">${icon(folderIcon(r))}<span>${r.name || "(no name)"}</span><span class="n">${num(r.total)}</span></div>`);
  const more = cut.more ? html`<div class="more muted">And ${num(cut.more)} more folder${cut.more === 1 ? "" : "s"}</div>` : "";
  return concat(
    html`<div class="card"><div class="row spread"><b>Folders</b><span class="muted small">messages, with subfolders</span></div>`,
    html`<div class="tree">${rows}${more}</div></div>`);
}

/** @param {HTMLElement} view @param {any} app @param {{item: Item}} params */
export function render(view, app, { item }) {
  put(view, concat(
    html`<div class="card"><div class="fhead">${badge(item.kind, "lg")}<div><h3>${item.name}</h3>`,
    html`<div class="muted sel">${item.path}${item.size ? ` · ${size(item.size)}` : ""}</div></div>`,
    html`<div id="state" class="state"><span class="pill neutral">Checking</span></div></div>`,
    html`<div id="body"><div class="checking"><span class="spin"></span>Checking every block of the file. Nothing is changed.</div></div></div>`,
    html`<div id="next"></div>`));
  const part = (/** @type {string} */ id) => /** @type {HTMLElement} */ (view.querySelector(`#${id}`));
  inspect(item.path).then((report) => {
    if (!view.isConnected) return;
    const verdict = health(report, item);
    remember({ path: item.path, name: item.name, kind: item.kind, size: item.size, health: verdict.key });
    // The tool screens reuse this report (the kit keeps one made with a
    // typed password rather than this one).
    kit.remember(item.path, report);
    const glyph = verdict.cls === "ok" ? "i-shield" : verdict.key === "locked" ? "i-lock" : verdict.key === "mbox" ? "i-mail" : "i-warn";
    put(part("state"), kit.pill(verdict.cls, concat(icon(glyph), verdict.text)));
    put(part("body"), concat(figures(item, report, verdict.key),
      verdict.key === "locked" || verdict.key === "mbox" ? "" : issues(report)));
    put(part("next"), concat(
      html`<div class="two"><div><div class="sec first">What do you want to do?</div>`,
      html`<div class="acts">${actions(item, report).map(actionButton)}</div></div>${folderCard(report.store)}</div>`));
  }, (error) => {
    if (!view.isConnected) return;
    put(part("state"), kit.pill("bad", "Cannot be checked"));
    put(part("body"), html`<div class="issues"><div>${error}</div></div>`);
  });
  part("next").addEventListener("click", (event) => {
    const act = /** @type {Element} */ (event.target).closest("[data-act]");
    if (!act) return;
    const id = act.getAttribute("data-act");
    if (id === "viewer") app.go("viewer", { item });
    else if (id === "topst") app.go("tool", { id, items: [{ ...item, content: "mbox" }] });
    else app.go("tool", { id, items: [item] });
  });
  return { title: "File", crumb: "checked on this computer, never changed" };
}
