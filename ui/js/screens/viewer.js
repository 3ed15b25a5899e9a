// @ts-check
// The Viewer: one PST or OST read in three panes (folders, messages, the
// reading pane). The state lives as long as the page, so coming back finds
// the same file, folder, search and message; each display has its own
// counters, and an answer that comes after a newer request is dropped.
import { classify, on, pick, viewClose, viewOpen, viewPage, viewSearch } from "../bridge.js";
import { list, remember } from "../recent.js";
import { badge, concat, html, icon, num, put, size, toast, when } from "../ui.js";
import { ancestors, firstFolder, folderIcon, initials, OVERSCAN, rowWindow, shortDate, tone, walk } from "../viewer/logic.js";
import { reader } from "../viewer/reading.js";

/** @typedef {import("../viewer/logic.js").Folder} Folder */
/** @typedef {{path: string, name: string, kind: string, size: number}} Item */

export const PAGE = 100;
const NEAR_END = 200;
const QUIET_MS = 300;
const PST_LIKE = new Set(["pst", "ost"]);
export const NOT_PST = "The viewer opens PST and OST files.";

const state = {
  /** @type {Item | null} */ item: null,
  /** @type {{store_name: string, size_bytes: number, wastebasket: number, folders: Folder[]} | null} */ overview: null,
  /** @type {number | null} */ folder: null,
  open: new Set(),
  query: "",
  scope: "folder",
  /** @type {any[]} */ rows: [],
  matched: 0,
  total: 0,
  /** @type {number | null} */ nid: null,
  mobile: "list",
  shown: 0,
};

// The application holds one open store: the newest open's answer is the
// only one taken, and the password that opened it is kept (in memory only)
// for opening it again when an older open took the store after it.
let opens = 0;
/** @type {string | null} */
let key = null;

function reset() {
  Object.assign(state, { item: null, overview: null, folder: null, open: new Set(), query: "", scope: "folder",
    rows: [], matched: 0, total: 0, shown: 0, nid: null });
  key = null;
}

/**
 * An older open answered after the newest one had taken the store: the
 * store is now the older file's, so this file is opened again. The tree
 * stays as drawn (it is the same file); if the open fails, the next visit
 * opens it anew.
 */
async function reopen() {
  const item = state.item;
  if (!item || !state.overview) return;
  const mine = ++opens;
  try {
    const overview = await viewOpen(item.path, key);
    if (mine === opens && state.item === item) state.overview = overview;
  } catch {
    if (mine === opens && state.item === item) state.overview = null;
  }
}

/** The code that asks for a password, if the error carries one. @param {unknown} error */
export function passwordCode(error) {
  const text = String(error);
  const a = text.indexOf("PST-M008");
  const b = text.indexOf("PST-M009");
  if (a < 0 && b < 0) return null;
  if (b < 0 || (a >= 0 && a < b)) return "PST-M008";
  return "PST-M009";
}

/** One row of the message list. @param {any} r */
export function rowHtml(r) {
  const sender = r.from || "";
  const t = tone(sender);
  const on = r.nid === state.nid;
  const line2 = r.damaged ? html`<span class="bad-t">Damaged summary</span>` : html`<span>${r.subject || "(no subject)"}</span>`;
  return concat(
    html`<button type="button" class="message-row${on ? " on" : ""}${r.read ? "" : " unread"}" data-nid="${r.nid}" role="option" aria-selected="${on}">`,
    html`<span class="avatar${t ? ` ${t}` : ""}">${initials(sender)}</span><div>`,
    html`<div class="row1"><b>${sender || "(no sender)"}</b><span class="date">${shortDate(r.date)}</span></div>`,
    html`<div class="row2">${line2}${r.attachments ? icon("i-clip") : ""}</div>`,
    r.folder_name ? html`<div class="row3">${icon("i-folder")}${r.folder_name}</div>` : "", html`</div></button>`);
}

/**
 * The note of a file the viewer could not open, with the way on: Import for
 * an MBOX under a PST's name, else Repair, which recovers what a damaged
 * file still holds.
 * @param {Item & {content?: string}} item @param {unknown} error
 */
