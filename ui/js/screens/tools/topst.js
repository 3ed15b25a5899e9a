// @ts-check
// Mail files to PST: EML, MSG and MBOX files and folders of them, mixed, into
// a new PST. The engine's dry run previews the folders; it holds the whole
// import in memory, so large imports are counted while the job runs instead.
import { several } from "../../several.js";
import { badge, base, concat, dir, empty, head, html, icon, join, note, num, outField, pill, size, stat, stem, waiting } from "../../toolkit.js";

export const PREVIEW_MAX = 300 * 1024 * 1024;
export const MAIL = new Set(["eml", "msg", "mbox", "folder"]);
/** Mail the import reads: by its kind, or by an MBOX content whatever its name (the engine sniffs it too). @param {any} item */
export const isMail = (item) => MAIL.has(item?.kind) || item?.content === "mbox";
export const DEBOUNCE_MS = 250;
const ROWS_MAX = 12;
const SKIPPED_MAX = 5;

/** The new PST's folder rows: [path, count, depth, shown name], ordered by path. @param {any} report */
export function folderRows(report) {
  /** @type {Map<string, number>} */
  const counts = new Map();
  for (const entry of Array.isArray(report?.details?.imported) ? report.details.imported : []) {
    const path = String(entry?.folder ?? "");
    counts.set(path, (counts.get(path) ?? 0) + 1);
  }
  return [...counts].sort(([a], [b]) => a.localeCompare(b)).map(([path, n]) => {
    const pieces = path.split("/").filter(Boolean);
    return /** @type {[string, number, number, string]} */ (
      [path, n, Math.min(3, pieces.length - 1), pieces.length ? /** @type {string} */ (pieces.at(-1)) : "(top)"]);
  });
}

/** The sources the engine skipped: [name, why]. @param {any} report */
export function skipped(report) {
  return (Array.isArray(report?.warnings) ? report.warnings : [])
    .filter((/** @type {any} */ w) => String(w?.code ?? "").startsWith("PST-E"))
    .map((/** @type {any} */ w) => [w.item ? base(String(w.item)) : "", String(w.message ?? "").replace(/^skipped:\s*/, "")]);
}

/** The default output for the sources, before it is made free. @param {any[]} items */
export function candidate(items) {
  const first = items[0];
  const name = items.length > 1 ? "Imported mail" : first.kind === "folder" ? base(first.path) : stem(first.path);
  return join(dir(first.path), `${name}.pst`);
}

/** @param {any[]} items */
export const totalSize = (items) => items.reduce((sum, item) => sum + (Number(item.size) || 0), 0);

/** @param {any} s @returns {[string, string]} */
export function button(s) {
  const label = "Create the PST";
  if (!s.items.length) return [label, "Add mail first"];
  if (s.pvBusy) return [label, "Reading..."];
  const n = s.pv?.report ? s.pv.report.counts?.output_items ?? 0 : undefined;
  if (n === 0) return [label, "No messages found"];
  if (!s.out) return [label, "Choose where to save"];
  if (n !== undefined) return [`Create PST with ${num(n)} ${n === 1 ? "message" : "messages"}`, ""];
  return [label, ""];
}

/** @param {any} s */
export function spec(s) {
  return { op: "import", inputs: s.items.map((/** @type {any} */ i) => i.path), out: s.out, name: s.name.trim() || null };
}

/** @param {any} s */
function left(s) {
  return concat(
    html`<div class="field"><div class="label">Mail to put in the PST</div><div class="flist">${
      s.items.map((/** @type {any} */ item, /** @type {number} */ i) => {
        const folder = item.kind === "folder";
        // An MBOX under another name is shown as what it holds.
        const kind = item.content === "mbox" ? "mbox" : String(item.kind);
        const line = folder ? `Folder · ${size(item.size) || "empty"}` : `${kind.toUpperCase()} file · ${size(item.size)}`;
        return concat(
          html`<div class="fi">${folder ? html`<span class="ft folder sm">${icon("i-folder")}</span>` : badge(kind, "sm")}`,
          html`<div><b title="${item.path}">${item.name}</b><div class="muted">${line}</div></div>`,
          html`<button type="button" class="x" data-remove="${i}" aria-label="Remove ${item.name}">${icon("i-x")}</button></div>`);
      })}`,
    html`<div class="addrow"><button type="button" class="addf" data-add="mailfiles">${icon("i-plus")}Add files</button>`,
    html`<button type="button" class="addf" data-add="folder">${icon("i-folder")}Add a folder</button></div></div>`,
    html`<p class="hint">EML, MSG and MBOX, mixed. A folder keeps its structure: its subfolders become PST folders.</p></div>`,
    s.items.length
      ? concat(
        html`<div class="field"><label class="label" for="name">Name shown in Outlook</label><div class="inp">${icon("i-mail")}`,
        html`<input id="name" type="text" spellcheck="false" value="${s.name}"></div></div>`, outField("Save to", s.out))
      : "");
}

