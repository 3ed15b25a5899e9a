// @ts-check
// What the tool screens share: path text, one check per file for the life of
// the page, the passwords typed for protected files, the markup of the common
// pieces, the frame of a tool screen, and the actions that reach the
// application (choosing files, choosing where to save, free default names,
// queuing the job).
import * as bridge from "./bridge.js";
import { track } from "./jobs.js";
import { tool } from "./tools.js";
import { badge, concat, html, icon, Markup, num, put, raw, size } from "./ui.js";

export { badge, concat, html, icon, Markup, num, put, raw, size };

/** @typedef {{path: string, name: string, kind: string, size: number}} Item */
/** @typedef {import("./ui.js").Piece} Piece */

// ---- path text ----

// This is the Linux page: only "/" separates names, and a backslash is an
// ordinary character of a file name.

/** @param {string} p */
export const dir = (p) => {
  const at = p.lastIndexOf("/");
  return at < 0 ? p : p.slice(0, at);
};
/** @param {string} p */
export const base = (p) => p.slice(p.lastIndexOf("/") + 1);
/** @param {string} p */
export const stem = (p) => {
  const name = base(p);
  const dot = name.lastIndexOf(".");
  return dot < 0 ? name : name.slice(0, dot);
};
/** @param {string} d @param {string} name */
export const join = (d, name) => (d.endsWith("/") ? d + name : `${d}/${name}`);

// ---- checks and passwords ----

/** @type {Map<string, Promise<any>>} */
const checks = new Map();
/** @type {Map<string, string>} */
const passwords = new Map();
/** @type {Set<string>} */
const removing = new Set();

/** The file's inspect report, asked for once per path while the page lives. @param {string} path */
export function check(path) {
  let pending = checks.get(path);
  if (!pending) {
    const password = passwords.get(path) ?? null;
    pending = Promise.resolve().then(() => bridge.inspect(path, password));
    checks.set(path, pending);
    pending.catch(() => {
      if (checks.get(path) === pending) checks.delete(path);
    });
  }
  return pending;
}

/** Seeds the shared check with a report made elsewhere, unless a password makes the check differ. @param {string} path @param {any} report */
export function remember(path, report) {
  if (!passwords.has(path)) checks.set(path, Promise.resolve(report));
}

/** @param {any} report @returns {string | null} */
export function locked(report) {
  if (!report || !Array.isArray(report.errors)) return null;
  const hit = report.errors.find((/** @type {any} */ e) => e?.code === "PST-M008" || e?.code === "PST-M009");
  return hit ? hit.code : null;
}

/** @param {string} path @param {string} password */
export function setPassword(path, password) {
  passwords.set(path, password);
  checks.delete(path);
  window.dispatchEvent(new CustomEvent("pw-unlocked", { detail: path }));
}

/** @param {string[]} paths */
export function unlockFor(paths) {
  const list = [...new Set(paths.filter((p) => passwords.has(p)).map((p) => /** @type {string} */ (passwords.get(p))))];
  if (!list.length) return null;
  return { passwords: list, remove_password: paths.some((p) => removing.has(p)) };
}

/** @param {any} report */
export function damaged(report) {
  return !report?.input || report.status === "failed";
}

/** @param {any} report @returns {Markup} */
export function healthText(report) {
  if (!report) return html`<span class="muted">checking...</span>`;
  if (locked(report)) return html`<span class="bad-t">has a password</span>`;
  if (damaged(report)) return html`<span class="bad-t">damaged</span>`;
  return report.status === "passed_with_warnings" ? html`healthy, with notes` : html`healthy`;
}

/** Messages in a folder and everything below it. @param {any} folder @returns {number} */
export function total(folder) {
  const below = Array.isArray(folder?.folders) ? folder.folders : [];
  return (Number(folder?.items) || 0) + below.reduce((/** @type {number} */ sum, /** @type {any} */ f) => sum + total(f), 0);
}

/**
 * The password row of a protected file, or the choice to remove the password.
 * @param {string} path @param {any} report @returns {Markup}
 */
