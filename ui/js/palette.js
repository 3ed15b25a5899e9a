// @ts-check
// The command palette: any tool, screen or recent file found by a few typed
// words, run by Enter or a click. It lives only while it is open.
import { list as recentFiles } from "./recent.js";
import { TOOLS } from "./tools.js";
import { concat, html, icon, put } from "./ui.js";

/** @typedef {{label: string, hint: string, icon: string, words: string, run: () => unknown}} Entry */
/** @typedef {{go(screen: string, params?: object): void, pickAndOpen(): Promise<void>, openPaths(paths: string[]): Promise<void>}} App */

const NONE = "Nothing matches. Try a file type (pst, ost, eml) or a word like damaged, split or duplicates.";

/**
 * Every entry, in the order shown: tools, the screens, then recent files.
 * @param {App} app
 * @param {{path: string, name: string}[]} recent newest first
 * @returns {Entry[]}
 */
export function entries(app, recent) {
  return [
    ...TOOLS.map((t) => ({
      label: t.name, hint: "Tool", icon: t.icon, words: `${t.name} ${t.about} ${t.words}`,
      run: () => app.go("tool", { id: t.id }),
    })),
    { label: "Open a file", hint: "Ctrl O", icon: "i-doc", words: "open choose file pick browse", run: () => app.pickAndOpen() },
    { label: "Home", hint: "Screen", icon: "i-home", words: "home start", run: () => app.go("home") },
    { label: "Viewer", hint: "Screen", icon: "i-eye", words: "viewer read view open mail attachments", run: () => app.go("viewer") },
    { label: "Jobs", hint: "Screen", icon: "i-jobs", words: "jobs running finished progress history", run: () => app.go("jobs") },
    ...recent.map((r) => ({
      label: `Open recent: ${r.name}`, hint: "File", icon: "i-doc", words: `recent ${r.name} ${r.path}`,
      run: () => app.openPaths([r.path]),
    })),
  ];
}

/**
 * The entries whose words hold every typed piece, in their order; no ranking.
 * @template {{words: string}} T
 * @param {T[]} all
 * @param {string} query
 */
export function matching(all, query) {
  const pieces = query.toLowerCase().split(/\s+/).filter(Boolean);
  return all.filter((entry) => {
    const words = entry.words.toLowerCase();
    return pieces.every((piece) => words.includes(piece));
  });
}

/** Opens the palette, unless it (or another dialog of the same overlay) is open. @param {App} app */
export function open(app) {
  if (document.querySelector(".pal")) return;
  const all = entries(app, recentFiles());
  /** @type {Entry[]} */
  let shown = all;
  let at = 0;

  const pal = document.createElement("div");
  pal.className = "pal";
  put(pal, concat(
    html`<div class="box" role="dialog" aria-label="Search">`,
    html`<div class="q">${icon("i-search")}<input type="text" placeholder="Type what you want to do, like eml to pst"`,
    html` aria-label="Search tools, files and actions" autocomplete="off" spellcheck="false"></div>`,
    html`<div class="list" role="listbox"></div></div>`));
  const input = /** @type {HTMLInputElement} */ (pal.querySelector("input"));
  const listBox = /** @type {HTMLElement} */ (pal.querySelector(".list"));

  const draw = () => {
    shown = matching(all, input.value);
    at = Math.min(at, Math.max(shown.length - 1, 0));
    put(listBox, shown.length
      ? shown.map((e, i) => concat(
        html`<button type="button" class="it${i === at ? " on" : ""}" role="option" aria-selected="${i === at}" data-i="${i}">`,
        html`${icon(e.icon)}<span>${e.label}</span><kbd>${e.hint}</kbd></button>`))
      : html`<div class="none">${NONE}</div>`);
    listBox.querySelector(".it.on")?.scrollIntoView({ block: "nearest" });
  };
  const close = () => pal.remove();
  /** @param {number} i */
  const run = (i) => {
    const entry = shown[i];
    close();
    if (!entry) return;
    // A failing action (a refused dialog, say) has nothing to tell here.
    Promise.resolve().then(entry.run).catch(() => {});
  };

  input.addEventListener("input", () => {
    at = 0;
    draw();
  });
  input.addEventListener("keydown", (event) => {
    if (event.key === "ArrowDown") {
      event.preventDefault();
      at = Math.max(Math.min(at + 1, shown.length - 1), 0);
      draw();
    } else if (event.key === "ArrowUp") {
      event.preventDefault();
      at = Math.max(at - 1, 0);
      draw();
    } else if (event.key === "Enter") {
      event.preventDefault();
      run(at);
    } else if (event.key === "Escape") {
      event.preventDefault();
      close();
    }
  });
  pal.addEventListener("click", (event) => {
    const target = /** @type {Element} */ (event.target);
    const item = target.closest(".it");
    if (item) return run(Number(item.getAttribute("data-i")));
    if (!target.closest(".box")) close();
  });

  document.body.append(pal);
  draw();
  input.focus();
}
