// @ts-check
// The page's start module: the frame around the screens. It builds the
// sidebar, owns the navigation object every screen receives, routes dropped
// and picked files, keeps the Jobs badge, tells of jobs that end elsewhere,
// and binds Ctrl+K and Ctrl+O.
import * as bridge from "./bridge.js";
import * as jobs from "./jobs.js";
import { open as openPalette } from "./palette.js";
import * as home from "./screens/home.js";
import * as file from "./screens/file.js";
import * as jobsScreen from "./screens/jobs.js";
import * as toolScreen from "./screens/tool.js";
import * as viewer from "./screens/viewer.js";
import { TOOLS, tool } from "./tools.js";
import { concat, html, icon, put, toast } from "./ui.js";
import { offer } from "./update.js";

/** @typedef {{path: string, name: string, kind: string, size: number, content?: string}} Item */
/** @typedef {{title: string, crumb: string}} Heading */
/** @typedef {{render(view: HTMLElement, app: App, params: any): Heading}} Screen */
/**
 * @typedef {{go(screen: string, params?: object): void, openPaths(paths: string[]): Promise<void>,
 *            pickAndOpen(): Promise<void>, toast(text: string, ms?: number): void, keep(extra: object): void,
 *            dropHandler: ((items: Item[]) => boolean) | null, onLeave: (() => void) | null}} App
 */

/** @type {Record<string, Screen>} */
const SCREENS = { home, file, tool: toolScreen, viewer, jobs: jobsScreen };

export const ONLY_MAIL = "Quellbox opens PST, OST, EML, MSG and MBOX files, and folders of them.";
export const DONT_MIX = "Drop PST files on their own, or EML, MSG and MBOX files together.";

const PST_LIKE = new Set(["pst", "ost"]);
const MAIL = new Set(["eml", "msg", "mbox", "folder"]);

/**
 * Where classified items go when no screen takes them: a screen with its
 * params, or a toast.
 * @param {Item[]} items
 * @returns {{screen: string, params: object} | {toast: string}}
 */
export function route(items) {
  if (items.length === 1 && PST_LIKE.has(items[0].kind)) return { screen: "file", params: { item: items[0] } };
  if (items.every((i) => i.kind === "pst")) return { screen: "tool", params: { id: "merge", items } };
  const mail = items.filter((i) => MAIL.has(i.kind) || (i.kind === "other" && i.content === "mbox"));
  if (mail.length && !items.some((i) => PST_LIKE.has(i.kind))) return { screen: "tool", params: { id: "topst", items: mail } };
  if (items.every((i) => i.kind === "other")) return { toast: ONLY_MAIL };
  return { toast: DONT_MIX };
}

/** The finish toast for a job notice, or null. @param {jobs.Job | null} job @param {string | undefined} seen @param {string} screen */
export function finishToast(job, seen, screen) {
  if (!job || !jobs.DONE.has(job.status) || job.status === seen || screen === "jobs" || job.status === "cancelled") return null;
  return `${job.title}: ${jobs.RESULT[job.status][1].toLowerCase()}. See Jobs for the result.`;
}

/** Screens that come back with their file after the page is loaded again. */
const KEPT_ITEMS = 64;

/**
 * Where the reader is, as the address's fragment: the window loads the page
 * again at that address when its web process dies, and the page comes back
 * to the same screen and file. Home has none, and a tool's list of files
 * is kept only while it is short.
 * @param {string} screen @param {any} params
 */
export function placeOf(screen, params) {
  if (screen === "home") return "";
  /** @type {any} */
  const kept = { screen };
  const item = (/** @type {any} */ i) => ({ path: i.path, name: i.name, kind: i.kind, size: i.size,
    ...(i.content ? { content: i.content } : {}) });
  if (params?.item) kept.item = item(params.item);
  if (params?.id) kept.id = params.id;
  if (Array.isArray(params?.items) && params.items.length <= KEPT_ITEMS) kept.items = params.items.map(item);
  return `#${encodeURIComponent(JSON.stringify(kept))}`;
}

/** The screen and params of a fragment `placeOf` made; null for anything else. @param {string} hash */
export function placeFrom(hash) {
  if (!hash || hash === "#") return null;
  let kept;
  try {
    kept = JSON.parse(decodeURIComponent(hash.slice(1)));
  } catch {
    return null;
  }
  if (!kept || typeof kept !== "object" || !Object.hasOwn(SCREENS, kept.screen) || kept.screen === "home") return null;
  const isItem = (/** @type {any} */ i) => i && typeof i.path === "string" && typeof i.kind === "string";
  /** @type {any} */
  const params = {};
  if (kept.item !== undefined) {
    if (!isItem(kept.item)) return null;
    params.item = kept.item;
  }
  if (typeof kept.id === "string") params.id = kept.id;
  if (Array.isArray(kept.items)) params.items = kept.items.filter(isItem);
  if (kept.screen === "tool" && !tool(params.id)) return null;
  if (kept.screen === "file" && !params.item) return null;
  return { screen: kept.screen, params };
}

/** Notes where the reader is in the address, without a navigation. */
function notePlace() {
  try {
    history.replaceState(null, "", location.pathname + placeOf(current.screen, current.params));
  } catch {
    // An address that cannot be written only loses the way back after a crash.
  }
}

export const CAME_BACK = "The page stopped unexpectedly and was loaded again. You are back where you were; " +
  "running jobs went on.";
export const CAME_BACK_HOME = "The page stopped unexpectedly and was loaded again. Running jobs went on.";

/** @param {string} id */
const byId = (id) => /** @type {HTMLElement} */ (document.getElementById(id));