export function unlockRow(path, report) {
  const code = locked(report);
  if (code) {
    return concat(
      html`<div class="unlock"><input class="unlock-in" type="password" placeholder="Password" autocomplete="off" `,
      html`spellcheck="false" maxlength="64" data-unlock-in="${path}" aria-label="Password for ${base(path)}">`,
      html`<button type="button" class="btn sun sm" data-unlock="${path}">Unlock</button></div>`,
      code === "PST-M009"
        ? html`<div class="bad-t unlock-err">That password is not right. Passwords are case-sensitive: check Caps Lock.</div>`
        : "",
      html`<div class="muted unlock-note">It stays on this computer: never uploaded or saved.</div>`);
  }
  if (passwords.has(path)) {
    return html`<label class="unlock-keep"><input type="checkbox" data-remove-pw="${path}"${
      removing.has(path) ? raw(" checked") : ""}>Remove the password from the result</label>`;
  }
  return html``;
}

/** The first password input on the page for `path`. @param {string} path */
function passwordInput(path) {
  return [...document.querySelectorAll("input[data-unlock-in]")].find(
    (el) => el.getAttribute("data-unlock-in") === path);
}

if (typeof document !== "undefined") {
  document.addEventListener("click", (event) => {
    const button = /** @type {Element} */ (event.target).closest?.("[data-unlock]");
    if (!button) return;
    const path = /** @type {string} */ (button.getAttribute("data-unlock"));
    const input = /** @type {HTMLInputElement | undefined} */ (passwordInput(path));
    if (input && input.value) setPassword(path, input.value);
  });
  document.addEventListener("keydown", (event) => {
    const input = /** @type {HTMLInputElement} */ (event.target);
    if (event.key !== "Enter" || !input.matches?.("input[data-unlock-in]") || !input.value) return;
    setPassword(/** @type {string} */ (input.getAttribute("data-unlock-in")), input.value);
  });
  document.addEventListener("change", (event) => {
    const box = /** @type {HTMLInputElement} */ (event.target);
    if (!box.matches?.("input[data-remove-pw]")) return;
    const path = /** @type {string} */ (box.getAttribute("data-remove-pw"));
    if (box.checked) removing.add(path);
    else removing.delete(path);
  });
}

// ---- pieces ----

export const SAFE = {
  original: /** @type {[string, string]} */ (["i-lock", "Original never changed"]),
  originals: /** @type {[string, string]} */ (["i-lock", "Originals never changed"]),
};

/** @param {string} value @param {string} chosen */
const choiceAttrs = (value, chosen) => html`data-v="${value}" role="radio" aria-checked="${value === chosen}"`;

/** @param {string} name @param {[string, string, string][]} choices @param {string} value */
export function optCards(name, choices, value) {
  return html`<div class="opts" data-opts="${name}" role="radiogroup">${choices.map(([v, title, text]) =>
    html`<button type="button" class="opt${v === value ? " on" : ""}" ${choiceAttrs(v, value)}><span class="radio-dot"></span>${
      html`<span><b>${title}</b><span>${text}</span></span></button>`}`)}</div>`;
}

/** @param {string} name @param {[string, string][]} choices @param {string} value */
export function seg(name, choices, value) {
  return html`<div class="seg" data-seg="${name}" role="radiogroup">${choices.map(([v, label]) =>
    html`<button type="button"${v === value ? raw(' class="on"') : ""} ${choiceAttrs(v, value)}>${label}</button>`)}</div>`;
}

/** @param {HTMLElement} root @param {(name: string, value: string) => void} onChange */
export function wireChoices(root, onChange) {
  root.addEventListener("click", (event) => {
    const button = /** @type {Element} */ (event.target).closest("button[data-v]");
    const group = button?.parentElement;
    if (!button || !group || !root.contains(group)) return;
    const name = group.getAttribute("data-opts") ?? group.getAttribute("data-seg");
    if (name === null) return;
    for (const sibling of group.children) {
      sibling.classList.toggle("on", sibling === button);
      sibling.setAttribute("aria-checked", String(sibling === button));
    }
    onChange(name, /** @type {string} */ (button.getAttribute("data-v")));
  });
}

