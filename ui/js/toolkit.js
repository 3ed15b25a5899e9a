// @ts-check
// What the tool screens share: path text, one check per file for the life of
// the page, the passwords typed for protected files, the markup of the common
// pieces, the frame of a tool screen, and the actions that reach the
// application (choosing files, choosing where to save, free default names,
// queuing the job).
import * as bridge from "./bridge.js";
import { track } from "./jobs.js";
import { tool } from "./tools.js";
import { badge, esc, icon, num, size } from "./ui.js";

export { badge, esc, icon, num, size };

/** @typedef {{path: string, name: string, kind: string, size: number}} Item */

// ---- path text ----

/**
 * The path helpers for one platform. On Windows a backslash and a slash both
 * separate names; elsewhere only the slash does, since a backslash is an
 * ordinary character of a file name there.
 * @param {boolean} windows
 */
export function pathHelpers(windows) {
  const lastSep = (/** @type {string} */ p) => (windows ? Math.max(p.lastIndexOf("/"), p.lastIndexOf("\\")) : p.lastIndexOf("/"));
  const isSep = (/** @type {string} */ c) => c === "/" || (windows && c === "\\");
  // A backslash for a path that holds one or starts with a drive letter.
  const sep = (/** @type {string} */ p) => (windows && (p.includes("\\") || /^[A-Za-z]:/.test(p)) ? "\\" : "/");
  const dir = (/** @type {string} */ p) => {
    const at = lastSep(p);
    return at < 0 ? p : p.slice(0, at);
  };
  const base = (/** @type {string} */ p) => p.slice(lastSep(p) + 1);
  const stem = (/** @type {string} */ p) => {
    const name = base(p);
    const dot = name.lastIndexOf(".");
    return dot < 0 ? name : name.slice(0, dot);
  };
  const join = (/** @type {string} */ d, /** @type {string} */ name) => (d && isSep(d.slice(-1)) ? d + name : `${d}${sep(d)}${name}`);
  return { dir, base, stem, join };
}

export const { dir, base, stem, join } = pathHelpers(/Windows/.test(String(globalThis.navigator?.userAgent ?? "")));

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

/** @param {any} report */
export function healthText(report) {
  if (!report) return '<span class="muted">checking...</span>';
  if (locked(report)) return '<span class="bad-t">has a password</span>';
  if (damaged(report)) return '<span class="bad-t">damaged</span>';
  return report.status === "passed_with_warnings" ? "healthy, with notes" : "healthy";
}

/** Messages in a folder and everything below it. @param {any} folder @returns {number} */
export function total(folder) {
  const below = Array.isArray(folder?.folders) ? folder.folders : [];
  return (Number(folder?.items) || 0) + below.reduce((/** @type {number} */ sum, /** @type {any} */ f) => sum + total(f), 0);
}

/** The password row of a protected file, or the choice to remove the password. @param {string} path @param {any} report */
export function unlockRow(path, report) {
  const code = locked(report);
  if (code) {
    return `<div class="unlock"><input class="unlock-in" type="password" placeholder="Password" ` +
      `autocomplete="off" spellcheck="false" maxlength="64" data-unlock-in="${esc(path)}" ` +
      `aria-label="Password for ${esc(base(path))}"><button type="button" class="btn sun sm" data-unlock="${esc(path)}">Unlock</button></div>` +
      (code === "PST-M009"
        ? '<div class="bad-t unlock-err">That password is not right. Passwords are case-sensitive: check Caps Lock.</div>'
        : "") +
      '<div class="muted unlock-note">It stays on this computer: never uploaded or saved.</div>';
  }
  if (passwords.has(path)) {
    return `<label class="unlock-keep"><input type="checkbox" data-remove-pw="${esc(path)}"${removing.has(path) ? " checked" : ""}>` +
      "Remove the password from the result</label>";
  }
  return "";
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

/** @param {string} name @param {string} value @param {string} chosen */
const choiceAttrs = (name, value, chosen) =>
  `data-v="${esc(value)}" role="radio" aria-checked="${value === chosen}"`;

/** @param {string} name @param {[string, string, string][]} choices @param {string} value */
export function optCards(name, choices, value) {
  return `<div class="opts" data-opts="${esc(name)}" role="radiogroup">` + choices.map(([v, title, text]) =>
    `<button type="button" class="opt${v === value ? " on" : ""}" ${choiceAttrs(name, v, value)}>` +
    `<span class="rd"></span><span><b>${title}</b><span>${text}</span></span></button>`).join("") + "</div>";
}

/** @param {string} name @param {[string, string][]} choices @param {string} value */
export function seg(name, choices, value) {
  return `<div class="seg" data-seg="${esc(name)}" role="radiogroup">` + choices.map(([v, label]) =>
    `<button type="button"${v === value ? ' class="on"' : ""} ${choiceAttrs(name, v, value)}>${label}</button>`).join("") +
    "</div>";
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
    return `<button type="button" class="choose" data-choose>${icon("i-plus")}<b>${chooseLabel}</b>` +
      '<span class="small muted">or drop it on this window</span></button>';
  }
  const shown = size(item.size);
  return `<div class="picked">${badge(item.kind, "sm")}<div><b title="${esc(item.path)}">${esc(item.name)}</b>` +
    `<div class="muted">${esc(shown)}${shown ? " · " : ""}${healthText(report)}</div></div>` +
    '<button type="button" class="lnkbtn" data-choose>Change</button></div>' + unlockRow(item.path, report);
}

