// @ts-check
// Merge: two or more PSTs into one around the main file (the first). The
// preview comes from the files' own checks; a trial merge would write the
// whole result once more.
import {
  badge, check, choose, damaged, dir, empty, esc, frame, free, head, healthText, icon, join, locked, message, note, num,
  optCards, outField, pill, run, SAFE, seg, showOut, size, stat, stem, total, unlockRow, wireChoices, wireOut,
} from "../../toolkit.js";

export const FOLDERS = [
  ["merge", "Combine folders with the same name", "Every file's Inbox ends up in one Inbox."],
  ["separate", "Keep each file in its own folder", "Each added file gets a top folder named after it."],
];
export const ON_ERROR = [["stop", "Stop and tell me"], ["skip", "Skip it, merge the rest"]];

const ROWS_MAX = 12;

/** @typedef {{item: {path: string, name: string, kind: string, size: number}, report: any}} Entry */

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
  if (!e.report) return '<span class="muted">checking...</span>';
  if (isLocked(e)) return healthText(e.report);
  if (isDamaged(e)) return '<span class="bad-t">damaged</span>';
  return `${num(e.report.store?.item_count ?? 0)} messages`;
}

/** @param {any} s */
function left(s) {
  /** @type {Entry[]} */
  const files = s.files;
  return '<div class="field"><div class="label">Files to merge</div><div class="flist">' + files.map((e, i) =>
    `<div class="fi">${badge("pst", "sm")}<div><b title="${esc(e.item.path)}">${esc(e.item.name)}</b>` +
    `<div class="muted">${esc(size(e.item.size))} · ${state(e)}</div>${unlockRow(e.item.path, e.report)}</div>` +
    (i === 0 ? pill("info", "Main") : `<button type="button" class="lnkbtn" data-main="${i}">Make main</button>`) +
    `<button type="button" class="x" data-remove="${i}" aria-label="Remove ${esc(e.item.name)}">${icon("i-x")}</button></div>`).join("") +
    `<button type="button" class="addf" data-add>${icon("i-plus")}Add PST files</button></div>` +
    '<p class="hint">The main file is the starting point: its name, folders and settings are kept.</p></div>' +
    (files.length
      ? '<div class="field"><div class="label">Folders</div>' + optCards("folders", /** @type {any} */ (FOLDERS), s.folders) +
        '</div><div class="field"><div class="label">If a file is damaged</div>' + seg("onError", /** @type {any} */ (ON_ERROR), s.onError) +
        "</div>" + outField("Save to", s.out)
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
  return head("Preview", pill("ok", "Every message kept, exactly once")) + '<div class="stats s3">' +
    stat(num(ok.reduce((sum, e) => sum + (Number(e.report.store?.item_count) || 0), 0)), "messages") +
    stat(num(ok.length), "files to merge") + stat(num(bad.length), "damaged", bad.length ? "r" : "") + "</div>" +
    (rows.length
      ? '<div class="sub">The merged file</div><div class="tree">' + rows.slice(0, ROWS_MAX).map(([name, n, whole]) =>
        `<div>${icon(whole ? "i-archive" : "i-folder")}<span>${esc(name)}</span><span class="n">${num(n)}</span></div>`).join("") + "</div>"
      : "") +
    (bad.length
      ? note("i-warn", "A file is damaged",
        `${esc(bad.map((e) => e.item.name).join(", "))}: repair it first, or choose "Skip it" to merge the rest.`, "bad")
      : "") +
    note("i-copies", "", "Merging keeps every message, copies included. Remove duplicates afterwards if you want.", "soft");
}

/** @param {HTMLElement} view @param {any} app @param {{items?: any[]}} params */
export function render(view, app, params) {
  const f = frame(view, {
    safe: [SAFE.originals, ["i-shield", "Every message compared after writing"]],
    start: { tool: "merge", actions: [["data-add", "Add PST files"]] },
  });
  /** @type {{files: Entry[], folders: string, onError: string, out: string, outEdited: boolean}} */
  const s = { files: [], folders: "merge", onError: "stop", out: "", outEdited: false };
  /** @type {WeakMap<Entry, Promise<any>>} */
  const checking = new WeakMap();
  let shown = true;
  const alive = () => shown && view.isConnected;

  const drawButton = () => {
    const [label, why] = button(s);
    f.button(label, why);
  };
  const drawRight = () => {
    f.right.innerHTML = right(s);
  };
  const drawAll = () => {
    f.started(s.files.length > 0);
    f.left.innerHTML = left(s);
    drawRight();
    drawButton();
  };

  const defaultOut = async () => {
    if (s.outEdited || !s.files.length) return;
    const main = s.files[0].item.path;
    const candidate = join(dir(main), `${stem(main)} merged.pst`);
    const path = await free(candidate).catch(() => candidate);
    if (s.outEdited || !s.files.length || s.files[0].item.path !== main || !alive()) return;
    s.out = path;
    showOut(view, path);
    drawButton();
  };

  /** @param {Entry} entry */
  const checkEntry = (entry) => {
    const pending = check(entry.item.path);
    // Only the newest check of an entry fills it: a re-check after a password replaces the one before.
    checking.set(entry, pending);
    const fill = (/** @type {any} */ report) => {
      if (checking.get(entry) !== pending) return;
      entry.report = report;
      if (alive() && s.files.includes(entry)) drawAll();
    };
    pending.then(fill, (error) => fill({ status: "failed", errors: [{ message: message(error) }] }));
  };

  /** @param {any[]} items */
  const add = (items) => {
    if (items.some((item) => item.kind !== "pst")) app.toast("Merge joins PST files. Turn an OST into a PST first (OST to PST).");
    const listed = new Set(s.files.map((e) => e.item.path));
    const fresh = items.filter((item) => item.kind === "pst" && !listed.has(item.path) && listed.add(item.path));
    for (const item of fresh) {
      const entry = { item, report: null };
      s.files.push(entry);
      checkEntry(entry);
    }
    // The list is noted only when it grew, so a screen opened empty keeps its bare parameters.
    if (fresh.length) app.keep({ items: s.files.map((e) => e.item) });
    drawAll();
    defaultOut();
  };

  wireChoices(view, (name, value) => {
    /** @type {any} */ (s)[name] = value;
    drawRight();
    drawButton();
  });

  view.addEventListener("click", async (event) => {
    const target = /** @type {Element} */ (event.target);
    const adder = target.closest("[data-add]");
    const main = target.closest("[data-main]");
    const remove = target.closest("[data-remove]");
    if (adder) {
      const items = await choose(app, "pst", true).catch(() => []);
      if (items.length && alive()) add(items);
    } else if (main) {
      const [entry] = s.files.splice(Number(main.getAttribute("data-main")), 1);
      s.files.unshift(entry);
      drawAll();
      defaultOut();
    } else if (remove) {
      s.files.splice(Number(remove.getAttribute("data-remove")), 1);
      drawAll();
      defaultOut();
    }
  });
  wireOut(view, s, "pst", drawButton);
  f.onRun(() => run(app, spec(s)));

  app.dropHandler = (/** @type {any[]} */ items) => {
    if (!items.length || !items.every((item) => item.kind === "pst")) return false;
    add(items);
    return true;
  };
  const unlocked = (/** @type {Event} */ event) => {
    const entry = s.files.find((e) => e.item.path === /** @type {CustomEvent} */ (event).detail);
    if (!entry || !alive()) return;
    entry.report = null;
    drawAll();
    checkEntry(entry);
  };
  window.addEventListener("pw-unlocked", unlocked);
  app.onLeave = () => {
    shown = false;
    window.removeEventListener("pw-unlocked", unlocked);
  };

  add(params.items ?? []);
}
