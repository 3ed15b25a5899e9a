// @ts-check
// The page's start module: the frame around the screens. Until the screens
// arrive it shows the home drop area and sorts dropped or picked files.
import * as bridge from "./bridge.js";
import { esc, size, toast } from "./ui.js";

const view = /** @type {HTMLElement} */ (document.getElementById("view"));
const side = /** @type {HTMLElement} */ (document.getElementById("side"));
const over = /** @type {HTMLElement} */ (document.getElementById("over"));

function renderHome() {
  view.innerHTML =
    '<div class="drop" data-pick="mail"><strong>Drop PST, OST, EML, MSG or MBOX files here</strong>' +
    "or click to choose them. Input files are never changed.</div>" +
    '<ul class="files" id="files"></ul>';
}

/** @param {{path: string, name: string, kind: string, size: number}[]} items */
function showItems(items) {
  const list = document.getElementById("files");
  if (!list) return;
  list.innerHTML = items
    .map(
      (item) =>
        `<li><span class="ft ${esc(item.kind)}">${esc(item.kind)}</span>` +
        `<span class="name">${esc(item.name)}</span><span class="meta">${esc(size(item.size))}</span></li>`,
    )
    .join("");
}

/** @param {string[]} paths */
async function openPaths(paths) {
  if (!paths.length) return;
  try {
    showItems(await bridge.classify(paths));
  } catch (error) {
    toast(`Could not read the dropped files: ${error}`, 6000);
  }
}

function start() {
  side.innerHTML = '<div class="brand">Quellbox</div><div class="ver" id="ver"></div>';
  renderHome();
  view.addEventListener("click", async (event) => {
    const target = /** @type {HTMLElement} */ (event.target).closest("[data-pick]");
    if (!target) return;
    try {
      await openPaths(await bridge.pick(/** @type {string} */ (target.getAttribute("data-pick")), true));
    } catch (error) {
      toast(String(error), 6000);
    }
  });
  try {
    bridge.onDrop((drop) => {
      over.hidden = !(drop.type === "enter" || drop.type === "over");
      if (drop.type === "drop") openPaths(drop.paths ?? []);
    });
  } catch (_) {
    // Outside the application there are no drops to follow.
  }
  try {
    bridge.appInfo().then(
      (info) => {
        const ver = document.getElementById("ver");
        if (ver) ver.textContent = `Version ${info.version}`;
      },
      () => {},
    );
  } catch (_) {
    // Outside the application the version stays unknown.
  }
}

start();