/** @param {Item | null} item @param {any} report @param {string} [chooseLabel] */
export function fileCard(item, report, chooseLabel = "Choose a PST file") {
  if (!item) {
    return html`<button type="button" class="choose" data-choose>${icon("i-plus")}<b>${chooseLabel}</b>${
      html`<span class="small muted">or drop it on this window</span></button>`}`;
  }
  const shown = size(item.size);
  return concat(
    html`<div class="picked">${badge(item.kind, "sm")}<div><b title="${item.path}">${item.name}</b>`,
    html`<div class="muted">${shown}${shown ? " · " : ""}${healthText(report)}</div></div>`,
    html`<button type="button" class="lnkbtn" data-choose>Change</button></div>`,
    unlockRow(item.path, report));
}

/** @param {string} label @param {string} value @param {string} [glyph] */
export function outField(label, value, glyph = "i-doc") {
  return concat(
    html`<div class="field"><label class="label" for="out">${label}</label><div class="inp">${icon(glyph)}`,
    html`<input id="out" type="text" spellcheck="false" value="${value ?? ""}" title="${value ?? ""}">`,
    html`<button type="button" class="lnkbtn" data-browse>Change</button></div></div>`);
}

/** @param {string} glyph @param {Piece} title @param {Piece} text @param {string} [cls] */
export function note(glyph, title, text, cls = "") {
  return html`<div class="note${cls ? ` ${cls}` : ""}">${icon(glyph)}<div>${title ? html`<b>${title}</b>` : ""}${text}</div></div>`;
}

/** @param {Piece} text */
export const waiting = (text) => html`<div class="pv-wait"><span class="spin"></span>${text}</div>`;
/** @param {Piece} text */
export const empty = (text) => html`<div class="pv-empty">${text}</div>`;
/** @param {Piece} value @param {Piece} label @param {string} [cls] */
export const stat = (value, label, cls = "") => html`<div class="stat${cls ? ` ${cls}` : ""}"><b>${value}</b><span>${label}</span></div>`;

/**
 * The line under a count the engine planned that is more than the check's:
 * the check counts the personal folders, a copy of the whole store also
 * takes Outlook's own folders beside them, so the two figures are named.
 * @param {number} planned @param {number} checked
 */
export function besideTop(planned, checked) {
  const extra = planned - checked;
  if (!(checked >= 0) || !(extra > 0)) return html``;
  return html`<p class="hint beside">${num(planned)} messages: ${num(checked)} in your folders, ${num(extra)} in ${
    "Outlook's own folders beside them (free/busy data, views), copied too."}</p>`;
}

/** A preview card's header: the bold title and, optionally, more (a pill) on its right. @param {Piece} title @param {Piece} [more] */
export const head = (title, more = "") => html`<div class="card-head"><b>${title}</b>${more}</div>`;
/** @param {string} cls @param {Piece} text */
export const pill = (cls, text) => html`<span class="pill ${cls}">${text}</span>`;

/** @param {Element} root */
export function widths(root) {
  for (const el of root.querySelectorAll("[data-w]")) {
    /** @type {HTMLElement} */ (el).style.width = `${el.getAttribute("data-w")}%`;
  }
}

/** Keeps a long output path's file name in sight, unless the user is editing it. @param {HTMLInputElement | null} input */
export function scrollEnd(input) {
  const end = () => {
    if (input && input.isConnected && document.activeElement !== input) input.scrollLeft = input.scrollWidth;
  };
  end();
  // A field drawn into a card that is still hidden, or not laid out yet,
  // has no width to scroll by: once more when it has.
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(end);
  else setTimeout(end, 0);
}

/**
 * The common frame of a tool screen: a start screen until something is
 * chosen, then the two cards; the footer with the promises, the reason and
 * the main button.
 * @param {HTMLElement} view
 * @param {{safe: [string, string][], start: {tool: string, actions: [string, string, string?][]}}} cfg
 */
