// @ts-check
// Mail files to PST: EML, MSG and MBOX files and folders of them, mixed, into
// a new PST. The engine's dry run previews the folders; it holds the whole
// import in memory, so large imports are counted while the job runs instead.
import { cancelPreview } from "../../bridge.js";
import {
  badge, base, choose, dir, empty, esc, frame, free, head, icon, join, note, num, outField, pill, previews, run, showOut, size,
  stat, stem, waiting, wireOut,
} from "../../toolkit.js";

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
  return '<div class="field"><div class="label">Mail to put in the PST</div><div class="flist">' +
    s.items.map((/** @type {any} */ item, /** @type {number} */ i) => {
      const folder = item.kind === "folder";
      // An MBOX under another name is shown as what it holds.
      const kind = item.content === "mbox" ? "mbox" : String(item.kind);
      const line = folder ? `Folder · ${size(item.size) || "empty"}` : `${kind.toUpperCase()} file · ${size(item.size)}`;
      return `<div class="fi">${folder ? `<span class="ft folder sm">${icon("i-folder")}</span>` : badge(kind, "sm")}` +
        `<div><b title="${esc(item.path)}">${esc(item.name)}</b><div class="muted">${esc(line)}</div></div>` +
        `<button type="button" class="x" data-remove="${i}" aria-label="Remove ${esc(item.name)}">${icon("i-x")}</button></div>`;
    }).join("") +
    `<div class="addrow"><button type="button" class="addf" data-add="mailfiles">${icon("i-plus")}Add files</button>` +
    `<button type="button" class="addf" data-add="folder">${icon("i-folder")}Add a folder</button></div></div>` +
    '<p class="hint">EML, MSG and MBOX, mixed. A folder keeps its structure: its subfolders become PST folders.</p></div>' +
    (s.items.length
      ? `<div class="field"><label class="label" for="name">Name shown in Outlook</label><div class="inp">${icon("i-mail")}` +
        `<input id="name" type="text" spellcheck="false" value="${esc(s.name)}"></div></div>` + outField("Save to", s.out)
      : "");
}

/** @param {any} s */
function right(s) {
  if (!s.items.length) {
    return empty("Add the saved emails, a mail export (MBOX) or folders of them. The preview shows the PST's folders before anything is written.");
  }
  const all = totalSize(s.items);
  if (all > PREVIEW_MAX) {
    return head("Preview") + '<div class="stats s3">' + stat(num(s.items.length), "sources") + stat(size(all), "of mail") +
      stat("-", "counted while it runs") + "</div>" + note("i-check", "A large import",
      "The messages are counted and checked while it runs; the result lists anything skipped.", "soft");
  }
  if (s.pvBusy) return head("Preview") + waiting("Reading the mail. Nothing is written yet.");
  const report = s.pv?.report;
  if (!report) {
    return s.pv ? head("Preview") + note("i-warn", "The check stopped", s.pv.error ? esc(s.pv.error) : "The mail could not be read.", "bad") : "";
  }
  const n = report.counts?.output_items ?? 0;
  const rows = folderRows(report);
  const left = skipped(report);
  return head("Preview", pill(n > 0 ? "ok" : "warn", `${num(n)} messages ready`)) + '<div class="stats s3">' +
    stat(num(n), "messages") + stat(num(report.details?.folders ?? 0), "folders") +
    stat(num(report.counts?.skipped ?? 0), "skipped", left.length ? "r" : "") + "</div>" +
    (rows.length
      ? '<div class="sub">The new PST</div><div class="tree">' + rows.slice(0, ROWS_MAX).map(([, count, depth, name]) =>
        `<div class="depth-${depth}">${icon("i-folder")}<span>${esc(name)}</span><span class="n">${num(count)}</span></div>`).join("") +
        "</div>" + (rows.length > ROWS_MAX ? `<p class="hint">And ${num(rows.length - ROWS_MAX)} more folders.</p>` : "")
      : "") +
    (left.length
      ? '<div class="sub">Skipped (not mail)</div><div class="lst">' + left.slice(0, SKIPPED_MAX).map(([name, why]) =>
        `<div><span>${esc(name)}</span><span class="muted">${esc(why)}</span></div>`).join("") + "</div>"
      : "");
}