/** @param {any} s */
function right(s) {
  if (!s.items.length) {
    return empty("Add the saved emails, a mail export (MBOX) or folders of them. The preview shows the PST's folders before anything is written.");
  }
  const all = totalSize(s.items);
  if (all > PREVIEW_MAX) {
    return concat(
      head("Preview"),
      html`<div class="stats s3">${[stat(num(s.items.length), "sources"), stat(size(all), "of mail"),
        stat("-", "counted while it runs")]}</div>`,
      note("i-check", "A large import", "The messages are counted and checked while it runs; the result lists anything skipped.", "soft"));
  }
  if (s.pvBusy) return concat(head("Preview"), waiting("Reading the mail. Nothing is written yet."));
  const report = s.pv?.report;
  if (!report) {
    return s.pv ? concat(head("Preview"), note("i-warn", "The check stopped", s.pv.error || "The mail could not be read.", "bad")) : html``;
  }
  const n = report.counts?.output_items ?? 0;
  const rows = folderRows(report);
  const left = skipped(report);
  return concat(
    head("Preview", pill(n > 0 ? "ok" : "warn", `${num(n)} messages ready`)),
    html`<div class="stats s3">${[stat(num(n), "messages"), stat(num(report.details?.folders ?? 0), "folders"),
      stat(num(report.counts?.skipped ?? 0), "skipped", left.length ? "r" : "")]}</div>`,
    rows.length
      ? concat(
        html`<div class="sub">The new PST</div><div class="tree">${rows.slice(0, ROWS_MAX).map(([, count, depth, name]) =>
          html`<div class="depth-${depth}">${icon("i-folder")}<span>${name}</span><span class="n">${num(count)}</span></div>`)}</div>`,
        rows.length > ROWS_MAX ? html`<p class="hint">And ${num(rows.length - ROWS_MAX)} more folders.</p>` : "")
      : "",
    left.length
      ? html`<div class="sub">Skipped (not mail)</div><div class="lst">${left.slice(0, SKIPPED_MAX).map(([name, why]) =>
        html`<div><span>${name}</span><span class="muted">${why}</span></div>`)}</div>`
      : "");
}

/** @param {HTMLElement} view @param {any} app @param {{items?: any[]}} params */
export function render(view, app, params) {
  /** @type {ReturnType<typeof setTimeout> | undefined} */
  let timer;

  // A failed dry run is no result: judged, it shows the engine's words, not
  // a count of 0. The button stays as it is for a preview that did not run.
  const requestPreview = () => {
    const { s, pv } = screen;
    s.pv = null;
    const small = s.items.length && totalSize(s.items) <= PREVIEW_MAX;
    return pv.run(small ? { op: "import", inputs: s.items.map((/** @type {any} */ i) => i.path), out: s.out || "x.pst" } : null);
  };
  const later = () => {
    clearTimeout(timer);
    timer = setTimeout(requestPreview, DEBOUNCE_MS);
  };

  const screen = several(view, app, params, {
    id: "topst",
    safe: [["i-lock", "Your files never changed"], ["i-shield", "Every message compared after writing"]],
    actions: [['data-add="mailfiles"', "Add files"], ['data-add="folder"', "Add a folder", "i-folder"]],
    accept: isMail,
    wrongKind: "Only EML, MSG and MBOX files and folders of them go into a new PST.",
    init: () => ({ name: "", nameEdited: false }),
    pick: (adder) => (adder.getAttribute("data-add") === "folder" ? ["folder", false] : ["mailfiles", true]),
    left,
    right,
    button,
    spec,
    out: (s) => candidate(s.items),
    outChosen: (s) => {
      if (s.nameEdited) return;
      s.name = stem(s.out);
      const name = /** @type {HTMLInputElement | null} */ (view.querySelector("#name"));
      if (name) name.value = s.name;
    },
    changed: (s, how) => {
      if (s.outEdited && !s.nameEdited) s.name = stem(s.out);
      if (how === "added") return later();
      clearTimeout(timer);
      requestPreview();
    },
    dryRun: true,
    reads: () => true,
  });
  view.addEventListener("input", (event) => {
    const el = /** @type {HTMLInputElement} */ (event.target);
    if (el.id !== "name") return;
    screen.s.name = el.value;
    screen.s.nameEdited = true;
  });
  const leave = app.onLeave;
  app.onLeave = () => {
    clearTimeout(timer);
    leave?.();
  };
}