export function frame(view, { safe, start }) {
  const promises = (/** @type {[string, string][]} */ list) => list.map(([glyph, text]) => html`<span>${icon(glyph)}${text}</span>`);
  const entry = /** @type {import("./tools.js").Tool} */ (tool(start.tool));
  view.classList.add("tscreen");
  // The style sheet lays out a tool whose panes differ by its name.
  view.dataset.tool = start.tool;
  put(view, concat(
    html`<div class="start" id="start"><div class="drop-hero">`,
    html`<div class="ti xl t-${entry.tone}">${icon(entry.icon)}</div><h2>${entry.drop}</h2>`,
    html`<p class="muted">Everything is checked first, and the preview shows the result before anything is written.</p>`,
    html`<div class="row">${start.actions.map(([attr, label, glyph], i) =>
      html`<button type="button" class="btn ${i ? "line" : "sun"}" ${raw(attr)}>${icon(glyph ?? "i-plus")}${label}</button>`)}`,
    html`</div><p class="small muted">or drop it anywhere on this window</p></div>`,
    html`<ol class="steps">${entry.steps.map(([title, text], i) =>
      html`<li><span class="num">${num(i + 1)}</span><div><b>${title}</b><span>${text}</span></div></li>`)}</ol></div>`,
    html`<div class="tool" id="work" hidden><div class="card" id="left"></div><div class="card" id="right"></div></div>`,
    html`<div class="foot"><div class="safe" id="safe">${promises(safe)}</div>`,
    html`<div class="sp"></div><div class="why" id="why"></div>`,
    html`<button type="button" class="btn sun" id="run" disabled><span class="lbl">Start</span>${icon("i-arrow")}</button></div>`));
  const q = (/** @type {string} */ id) => /** @type {HTMLElement} */ (view.querySelector(`#${id}`));
  const runButton = /** @type {HTMLButtonElement} */ (q("run"));
  const outEnd = () => scrollEnd(view.querySelector("#out"));
  new MutationObserver(outEnd).observe(view, { childList: true, subtree: true, attributes: true, attributeFilter: ["value"] });
  // A narrower window narrows the field too: its end must stay in sight.
  if (typeof ResizeObserver === "function") new ResizeObserver(outEnd).observe(view);
  return {
    left: q("left"),
    right: q("right"),
    /** The footer's promises, for a tool whose promises follow the chosen file. @param {[string, string][]} list */
    safe(list) {
      put(q("safe"), promises(list));
    },
    /** @param {boolean} on */
    started(on) {
      q("start").hidden = on;
      q("work").hidden = !on;
    },
    /** @param {string} label @param {string} [why] */
    button(label, why = "") {
      /** @type {HTMLElement} */ (runButton.querySelector(".lbl")).textContent = label;
      runButton.disabled = why !== "";
      q("why").textContent = why;
    },
    /** @param {() => void} fn */
    onRun(fn) {
      runButton.addEventListener("click", fn);
    },
  };
}

/**
 * What a tool screen tells the work screen about itself.
 * @typedef {{id: string, safe: [string, string][] | ((s: any) => [string, string][]),
 *            actions: [string, string, string?][], state: any,
 *            started: (s: any) => boolean, left: (s: any) => Piece, right: (s: any) => Piece,
 *            button: (s: any) => [string, string], spec: (s: any) => object,
 *            out: {what: string, def: (s: any) => string | null}, outChosen?: (s: any) => void,
 *            accepts: (items: Item[]) => boolean, take: (items: Item[]) => void,
 *            unlocked?: (path: string) => void, dryRun?: boolean, reads?: (report: any) => boolean}} ScreenConfig
 */

/**
 * The wiring every tool screen shares, around `frame`: its panes and
 * button drawn from the tool's state, the free default output (only the
 * newest ask counts, and Run waits for it), the output field, the dry runs,
 * Run, drops, passwords typed elsewhere and leaving. `single.js` and
 * `several.js` build their screens on it.
 * @param {HTMLElement} view @param {any} app @param {ScreenConfig} cfg
 */
