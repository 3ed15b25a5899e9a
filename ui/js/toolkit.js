// @ts-check
// The pieces the tool screens share. Until the tools themselves arrive, the
// screens of the next steps draw a placeholder from here: what the screen
// will do, and the files it was handed, as text.
import { tool } from "./tools.js";
import { badge, esc, icon, size } from "./ui.js";

/** @typedef {{path: string, name: string, kind: string, size: number}} Item */

/** @param {Item[]} items */
function fileList(items) {
  if (!items.length) return "";
  return '<div class="flist">' + items.map((item) =>
    `<div class="fi">${badge(item.kind, "sm")}<div><b class="sel">${esc(item.name)}</b>` +
    `<div class="muted sel">${esc(item.path)}${item.size ? ` · ${esc(size(item.size))}` : ""}</div></div></div>`).join("") +
    "</div>";
}

/**
 * @param {HTMLElement} view @param {any} app
 * @param {{icon: string, tone: string, title: string, text: string, items: Item[]}} what
 */
export function placeholder(view, app, what) {
  view.innerHTML =
    `<div class="soon"><div class="ti t-${esc(what.tone)}">${icon(what.icon)}</div>` +
    `<h3>${esc(what.title)}</h3><p>${esc(what.text)}</p>` +
    '<div class="row"><button type="button" class="btn line small" data-act="pick">' +
    `${icon("i-plus")}Choose files</button></div></div>` + fileList(what.items);
  view.querySelector('[data-act="pick"]')?.addEventListener("click", () => app.pickAndOpen().catch(() => {}));
}

/** A tool's start texts and the files it was handed. @param {HTMLElement} view @param {any} app @param {string} id @param {{items?: Item[]}} params */
export function toolPlaceholder(view, app, id, params) {
  const entry = /** @type {import("./tools.js").Tool} */ (tool(id));
  view.classList.add("tscreen");
  view.innerHTML =
    '<div class="start"><div class="drop-hero">' +
    `<div class="ti xl t-${esc(entry.tone)}">${icon(entry.icon)}</div>` +
    `<h2>${esc(entry.drop)}</h2><p class="muted">or choose the files on this computer. They are only read.</p>` +
    '<div class="row"><button type="button" class="btn sun" data-act="pick">' +
    `${icon("i-plus")}Choose files</button></div></div>` + fileList(params.items ?? []) +
    '<ol class="steps">' + entry.steps.map(([title, text], i) =>
      `<li><span class="num">${i + 1}</span><div><b>${esc(title)}</b><span>${esc(text)}</span></div></li>`).join("") +
    "</ol></div>";
  view.querySelector('[data-act="pick"]')?.addEventListener("click", () => app.pickAndOpen().catch(() => {}));
}
