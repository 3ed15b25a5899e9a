// @ts-check
// Merge: two or more PSTs into one around the main file (the first). The
// preview comes from the files' own checks; a trial merge would write the
// whole result once more.
import { several } from "../../several.js";
import {
  badge, besideTop, check, concat, damaged, dir, empty, head, healthText, html, icon, join, locked, message, note, num, optCards, outField,
  pill, SAFE, seg, size, stat, stem, total, unlockFor, unlockRow, wireChoices,
} from "../../toolkit.js";

export const FOLDERS = [
  ["merge", "Combine folders with the same name", "Every file's Inbox ends up in one Inbox."],
  ["separate", "Keep each file in its own folder", "Each added file gets a top folder named after it."],
];
export const ON_ERROR = [["stop", "Stop and tell me"], ["skip", "Skip it, merge the rest"]];

const ROWS_MAX = 12;

/** @typedef {import("../../toolkit.js").Item} Item */
/** @typedef {{item: Item, report: any}} Entry */

/** @param {Entry} e */
const usable = (e) => Boolean(e.report) && !damaged(e.report);
/** @param {Entry} e */
const isLocked = (e) => Boolean(e.report) && locked(e.report) !== null;
/** @param {Entry} e */
const isDamaged = (e) => Boolean(e.report) && damaged(e.report) && !isLocked(e);

/**
 * The merged file's folder rows from the usable files: [name, count, whole file?].
 * @param {Entry[]} files @param {string} folders
 * @returns {[string, number, boolean][]}
 */
export function folderRows(files, folders) {
  const ok = files.filter(usable);
  if (!ok.length) return [];
  const tops = (/** @type {Entry} */ e) => (Array.isArray(e.report.store?.folders) ? e.report.store.folders : []);
  if (folders === "separate") {
    // As the engine names them: after the store, or after the file where
    // another file's store has the same name.
    const key = (/** @type {Entry} */ e) => String(e.report.store?.name || "").toLowerCase();
    const shared = (/** @type {Entry} */ e) => ok.filter((o) => key(o) === key(e)).length > 1;
    return [
      ...tops(ok[0]).map((/** @type {any} */ f) => /** @type {[string, number, boolean]} */ ([String(f?.name ?? ""), total(f), false])),
      ...ok.slice(1).map((e) => /** @type {[string, number, boolean]} */ (
        [(!shared(e) && e.report.store?.name) || stem(e.item.path), Number(e.report.store?.item_count) || 0, true])),
    ];
  }
  /** @type {Map<string, [string, number, boolean]>} */
  const groups = new Map();
  for (const e of ok) {
    for (const f of tops(e)) {
      const name = String(f?.name ?? "");
      const row = groups.get(name.toLowerCase());
      if (row) row[1] += total(f);
      else groups.set(name.toLowerCase(), [name, total(f), false]);
    }
  }
  return [...groups.values()];
}

/** The line under a cut folder list: how many folders and messages it leaves out. @param {[string, number, boolean][]} rows */
export function more(rows) {
  const left = rows.slice(ROWS_MAX);
  if (!left.length) return html``;
  const messages = left.reduce((sum, [, n]) => sum + n, 0);
  return html`<div class="more muted">And ${num(left.length)} more folder${left.length === 1 ? "" : "s"} with ${
    num(messages)} message${messages === 1 ? "" : "s"}</div>`;
}

/** @param {any} s @returns {[string, string]} */
export function button(s) {
  /** @type {Entry[]} */
  const files = s.files;
  const n = files.length;
  const u = files.filter(usable).length;
  if (n < 2) return ["Merge files", "Add at least two PST files"];
  if (files.some((e) => !e.report)) return [`Merge ${n} files`, "Checking..."];
  const first = files.find(isLocked);
  if (first) return [`Merge ${n} files`, `Type the password of ${first.item.name}`];
  if (files.some(isDamaged) && s.onError === "stop") return [`Merge ${n} files`, "A file is damaged"];
  if (u < 2) return ["Merge files", "Fewer than two usable files"];
  if (!s.out) return [`Merge ${u} files`, "Choose where to save"];
  return [`Merge ${u} files`, ""];
}

/** @param {any} s */
export function spec(s) {
  /** @type {Entry[]} */
  const files = s.files;
  const kept = s.onError === "skip" ? files.filter((e) => !damaged(e.report)) : files;
  return { op: "merge", inputs: kept.map((e) => e.item.path), out: s.out, folders: s.folders, on_error: s.onError };
}

/** @param {Entry} e */
function state(e) {
  if (!e.report || isLocked(e) || isDamaged(e)) return healthText(e.report);
  return html`${num(e.report.store?.item_count ?? 0)} messages`;
}

/** @param {any} s */
function left(s) {
  /** @type {Entry[]} */
  const files = s.files;
  return concat(
    html`<div class="field"><div class="label">Files to merge</div><div class="flist">${files.map((e, i) => concat(
      html`<div class="fi">${badge("pst", "sm")}<div><b title="${e.item.path}">${e.item.name}</b>`,
      html`<div class="muted">${size(e.item.size)} · ${state(e)}</div>${unlockRow(e.item.path, e.report)}</div>`,
      i === 0 ? pill("info", "Main") : html`<button type="button" class="lnkbtn" data-main="${i}">Make main</button>`,
      html`<button type="button" class="x" data-remove="${i}" aria-label="Remove ${e.item.name}">${icon("i-x")}</button></div>`))}`,
    html`<button type="button" class="addf" data-add>${icon("i-plus")}Add PST files</button></div>`,
    html`<p class="hint">The main file is the starting point: its name, folders and settings are kept.</p></div>`,
    files.length
      ? concat(
        html`<div class="field"><div class="label">Folders</div>${optCards("folders", /** @type {any} */ (FOLDERS), s.folders)}</div>`,
        html`<div class="field"><div class="label">If a file is damaged</div>${seg("onError", /** @type {any} */ (ON_ERROR), s.onError)}</div>`,
        outField("Save to", s.out))
      : "");
}