export function workScreen(view, app, cfg) {
  const s = cfg.state;
  const promised = () => (typeof cfg.safe === "function" ? cfg.safe(s) : cfg.safe);
  const f = frame(view, { safe: promised(), start: { tool: cfg.id, actions: cfg.actions } });
  let shown = true;
  const alive = () => shown && view.isConnected;

  // While the free name for the newest choice is still being asked for,
  // the field shows the plain default but a run could not take it yet.
  let outWaiting = false;
  const drawButton = () => {
    const [label, why] = cfg.button(s);
    f.button(label, why || (outWaiting && s.out && !s.outEdited ? "Finding a free name..." : ""));
  };
  const drawLeft = () => put(f.left, cfg.left(s));
  const drawRight = () => {
    put(f.right, cfg.right(s));
    widths(f.right);
  };
  const drawAll = () => {
    f.started(cfg.started(s));
    if (typeof cfg.safe === "function") f.safe(cfg.safe(s));
    drawLeft();
    drawRight();
    drawButton();
  };

  // Only the newest ask counts: the choices the default depends on can
  // change again before the application has answered for the ones before.
  let outAsks = 0;
  const defaultOut = async () => {
    const ask = ++outAsks;
    const wanted = s.outEdited ? null : cfg.out.def(s);
    if (wanted === null) {
      outWaiting = false;
      return;
    }
    outWaiting = true;
    const path = await free(wanted).catch(() => wanted);
    if (ask !== outAsks || s.outEdited || !alive()) return;
    outWaiting = false;
    s.out = path;
    cfg.outChosen?.(s);
    showOut(view, path);
    drawButton();
  };

  const pv = previews(s, alive, () => {
    drawRight();
    drawButton();
  }, cfg.reads);

  wireOut(view, s, cfg.out.what, drawButton);
  f.onRun(() => run(app, cfg.spec(s)));
  app.dropHandler = (/** @type {Item[]} */ items) => {
    if (!cfg.accepts(items)) return false;
    cfg.take(items);
    return true;
  };
  const unlocked = (/** @type {Event} */ event) => {
    if (cfg.unlocked && alive()) cfg.unlocked(/** @type {CustomEvent} */ (event).detail);
  };
  window.addEventListener("pw-unlocked", unlocked);
  app.onLeave = () => {
    shown = false;
    pv.stop();
    if (cfg.dryRun) Promise.resolve().then(bridge.cancelPreview).catch(() => {});
    window.removeEventListener("pw-unlocked", unlocked);
  };
  return { s, alive, drawAll, drawLeft, drawRight, drawButton, defaultOut, pv };
}

// ---- actions ----

/** @param {any} _app @param {string} what @param {boolean} [multiple] @returns {Promise<Item[]>} */
export async function choose(_app, what, multiple = false) {
  const paths = await bridge.pick(what, multiple);
  if (!Array.isArray(paths) || !paths.length) return [];
  return bridge.classify(paths);
}

/** @param {HTMLInputElement} input @param {string} what */
export async function browseOut(input, what) {
  const chosen = what === "folder" ? (await bridge.pick("folder", false))?.[0] : await bridge.saveAs(input.value, what);
  if (!chosen) return false;
  input.value = chosen;
  return true;
}

/** @param {string} path @returns {Promise<string>} */
export const free = (path) => bridge.freePath(path);

/** @param {unknown} error */
export const message = (error) => /** @type {any} */ (error)?.message ?? String(error);

/** Puts a worked-out output path into the output field, when it is shown. @param {Element} view @param {string} path */
export function showOut(view, path) {
  const input = /** @type {HTMLInputElement | null} */ (view.querySelector("#out"));
  if (!input) return;
  input.value = path;
  input.title = path;
  scrollEnd(input);
}

/**
 * The output field's typing and its "Change" dialog: either makes the path
 * the user's own (`outEdited`), then `changed` runs.
 * @param {HTMLElement} view @param {{out: string, outEdited: boolean}} s @param {string} what @param {() => void} changed
 */
export function wireOut(view, s, what, changed) {
  const take = (/** @type {HTMLInputElement} */ input) => {
    s.out = input.value;
    input.title = input.value;
    s.outEdited = true;
    changed();
  };
  view.addEventListener("input", (event) => {
    const input = /** @type {HTMLInputElement} */ (event.target);
    if (input.id === "out") take(input);
  });
  view.addEventListener("click", async (event) => {
    if (!(/** @type {Element} */ (event.target).closest("[data-browse]"))) return;
    const input = /** @type {HTMLInputElement | null} */ (view.querySelector("#out"));
    if (input && (await browseOut(input, what).catch(() => false))) take(input);
  });
}