/** @type {{screen: string, params: any}} */
let current = { screen: "home", params: {} };
/** @type {Map<number, string>} */
const seen = new Map();

/** @type {App} */
const app = {
  dropHandler: null,
  onLeave: null,

  go(screen, params = {}) {
    const leave = app.onLeave;
    app.onLeave = null;
    app.dropHandler = null;
    if (leave) leave();
    current = { screen, params };
    const view = byId("view");
    view.className = "view";
    view.replaceChildren();
    view.scrollTop = 0;
    const block = document.createElement("div");
    block.className = "screen";
    view.append(block);
    const { title, crumb } = SCREENS[screen].render(block, app, params);
    byId("ttl").textContent = title;
    byId("crumb").textContent = crumb;
    document.title = screen === "home" ? "Quellbox" : `${title} - Quellbox`;
    notePlace();
    for (const entry of document.querySelectorAll("#side .nav")) {
      const on = entry.getAttribute("data-go") === screen && (screen !== "tool" || entry.getAttribute("data-tool") === params.id);
      entry.classList.toggle("on", on);
      if (on) entry.setAttribute("aria-current", "page");
      else entry.removeAttribute("aria-current");
    }
  },

  async openPaths(paths) {
    if (!paths.length) return;
    const items = await bridge.classify(paths);
    // The handler asked is the one of the screen shown when the answer arrives.
    if (app.dropHandler && app.dropHandler(items) === true) return;
    const where = route(items);
    if ("toast" in where) toast(where.toast);
    else app.go(where.screen, where.params);
  },

  async pickAndOpen() {
    await app.openPaths(await bridge.pick("mail", true));
  },

  toast,

  keep(extra) {
    Object.assign(current.params, extra);
    notePlace();
  },
};

/** @param {string} go @param {string} label @param {string} glyph @param {string} [toolId] */
function entry(go, label, glyph, toolId) {
  const data = toolId ? html` data-tool="${toolId}"` : "";
  return html`<button type="button" class="nav" data-go="${go}"${data} title="${label}">${icon(glyph)}<span class="lbl">${label}</span></button>`;
}

function sidebar() {
  const side = byId("side");
  const group = (/** @type {string} */ name) =>
    html`<div class="grp">${name}</div>${TOOLS.filter((t) => t.group === name).map((t) => entry("tool", t.name, t.icon, t.id))}`;
  put(side, concat(
    html`<div class="brandrow"><svg width="22" height="22" viewBox="0 0 32 32" aria-hidden="true">`,
    html`<use href="#logo" class="logo-ground"/>`,
    html`<path class="logo-mark" d="M9 21.5 16 14.5 23 21.5" fill="none" stroke-width="2.6" stroke-linecap="round" stroke-linejoin="round"/>`,
    html`</svg><span>Quellbox</span></div>`,
    entry("home", "Home", "i-home"), entry("viewer", "Viewer", "i-eye"), entry("jobs", "Jobs", "i-jobs"),
    group("Tools"), group("Convert")));
  side.addEventListener("click", (event) => {
    const nav = /** @type {Element} */ (event.target).closest(".nav");
    if (!nav) return;
    const id = nav.getAttribute("data-tool");
    app.go(/** @type {string} */ (nav.getAttribute("data-go")), id ? { id } : {});
  });
}

function watchJobs() {
  jobs.subscribe((job) => {
    const count = jobs.active().length;
    const nav = document.querySelector('#side .nav[data-go="jobs"]');
    nav?.querySelectorAll(".badge, .dot").forEach((el) => el.remove());
    if (nav && count > 0) {
      const badge = document.createElement("span");
      badge.className = "badge";
      badge.textContent = String(count);
      const dot = document.createElement("i");
      dot.className = "dot";
      nav.append(badge, dot);
    }
    if (!job) return;
    const text = finishToast(job, seen.get(job.id), current.screen);
    if (text) toast(text, 5000);
    seen.set(job.id, job.status);
  });
}

function drops() {
  const over = byId("over");
  try {
    bridge.onDrop((record) => {
      over.hidden = !(record.type === "enter" || record.type === "over");
      if (record.type === "drop") app.openPaths(record.paths ?? []).catch(() => {});
    });
  } catch {
    // Outside the application there are no drops to follow.
  }
}

function keys() {
  document.addEventListener("keydown", (event) => {
    if (!(event.ctrlKey || event.metaKey)) return;
    const key = event.key.toLowerCase();
    if (key === "k") {
      event.preventDefault();
      openPalette(app);
    } else if (key === "o") {
      event.preventDefault();
      app.pickAndOpen().catch(() => {});
    }
  });
  byId("kbtn").addEventListener("click", () => openPalette(app));
}

if (typeof document !== "undefined") {
  sidebar();
  watchJobs();
  jobs.start();
  offer();
  drops();
  keys();
  // After a crash of its web process the window loads the page again with
  // "after=crash" and the fragment of where the reader was.
  const crashed = new URLSearchParams(location.search).get("after") === "crash";
  const place = placeFrom(location.hash);
  if (place) app.go(place.screen, place.params);
  else app.go("home");
  if (crashed) {
    const said = place ? CAME_BACK : CAME_BACK_HOME;
    toast(said, 8000);
    // Also for whoever reads the console of a driven window.
    const file = current.params.item?.path ?? current.params.items?.[0]?.path;
    console.info(`${said} [${current.screen}${current.params.id ? ` ${current.params.id}` : ""}${file ? `: ${file}` : ""}]`);
  }
  // The debugging hook, the last step of start-up.
  /** @type {any} */ (window).quellbox = { app, current: () => current, tool, bridge };
}