export function openFailure(item, error) {
  const mbox = item.content === "mbox" || /looks like an MBOX file/.test(String(error));
  const way = mbox
    ? html`<button type="button" class="btn sun small" data-vtool="topst">${icon("i-swap")}Turn it into a PST</button>`
    : html`<button type="button" class="btn sun small" data-vtool="repair">${icon("i-wrench")}Repair it</button>`;
  const why = mbox
    ? "It is an MBOX file with a PST's name: Mail files to PST reads it."
    : "Repair reads what is left of a damaged file and recovers every message it can prove complete into a new PST.";
  return concat(
    html`<div class="note bad">${icon("i-warn")}<div><b>This message cannot be opened</b><div>${String(error)}</div>`,
    html`<div>${why}</div><div class="row">${way}`,
    html`<button type="button" class="lnkbtn" data-vclose>Choose another file</button></div></div></div>`);
}

/** Opens the first PST or OST of classified items. @param {any} app @param {Item[]} items */
function openItems(app, items) {
  const first = items.find((i) => PST_LIKE.has(i.kind));
  if (first) app.go("viewer", { item: first });
  else if (items.length) toast(NOT_PST);
}

/** @param {HTMLElement} view @param {any} app */
function chooseView(view, app) {
  const recent = list().filter((r) => PST_LIKE.has(r.kind));
  const rows = recent.map((r) => concat(
    html`<button type="button" class="rf" data-path="${r.path}">${badge(r.kind)}<div><div class="nm" title="${r.name}">${r.name}</div>`,
    html`<div class="meta" title="${r.path}">${r.path}</div></div><div class="end muted">${when(r.at)}</div></button>`));
  put(view, concat(
    html`<div class="vchoose"><button type="button" id="vpick" class="drop">${badge("pst")}<h3>Open a PST or OST to read it</h3>`,
    html`<p class="muted">Folders, messages and attachments, without Outlook. The file is only read, never changed.`,
    html`<br>Drop it here or <b>choose a file</b>.</p></button>`,
    recent.length ? html`<div class="sec">Recent files</div><div class="recent">${rows}</div>` : "", html`</div>`));
  const classified = (/** @type {string[]} */ paths) =>
    (paths.length ? classify(paths) : Promise.resolve([])).then((items) => openItems(app, items), () => {});
  view.addEventListener("click", (event) => {
    const target = /** @type {Element} */ (event.target);
    if (target.closest("#vpick")) return void pick("pstost").then(classified, () => {});
    const row = target.closest("[data-path]");
    if (row) void classified([/** @type {string} */ (row.getAttribute("data-path"))]);
  });
  app.dropHandler = (/** @type {Item[]} */ items) => (openItems(app, items), true);
}