/** The engine's exit codes of a run that gave a result: passed, with warnings, incomplete. */
const RESULT_CODES = new Set([0, 3, 4]);

/**
 * A preview answer as the card may read it. A run that failed (exit 1 or 2,
 * status "failed") still prints a report, with empty `details`: its zeros
 * are no result, so it becomes a record without a report that carries the
 * engine's own words. So does a report that lacks what the card reads
 * without a test (`reads`).
 * @param {any} answer @param {(report: any) => boolean} [reads]
 */
export function judged(answer, reads) {
  const report = answer?.report;
  if (!report || typeof report !== "object") return answer;
  const failed = !RESULT_CODES.has(answer.code) || report.status === "failed" || (reads ? !reads(report) : false);
  if (!failed) return answer;
  const said = (Array.isArray(report.errors) ? report.errors : [])
    .map((/** @type {any} */ e) => (typeof e?.message === "string" ? e.message : "")).filter(Boolean);
  return { code: answer.code, report: null, error: said.join("; ") || answer.error || "" };
}

/** True when `value` is an object that is no array. @param {unknown} value */
export const isRecord = (value) => typeof value === "object" && value !== null && !Array.isArray(value);

/**
 * Preview runs of which only the newest answer counts: an answer that comes
 * after a newer request, or after `stop`, or of a run that was stopped (code
 * null) changes nothing. With `reads`, a failed run's answer is `judged` first.
 * @param {{pv: any, pvBusy: boolean}} s @param {() => boolean} alive @param {() => void} draw
 * @param {(report: any) => boolean} [reads]
 */
export function previews(s, alive, draw, reads) {
  let token = 0;
  return {
    stop() {
      token++;
    },
    /** @param {object | null} spec @param {any} [unlock] */
    async run(spec, unlock = null) {
      const mine = ++token;
      if (!spec) {
        s.pv = null;
        s.pvBusy = false;
        draw();
        return;
      }
      s.pvBusy = true;
      draw();
      try {
        const answer = await bridge.preview(spec, unlock);
        if (mine !== token || answer?.code === null) return;
        s.pv = reads ? judged(answer, reads) : answer;
      } catch (error) {
        if (mine !== token) return;
        s.pv = { error: message(error) };
      }
      s.pvBusy = false;
      if (alive()) draw();
    },
  };
}

/** Queues the job and shows the Jobs screen; a refusal is told and the screen stays. @param {any} app @param {any} spec */
export async function run(app, spec) {
  const unlock = unlockFor(Array.isArray(spec.inputs) ? spec.inputs : [spec.source]);
  try {
    const job = await bridge.startJob(spec, unlock);
    track(job);
    app.go("jobs");
  } catch (error) {
    app.toast(`Could not start: ${message(error)}`, 6000);
  }
}

// ---- placeholders of screens still to come ----

/** @param {Item[]} items */
function fileList(items) {
  if (!items.length) return html``;
  return html`<div class="flist">${items.map((item) =>
    html`<div class="fi">${badge(item.kind, "sm")}<div><b class="sel">${item.name}</b>${
      html`<div class="muted sel">${item.path}${item.size ? ` · ${size(item.size)}` : ""}</div></div></div>`}`)}</div>`;
}

/**
 * @param {HTMLElement} view @param {any} app
 * @param {{icon: string, tone: string, title: string, text: string, items: Item[]}} what
 */
export function placeholder(view, app, what) {
  put(view, concat(
    html`<div class="soon"><div class="ti t-${what.tone}">${icon(what.icon)}</div>`,
    html`<h3>${what.title}</h3><p>${what.text}</p>`,
    html`<div class="row"><button type="button" class="btn line small" data-act="pick">`,
    html`${icon("i-plus")}Choose files</button></div></div>`, fileList(what.items)));
  view.querySelector('[data-act="pick"]')?.addEventListener("click", () => app.pickAndOpen().catch(() => {}));
}
