// @ts-check
// Home: one drop area for any mail file, the recent PST and OST files with
// the verdict of their last check, and a tile for each main tool.
import { list } from "../recent.js";
import { TOOLS } from "../tools.js";
import { badge, esc, icon, size, when } from "../ui.js";

/** The pill of a recent file's last verdict; none for an unknown value. */
export const HEALTH = /** @type {Record<string, string>} */ ({
  ok: `<span class="pill ok">${icon("i-check")}Healthy</span>`,
  warn: '<span class="pill warn">Healthy, with notes</span>',
  bad: '<span class="pill bad">Damaged</span>',
  locked: `<span class="pill info">${icon("i-lock")}Has a password</span>`,
  mbox: '<span class="pill warn">MBOX file</span>',
});

/** @param {import("../recent.js").Recent} r */
function recentRow(r) {
  const meta = esc(r.path) + (r.size ? ` · ${esc(size(r.size))}` : "");
  const pill = Object.hasOwn(HEALTH, String(r.health)) ? HEALTH[String(r.health)] : "";
  return `<button type="button" class="rf" data-path="${esc(r.path)}">${badge(String(r.kind))}` +
    `<div><div class="nm" title="${esc(r.name)}">${esc(r.name)}</div><div class="meta" title="${esc(r.path)}">${meta}</div></div>` +
    `<div class="end">${pill}<span class="muted">${esc(when(r.at))}</span></div></button>`;
}

/** @param {HTMLElement} view @param {any} app */
export function render(view, app) {
  const recent = list();
  const tiles = TOOLS.filter((t) => t.id !== "dedup").map((t) =>
    `<button type="button" class="tile" data-tool="${esc(t.id)}"><div class="ti t-${esc(t.tone)}">${icon(t.icon)}</div>` +
    `<b>${esc(t.name)}</b><span>${esc(t.tile)}</span></button>`).join("");
  view.innerHTML =
    `<button type="button" id="drop" class="drop">${badge("pst")}<h3>Drop a mail file to start</h3>` +
    '<p class="muted">A PST or OST is checked, then you pick what to do. EML, MSG or MBOX files become a new PST.' +
    "<br>Or <b>choose a file</b> (Ctrl+O).</p>" +
    '<div class="types"><span>PST</span><span>OST</span><span>MSG</span><span>EML</span><span>MBOX</span><span>Folders</span></div></button>' +
    '<div class="sec">Recent files</div>' +
    (recent.length
      ? `<div id="recent" class="recent">${recent.map(recentRow).join("")}</div>`
      : '<div id="recent" class="recent"><div class="empty">Files you open appear here, with the result of their last check.</div></div>') +
    `<div class="sec">Or pick a tool</div><div class="tiles">${tiles}</div>`;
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