/** @param {HTMLElement} view @param {any} app @param {{item?: Item}} [params] */
export function render(view, app, params = {}) {
  /** @type {HTMLElement} */ (view.parentElement).classList.add("flush");
  if (params.item && params.item.path !== state.item?.path) {
    Object.assign(state, { item: params.item, overview: null, folder: null, nid: null, open: new Set(),
      query: "", scope: "folder", rows: [], matched: 0, total: 0, shown: 0 });
    key = null;
  }
  if (!state.item) {
    chooseView(view, app);
    return { title: "Viewer", crumb: "Read mail and save attachments" };
  }
  const item = state.item;
  let token = 0;
  // The list's load whose next page is on its way (0: none), so that one
  // scroll asks once, and a fresh load is never taken for a page of it.
  let paging = 0;
  let left = false;
  /** @type {ReturnType<typeof setTimeout> | undefined} */
  let timer;
  let stopListening = () => {};

  put(view, concat(
    html`<div class="vw ${state.mobile}"><nav id="vf" class="vf" aria-label="Folders"></nav><section class="vl">`,
    html`<div class="vs"><button type="button" id="vfbtn" class="vfbtn" aria-label="Folders">${icon("i-folder")}</button>`,
    html`<label class="inp">${icon("i-search")}<input id="vq" type="search" placeholder="Search subject or sender" aria-label="Search" value="${state.query}">`,
    html`<button type="button" id="search-clear" class="search-clear" aria-label="Clear the search"${state.query ? "" : html` hidden`}>${icon("i-x")}</button></label>`,
    html`<div id="vscope" class="seg mini" role="radiogroup"></div></div>`,
    html`<div id="vlh" class="vlh"></div><div id="vrows" class="vrows" role="listbox" aria-label="Messages" tabindex="0"></div></section>`,
    html`<section id="vr" class="vr"></section></div>`));
  const $ = (/** @type {string} */ sel) => /** @type {HTMLElement} */ (view.querySelector(sel));
  const grid = $(".vw");
  const vf = $("#vf");
  const vrows = $("#vrows");
  const vlh = $("#vlh");
  const search = /** @type {HTMLInputElement} */ ($("#vq"));
  const alive = () => !left && view.isConnected;

  // In one-pane mode the grid shows the pane its class names; while a file
  // opens, the pane that holds "Opening...", the password form or the error
  // is shown without changing the mode the reader left.
  const showPane = (/** @type {string} */ mode) => {
    grid.classList.remove("list", "read", "folders");
    grid.classList.add(mode);
  };
  const setMobile = (/** @type {string} */ mode) => {
    state.mobile = mode;
    showPane(mode);
  };
  const pane = reader({ pane: $("#vr"), rows: () => vrows, state, setMobile, alive });

  function drawScope() {
    put($("#vscope"), [["folder", "This folder"], ["file", "Whole file"]].map(([v, label]) =>
      html`<button type="button" role="radio" data-v="${v}" aria-checked="${state.scope === v}"${state.scope === v ? html` class="on"` : ""}>${label}</button>`));
  }

  function drawFolders() {
    const ov = /** @type {NonNullable<typeof state.overview>} */ (state.overview);
    /** @type {import("../ui.js").Markup[]} */
    const rows = [];
    const visit = (/** @type {Folder[]} */ folders, /** @type {number} */ depth) => {
      for (const f of folders) {
        const kids = (f.folders ?? []).length > 0;
        const opened = state.open.has(f.nid);
        const name = f.name || "(no name)";
        const twist = kids
          ? html`<button type="button" class="twist${opened ? " open" : ""}" data-twist="${f.nid}" aria-label="${opened ? "Collapse" : "Expand"} ${name}">${icon("i-chev")}</button>`
          : html`<span class="twist"></span>`;
        const mark = state.scope === "folder" && state.folder === f.nid ? " on" : "";
        rows.push(concat(
          html`<div class="vfr${mark}" data-depth="${Math.min(depth, 6)}">${twist}`,
          html`<button type="button" class="vfn" data-folder="${f.nid}">${icon(folderIcon(f))}`,
          html`<span class="nm${f.unread ? " un" : ""}">${name}</span><span class="n">${f.search ? "" : num(f.count)}</span></button></div>`));
        if (kids && opened) visit(f.folders, depth + 1);
      }
    };
    visit(ov.folders, 0);
    put(vf, concat(
      html`<div class="vfh"><div class="vfhrow"><b title="${item.path}">${ov.store_name || item.name}</b>`,
      html`<button type="button" id="vclose" class="lnkbtn" title="Close this file">Close</button></div>`,
      html`<span class="muted">${size(ov.size_bytes)}</span></div>`, rows));
    for (const row of vf.querySelectorAll(".vfr")) {
      /** @type {HTMLElement} */ (row).style.paddingLeft = `${6 + 14 * Number(row.getAttribute("data-depth"))}px`;
    }
  }

  function folderName() {
    if (state.scope === "file") return "Whole file";
    return walk(state.overview?.folders ?? []).find((f) => f.nid === state.folder)?.name ?? "";
  }

  function drawHead(count = true) {
    const counted = state.query !== ""
      ? `${num(state.matched)} of ${num(state.total)} match`
      : `${num(state.total)} message${state.total === 1 ? "" : "s"}`;
    put(vlh, html`<b>${folderName()}</b>${count ? html`<span class="muted">${counted}</span>` : ""}`);
  }

  // The list draws only the rows near its view, in a box as high as all the
  // rows loaded: a click, a restyle or a layout then costs the same with
  // 25,000 rows loaded as with 100. Rows are of one height (their lines do
  // not wrap), measured on the first one drawn. `pad` is null while the list
  // shows a note instead of rows; `data-rows` tells how many are loaded.
  /** @type {HTMLElement | null} */
  let pad = null;
  let drawn = [0, 0];
  let rowHeight = 0;

  /** A note in place of the rows (waiting, empty, an error). @param {import("../ui.js").Piece} markup */
  function listNote(markup) {
    pad = null;
    put(vrows, markup);
    vrows.dataset.rows = "0";
  }

  /** Draws the rows in view, or all of them again with `force`. */
  function drawWindow(force = false) {
    if (!pad) return;
    const n = state.rows.length;
    if (!rowHeight && n) {
      put(pad, rowHtml(state.rows[0]));
      rowHeight = /** @type {HTMLElement} */ (pad.firstElementChild).getBoundingClientRect().height;
      force = true;
    }
    // Not laid out (a hidden pane): no height to go by yet; the view's
    // resize draws it when it shows.
    if (!rowHeight) {
      pad.style.height = "";
      pad.style.paddingTop = "";
      drawn = [0, Math.min(n, 2 * OVERSCAN)];
      put(pad, state.rows.slice(0, drawn[1]).map(rowHtml));
      return;
    }
    pad.style.height = `${n * rowHeight}px`;
    const [first, last] = rowWindow(vrows.scrollTop, vrows.clientHeight, rowHeight, n);
    if (!force && first === drawn[0] && last === drawn[1]) return;
    drawn = [first, last];
    pad.style.paddingTop = `${first * rowHeight}px`;
    put(pad, state.rows.slice(first, last).map(rowHtml));
  }

  /** Scrolls the list so that row `i` is in view. @param {number} i */
  function reveal(i) {
    if (!rowHeight) return;
    const top = i * rowHeight;
    if (top < vrows.scrollTop) vrows.scrollTop = top;
    else if (top + rowHeight > vrows.scrollTop + vrows.clientHeight) vrows.scrollTop = top + rowHeight - vrows.clientHeight;
    drawWindow();
  }

  /** @param {boolean} append */
  function drawRows(append) {
    if (!state.rows.length) {
      listNote(html`<div class="pv-empty">${state.query !== "" ? "No messages match." : "This folder has no messages."}</div>`);
    } else {
      if (!append || !pad) {
        put(vrows, html`<div class="vrows-pad"></div>`);
        pad = /** @type {HTMLElement} */ (vrows.firstElementChild);
        rowHeight = 0;
      }
      vrows.dataset.rows = String(state.rows.length);
      drawWindow(true);
    }
    state.shown = state.rows.length;
  }

  /** Opens a message of the list; its row reads as read from then on. @param {number} nid */
  function open(nid) {
    const row = state.rows.find((r) => r.nid === nid);
    if (row) row.read = true;
    return pane.read(nid);
  }

  /** @param {boolean} [append] */
  async function load(append = false) {
    // A next page belongs to the load it continues: a fresh load started
    // meanwhile makes it stale, and it never makes the fresh one stale.
    if (!append) {
      token += 1;
      paging = 0;
      // The paging state goes first: emptying the list scrolls it, and the
      // scroll must not read the old list's counts as this one's.
      Object.assign(state, { rows: [], matched: 0, total: 0, shown: 0 });
      listNote(html`<div class="pv-wait"><span class="spin"></span><span id="vprog">Reading messages...</span></div>`);
    }
    const mine = token;
    const current = () => mine === token && alive();
    try {
      if (state.scope === "file") {
        if (state.query.trim() === "") {
          Object.assign(state, { rows: [], matched: 0, total: 0 });
          listNote(html`<div class="pv-empty">Type a subject or a sender to search every folder of the file.</div>`);
          drawHead(false);
          return;
        }
        const found = await viewSearch(state.query);
        if (!current()) return;
        Object.assign(state, { rows: found.items, matched: found.matched, total: found.matched });
        drawRows(false);
        if (found.matched > found.items.length) {
          const more = document.createElement("div");
          more.className = "pv-empty";
          more.textContent = `Showing the newest ${num(found.items.length)}. Narrow the search to see the rest.`;
          vrows.append(more);
        }
      } else {
        if (state.folder == null) {
          Object.assign(state, { rows: [], matched: 0, total: 0 });
          drawRows(false);
          drawHead();
          return;
        }
        const page = await viewPage(state.folder, append ? state.rows.length : 0, PAGE, state.query);
        if (!current()) return;
        state.rows = append ? [...state.rows, ...page.items] : page.items;
        state.matched = page.matched;
        state.total = page.total;
        drawRows(append);
      }
      drawHead();
    } catch (error) {
      if (current()) listNote(html`<div class="pv-empty">${String(error)}</div>`);
    }
  }

  function nearEnd() {
    if (state.scope !== "folder" || paging === token || state.rows.length >= state.matched) return;
    if (vrows.scrollTop + vrows.clientHeight <= vrows.scrollHeight - NEAR_END) return;
    const of = token;
    paging = of;
    load(true).finally(() => {
      if (paging === of) paging = 0;
    });
  }

  async function closeFile() {
    token += 1;
    pane.stop();
    try {
      await viewClose();
    } catch {
      // Closing cannot fail in a way the reader could act on.
    }
    reset();
    app.go("viewer");
  }

  /** @param {string | null} code */
  function passwordForm(code) {
    return new Promise((resolve) => {
      if (!alive()) return resolve(null);
      const vr = $("#vr");
      put(vr, concat(
        html`<form id="vpw" class="unlock-form">`,
        html`<div class="note">${icon("i-lock")}<div><b>This PST has a password</b><div>Type the password Outlook asks for when it opens this file. It stays on this computer: never uploaded or saved.</div></div></div>`,
        html`<div class="unlock"><input id="vpwin" class="unlock-in" type="password" placeholder="Password" aria-label="Password" autocomplete="off" spellcheck="false" maxlength="64">`,
        html`<button type="submit" class="btn sun sm">Open</button></div>`,
        code === "PST-M009" ? html`<p class="bad-t unlock-err">That password is not right. Passwords are case-sensitive: check Caps Lock.</p>` : "",
        html`<button type="button" class="lnkbtn" data-vclose>Choose another file</button></form>`));
      const input = /** @type {HTMLInputElement} */ ($("#vpwin"));
      input.focus();
      $("#vpw").addEventListener("submit", (event) => {
        event.preventDefault();
        if (input.value !== "") resolve(input.value);
      });
    });
  }

  async function opening() {
    put(vf, html`<div class="pv-wait"><span class="spin"></span>Opening...</div>`);
    showPane("folders");
    /** @type {string | null} */
    let password = null;
    /** @type {NonNullable<typeof state.overview>} */
    let overview;
    for (;;) {
      const mine = ++opens;
      // Dropped unless it is the newest open of the file still chosen.
      const stale = () => mine !== opens || state.item !== item;
      try {
        overview = await viewOpen(item.path, password);
        if (stale()) {
          // This open took the store after the newest one had: the newest
          // file must take it back.
          if (state.overview) void reopen();
          return false;
        }
        break;
      } catch (error) {
        if (stale()) return false;
        if (alive()) {
          put(vf, "");
          listNote("");
        }
        const code = passwordCode(error);
        if (alive()) showPane("read");
        if (!code) {
          if (alive()) put($("#vr"), openFailure(item, error));
          state.item = null;
          return false;
        }
        password = await passwordForm(code);
        if (stale()) return false;
        if (password == null) {
          state.item = null;
          return false;
        }
      }
    }
    state.overview = overview;
    key = password;
    // A newly opened file starts on its message list, in one-pane mode too:
    // the message the reader had open belongs to the file before.
    if (alive()) setMobile("list");
    else state.mobile = "list";
    remember({ path: item.path, name: item.name, kind: item.kind, size: item.size });
    const first = firstFolder(state.overview.folders);
    state.folder = first ? first.nid : null;
    for (const f of state.overview.folders) state.open.add(f.nid);
    for (const nid of (first ? ancestors(state.overview.folders, first.nid) : null) ?? []) state.open.add(nid);
    return true;
  }

  async function show() {
    if (!state.overview && !(await opening())) return;
    if (!alive()) return;
    drawScope();
    drawFolders();
    pane.blank();
    const nid = state.nid;
    await load();
    if (!alive()) return;
    if (nid != null && state.rows.some((r) => r.nid === nid)) void open(nid);
    // The message the reader left is no longer in the list's first page:
    // an empty reading pane alone would leave no way on.
    else if (state.mobile === "read") setMobile("list");
  }

  on("view", (/** @type {[number, number]} */ [done, total]) => {
    const prog = view.querySelector("#vprog");
    if (total && prog) prog.textContent = `Reading ${num(done)} of ${num(total)} messages...`;
  }).then((stop) => {
    if (left) stop();
    else stopListening = stop;
  }, () => {});

  vf.addEventListener("click", (event) => {
    const target = /** @type {Element} */ (event.target);
    if (target.closest("#vclose")) return void closeFile();
    const twist = target.closest("[data-twist]");
    if (twist) {
      const nid = Number(twist.getAttribute("data-twist"));
      if (!state.open.delete(nid)) state.open.add(nid);
      return drawFolders();
    }
    const folder = target.closest("[data-folder]");
    if (!folder) return;
    state.folder = Number(folder.getAttribute("data-folder"));
    state.scope = "folder";
    drawScope();
    drawFolders();
    setMobile("list");
    pane.blank();
    void load();
  });
  $("#vr").addEventListener("click", (event) => {
    const target = /** @type {Element} */ (event.target);
    if (target.closest("[data-vclose]")) return void closeFile();
    const other = target.closest("[data-vtool]");
    if (!other) return;
    const id = other.getAttribute("data-vtool");
    app.go("tool", { id, items: [id === "topst" ? { ...item, content: "mbox" } : item] });
  });
  $("#vfbtn").addEventListener("click", () => setMobile(state.mobile === "folders" ? "list" : "folders"));
  const clear = $("#search-clear");
  search.addEventListener("input", () => {
    state.query = search.value;
    clear.hidden = search.value === "";
    clearTimeout(timer);
    timer = setTimeout(() => void load(), QUIET_MS);
  });
  clear.addEventListener("click", (event) => {
    event.preventDefault();
    search.value = "";
    search.dispatchEvent(new Event("input"));
    search.focus();
  });
  $("#vscope").addEventListener("click", (event) => {
    const button = /** @type {Element} */ (event.target).closest("[data-v]");
    if (!button) return;
    state.scope = /** @type {string} */ (button.getAttribute("data-v"));
    drawScope();
    if (state.overview) drawFolders();
    void load();
    search.focus();
  });
  vrows.addEventListener("click", (event) => {
    const row = /** @type {Element} */ (event.target).closest("[data-nid]");
    if (row) void open(Number(row.getAttribute("data-nid")));
  });
  vrows.addEventListener("keydown", (event) => {
    if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
    event.preventDefault();
    if (!state.rows.length) return;
    const at = state.rows.findIndex((r) => r.nid === state.nid);
    const next = at < 0 ? 0 : Math.max(0, Math.min(state.rows.length - 1, at + (event.key === "ArrowDown" ? 1 : -1)));
    reveal(next);
    void open(state.rows[next].nid);
  });
  vrows.addEventListener("scroll", () => {
    drawWindow();
    nearEnd();
  });
  // A pane shown again, a wider or taller window: the rows in view change.
  const resized = new ResizeObserver(() => drawWindow());
  resized.observe(vrows);

  app.onLeave = () => {
    left = true;
    resized.disconnect();
    token += 1;
    pane.stop();
    clearTimeout(timer);
    stopListening();
  };
  app.dropHandler = (/** @type {Item[]} */ items) => {
    if (items.length !== 1 || !PST_LIKE.has(items[0].kind)) return false;
    app.go("viewer", { item: items[0] });
    return true;
  };
  void show();
  return { title: "Viewer", crumb: item.name };
}