/** @param {any} s */
function right(s) {
  /** @type {Entry[]} */
  const files = s.files;
  if (!files.length) return empty("Add two or more PST files. Each is checked before merging.");
  const ok = files.filter(usable);
  const bad = files.filter(isDamaged);
  const rows = folderRows(files, s.folders);
  const checked = ok.reduce((sum, e) => sum + (Number(e.report.store?.item_count) || 0), 0);
  // The engine's plan, once it is in for these files, gives the figure the job will copy.
  const plan = !s.pvBusy && s.pv?.report?.status !== "failed" ? Number(s.pv?.report?.counts?.output_items) : NaN;
  return concat(
    head("Preview", pill("ok", "Every message kept, exactly once")),
    html`<div class="stats s3">${[stat(num(Number.isFinite(plan) ? plan : checked), "messages"),
      stat(num(ok.length), "files to merge"), stat(num(bad.length), "damaged", bad.length ? "r" : "")]}</div>`,
    rows.length
      ? html`<div class="sub">The merged file</div><div class="tree">${rows.slice(0, ROWS_MAX).map(([name, n, whole]) =>
        html`<div>${icon(whole ? "i-archive" : "i-folder")}<span>${name}</span><span class="n">${num(n)}</span></div>`)}${more(rows)}</div>`
      : "",
    Number.isFinite(plan) ? besideTop(plan, checked) : "",
    bad.length
      ? note("i-warn", "A file is damaged",
        `${bad.map((e) => e.item.name).join(", ")}: repair it first, or choose "Skip it" to merge the rest.`, "bad")
      : "",
    note("i-copies", "", "Merging keeps every message, copies included. Remove duplicates afterwards if you want.", "soft"));
}

/** @param {HTMLElement} view @param {any} app @param {{items?: any[]}} params */
export function render(view, app, params) {
  // The files' entries by path, so that a report outlives a reordering.
  /** @type {Map<string, Entry>} */
  const entries = new Map();
  /** @type {WeakMap<Entry, Promise<any>>} */
  const checking = new WeakMap();

  /** @param {Entry} entry */
  const checkEntry = (entry) => {
    const pending = check(entry.item.path);
    // Only the newest check of an entry fills it: a re-check after a password replaces the one before.
    checking.set(entry, pending);
    const fill = (/** @type {any} */ report) => {
      if (checking.get(entry) !== pending) return;
      entry.report = report;
      if (screen.alive() && screen.s.files.includes(entry)) (screen.drawAll(), planMerge());
    };
    pending.then(fill, (error) => fill({ status: "failed", errors: [{ message: message(error) }] }));
  };

  // The engine's dry run once every file is checked and the merge could run.
  const planMerge = () => {
    const s = screen.s;
    const ready = s.files.length > 1 && button({ ...s, out: s.out || "-" })[1] === "";
    const planned = ready ? { ...spec(s), out: s.out || join(dir(s.items[0].path), `${stem(s.items[0].path)} merged.pst`) } : null;
    screen.pv.run(planned, planned && unlockFor(planned.inputs));
  };

  const screen = several(view, app, params, {
    id: "merge",
    safe: [SAFE.originals, ["i-shield", "Every message compared after writing"]],
    actions: [["data-add", "Add PST files"]],
    accept: new Set(["pst"]),
    wrongKind: "Merge joins PST files. Turn an OST into a PST first (OST to PST).",
    init: () => ({ files: [], folders: "merge", onError: "stop" }),
    pick: () => ["pst", true],
    left,
    right,
    button,
    spec,
    out: (s) => join(dir(s.items[0].path), `${stem(s.items[0].path)} merged.pst`),
    changed: (s) => {
      s.files = s.items.map((/** @type {Item} */ item) => {
        let entry = entries.get(item.path);
        if (!entry) {
          entry = { item, report: null };
          entries.set(item.path, entry);
          checkEntry(entry);
        }
        return entry;
      });
      // Once the frame has drawn the new list (the first call comes before `screen` is set).
      queueMicrotask(() => screen.alive() && planMerge());
    },
    click: (target, s) => {
      const main = target.closest("[data-main]");
      if (!main) return false;
      const at = Number(main.getAttribute("data-main"));
      s.items = [s.items[at], ...s.items.filter((/** @type {Item} */ _item, /** @type {number} */ i) => i !== at)];
      return true;
    },
    unlocked: (path, s) => {
      const entry = s.files.find((/** @type {Entry} */ e) => e.item.path === path);
      if (!entry) return;
      entry.report = null;
      screen.drawAll();
      checkEntry(entry);
    },
  });

  wireChoices(view, (name, value) => {
    screen.s[name] = value;
    screen.drawRight();
    screen.drawButton();
    if (name === "onError") planMerge();
  });
}