/** @param {string} label @param {string} value @param {string} [glyph] */
export function outField(label, value, glyph = "i-doc") {
  return `<div class="field"><label class="label" for="out">${label}</label><div class="inp">${icon(glyph)}` +
    `<input id="out" type="text" spellcheck="false" value="${esc(value ?? "")}" title="${esc(value ?? "")}">` +
    '<button type="button" class="lnkbtn" data-browse>Change</button></div></div>';
}

/** @param {string} glyph @param {string} title @param {string} text @param {string} [cls] */
export function note(glyph, title, text, cls = "") {
  return `<div class="note${cls ? ` ${cls}` : ""}">${icon(glyph)}<div>${title ? `<b>${title}</b>` : ""}${text}</div></div>`;
}

/** @param {string} text */
export const waiting = (text) => `<div class="pv-wait"><span class="spin"></span>${text}</div>`;
/** @param {string} text */
export const empty = (text) => `<div class="pv-empty">${text}</div>`;
/** @param {string} value @param {string} label @param {string} [cls] */
export const stat = (value, label, cls = "") => `<div class="stat${cls ? ` ${cls}` : ""}"><b>${value}</b><span>${label}</span></div>`;

/** A preview card's header: the bold title and, optionally, more markup (a pill) on its right. @param {string} title @param {string} [more] */
export const head = (title, more = "") => `<div class="ph"><b>${title}</b>${more}</div>`;
/** @param {string} cls @param {string} text */
export const pill = (cls, text) => `<span class="pill ${cls}">${text}</span>`;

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
  requestAnimationFrame(end);
}

/**
 * The common frame of a tool screen: a start screen until something is
 * chosen, then the two cards; the footer with the promises, the reason and
 * the main button.
 * @param {HTMLElement} view
 * @param {{safe: [string, string][], start: {tool: string, actions: [string, string, string?][]}}} cfg
 */
export function frame(view, { safe, start }) {
  const entry = /** @type {import("./tools.js").Tool} */ (tool(start.tool));
  view.classList.add("tscreen");
  view.innerHTML =
    '<div class="start" id="start"><div class="drop-hero">' +
    `<div class="ti xl t-${esc(entry.tone)}">${icon(entry.icon)}</div><h2>${esc(entry.drop)}</h2>` +
    '<p class="muted">Everything is checked first, and the preview shows the result before anything is written.</p>' +
    '<div class="row">' + start.actions.map(([attr, label, glyph], i) =>
      `<button type="button" class="btn ${i ? "line" : "sun"}" ${attr}>${icon(glyph ?? "i-plus")}${label}</button>`).join("") +
    '</div><p class="small muted">or drop it anywhere on this window</p></div>' +
    '<ol class="steps">' + entry.steps.map(([title, text], i) =>
      `<li><span class="num">${num(i + 1)}</span><div><b>${esc(title)}</b><span>${esc(text)}</span></div></li>`).join("") +
    "</ol></div>" +
    '<div class="tool" id="work" hidden><div class="card" id="left"></div><div class="card" id="right"></div></div>' +
    '<div class="foot"><div class="safe">' + safe.map(([glyph, text]) => `<span>${icon(glyph)}${text}</span>`).join("") +
    '</div><div class="sp"></div><div class="why" id="why"></div>' +
    `<button type="button" class="btn sun" id="run" disabled><span class="lbl">Start</span>${icon("i-arrow")}</button></div>`;
  const q = (/** @type {string} */ id) => /** @type {HTMLElement} */ (view.querySelector(`#${id}`));
  const runButton = /** @type {HTMLButtonElement} */ (q("run"));
  new MutationObserver(() => scrollEnd(view.querySelector("#out"))).observe(view,
    { childList: true, subtree: true, attributes: true, attributeFilter: ["value"] });
  return {
    left: q("left"),
    right: q("right"),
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