/** @param {HTMLElement} view @param {any} app @param {{items?: any[]}} params */
export function render(view, app, params) {
  const f = frame(view, {
    safe: [["i-lock", "Your files never changed"], ["i-shield", "Every message compared after writing"]],
    start: { tool: "topst", actions: [['data-add="mailfiles"', "Add files"], ['data-add="folder"', "Add a folder", "i-folder"]] },
  });
  /** @type {any} */
  const s = { items: [], name: "", nameEdited: false, out: "", outEdited: false, pv: null, pvBusy: false };
  /** @type {ReturnType<typeof setTimeout> | undefined} */
  let timer;
  let shown = true;
  const alive = () => shown && view.isConnected;

  const drawButton = () => {
    const [label, why] = button(s);
    f.button(label, why);
  };
  const drawRight = () => {
    f.right.innerHTML = right(s);
  };
  const drawLeft = () => {
    f.started(s.items.length > 0);
    f.left.innerHTML = left(s);
  };

  // A failed dry run is no result: judged, it shows the engine's words, not
  // a count of 0. The button stays as it is for a preview that did not run.
  const pv = previews(s, alive, () => {
    drawRight();
    drawButton();
  }, () => true);
  const requestPreview = () => {
    s.pv = null;
    const small = s.items.length && totalSize(s.items) <= PREVIEW_MAX;
    return pv.run(small ? { op: "import", inputs: s.items.map((/** @type {any} */ i) => i.path), out: s.out || "x.pst" } : null);
  };
  const later = () => {
    clearTimeout(timer);
    timer = setTimeout(requestPreview, DEBOUNCE_MS);
  };

  const defaults = async () => {
    if (!s.items.length) return;
    const items = s.items;
    if (!s.outEdited) {
      const wanted = candidate(items);
      const path = await free(wanted).catch(() => wanted);
      if (s.items !== items || s.outEdited || !alive()) return;
      s.out = path;
    }
    if (!s.nameEdited) s.name = stem(s.out);
    if (!alive()) return;
    showOut(view, s.out);
    const name = /** @type {HTMLInputElement | null} */ (view.querySelector("#name"));
    if (name) name.value = s.name;
    drawButton();
  };

  /** @param {any[]} given */
  const add = (given) => {
    const listed = new Set(s.items.map((/** @type {any} */ i) => i.path));
    const fresh = given.filter((item) => isMail(item) && !listed.has(item.path) && listed.add(item.path));
    if (given.some((item) => !isMail(item))) app.toast("Only EML, MSG and MBOX files and folders of them go into a new PST.");
    if (!fresh.length) return;
    s.items = [...s.items, ...fresh];
    app.keep({ items: s.items });
    drawLeft();
    defaults();
    later();
  };

  view.addEventListener("click", async (event) => {
    const target = /** @type {Element} */ (event.target);
    const adder = target.closest("[data-add]");
    const remove = target.closest("[data-remove]");
    if (adder) {
      const what = adder.getAttribute("data-add") === "folder" ? "folder" : "mailfiles";
      const items = await choose(app, what, what !== "folder").catch(() => []);
      if (items.length && alive()) add(items);
    } else if (remove) {
      s.items = s.items.filter((/** @type {any} */ _item, /** @type {number} */ i) => i !== Number(remove.getAttribute("data-remove")));
      clearTimeout(timer);
      drawLeft();
      defaults();
      requestPreview();
    }
  });
  wireOut(view, s, "pst", drawButton);
  view.addEventListener("input", (event) => {
    const el = /** @type {HTMLInputElement} */ (event.target);
    if (el.id !== "name") return;
    s.name = el.value;
    s.nameEdited = true;
  });
  f.onRun(() => run(app, spec(s)));

  app.dropHandler = (/** @type {any[]} */ items) => {
    if (!items.length || !items.every(isMail)) return false;
    add(items);
    return true;
  };
  app.onLeave = () => {
    shown = false;
    clearTimeout(timer);
    pv.stop();
    Promise.resolve().then(cancelPreview).catch(() => {});
  };

  drawLeft();
  drawRight();
  drawButton();
  if (params.items?.length) add(params.items);
}
