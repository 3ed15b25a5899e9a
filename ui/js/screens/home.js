// @ts-check
// Home: one drop area for any mail file, the recent PST and OST files with
// the verdict of their last check, and a tile for each main tool.
import { list } from "../recent.js";
import { TOOLS } from "../tools.js";
import { badge, concat, html, icon, put, size, when } from "../ui.js";

/** The pill of a recent file's last verdict; none for an unknown value. */
export const HEALTH = /** @type {Record<string, import("../ui.js").Markup>} */ ({
  ok: html`<span class="pill ok">${icon("i-check")}Healthy</span>`,
  warn: html`<span class="pill warn">Healthy, with notes</span>`,
  bad: html`<span class="pill bad">Damaged</span>`,
  locked: html`<span class="pill info">${icon("i-lock")}Has a password</span>`,
  mbox: html`<span class="pill warn">MBOX file</span>`,
});

/** @param {import("../recent.js").Recent} r */
function recentRow(r) {
  const pill = Object.hasOwn(HEALTH, String(r.health)) ? HEALTH[String(r.health)] : "";
  return concat(
    html`<button type="button" class="rf" data-path="${r.path}">${badge(String(r.kind))}`,
    html`<div><div class="nm" title="${r.name}">${r.name}</div>`,
    html`<div class="meta" title="${r.path}">${r.path}${r.size ? ` · ${size(r.size)}` : ""}</div></div>`,
    html`<div class="end">${pill}<span class="muted">${when(r.at)}</span></div></button>`);
}

/** @param {HTMLElement} view @param {any} app */
export function render(view, app) {
  const recent = list();
  const tiles = TOOLS.filter((t) => t.id !== "dedup").map((t) => concat(
    html`<button type="button" class="tile" data-tool="${t.id}"><div class="ti t-${t.tone}">${icon(t.icon)}</div>`,
    html`<b>${t.name}</b><span>${t.tile}</span></button>`));
  put(view, concat(
    html`<button type="button" id="drop" class="drop">${badge("pst")}<h3>Drop a mail file to start</h3>`,
    html`<p class="muted">A PST or OST is checked, then you pick what to do. EML, MSG or MBOX files become a new PST.`,
    html`<br>Or <b>choose a file</b> (Ctrl+O).</p>`,
    html`<div class="types"><span>PST</span><span>OST</span><span>MSG</span><span>EML</span><span>MBOX</span><span>Folders</span></div></button>`,
    html`<div class="sec">Recent files</div>`,
    recent.length
      ? html`<div id="recent" class="recent">${recent.map(recentRow)}</div>`
      : html`<div id="recent" class="recent"><div class="empty">Files you open appear here, with the result of their last check.</div></div>`,
    html`<div class="sec">Or pick a tool</div><div class="tiles">${tiles}</div>`));
  view.addEventListener("click", (event) => {
    const target = /** @type {Element} */ (event.target);
    if (target.closest("#drop")) return void app.pickAndOpen().catch(() => {});
    const row = target.closest("[data-path]");
    if (row) return void app.openPaths([row.getAttribute("data-path")]).catch(() => {});
    const tile = target.closest("[data-tool]");
    if (tile) app.go("tool", { id: tile.getAttribute("data-tool") });
  });
  return { title: "Home", crumb: "" };
}
