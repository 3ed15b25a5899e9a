// @ts-check
// The update offer: once per start the page asks the maker's service for the
// newest version and, when it is newer, shows a banner whose Download button
// opens the installer's page of the site. Every failure is silent.
import { appInfo, openSite } from "./bridge.js";

/** @typedef {{current: string, store?: true, latest?: string, download?: string, notes?: string}} Answer */

const VERSION = /^[0-9]+\.[0-9]+\.[0-9]+$/;
const PREFIX = "/downloads/desktop/";
// Only plain path segments: no query, fragment, escape, backslash or dot segment
// can move the opened address off the site's download pages.
const SEGMENTS = /^(\/[A-Za-z0-9._~-]+)*\/?$/;
const MAX_BODY = 64 * 1024;
const MAX_NOTES = 200;

/** True when version `a` is newer than `b`; groups compare as numbers. @param {string} a @param {string} b */
export function newer(a, b) {
  const groups = (/** @type {string} */ v) => {
    const parts = String(v).split(".");
    return [0, 1, 2].map((i) => {
      const n = Number(parts[i]);
      return Number.isFinite(n) ? n : 0;
    });
  };
  const x = groups(a);
  const y = groups(b);
  for (let i = 0; i < 3; i++) if (x[i] !== y[i]) return x[i] > y[i];
  return false;
}

/** The download path of an answer when it is one of the site's download pages. @param {unknown} path */
export function downloadPath(path) {
  if (typeof path !== "string" || !path.startsWith(PREFIX) || !SEGMENTS.test(path)) return null;
  return path.split("/").some((s) => s === "." || s === "..") ? null : path;
}

/**
 * What the service's body offers against the running version `current`.
 * @param {string} current @param {any} body @returns {Answer}
 */
export function judge(current, body) {
  const version = body?.version;
  const download = downloadPath(body?.download);
  if (typeof version !== "string" || !VERSION.test(version) || !download || !newer(version, current)) return { current };
  const notes = body.notes ? String(body.notes).slice(0, MAX_NOTES) : "";
  return { current, latest: version, download, notes };
}

/** @returns {Promise<Answer>} rejects when the service cannot be asked or answers no JSON */
export async function check() {
  const info = await appInfo();
  if (info.store === true) return { current: info.version, store: true };
  const response = await fetch(`${info.api}/downloads/desktop/latest.json`, {
    cache: "no-store",
    referrerPolicy: "no-referrer",
    credentials: "omit",
  });
  if (!response.ok) throw new Error("unavailable");
  const text = await response.text();
  if (text.length > MAX_BODY) throw new Error("unavailable");
  return judge(info.version, JSON.parse(text));
}

/** Shows the banner when a newer version exists; called once at start, not awaited. */
export async function offer() {
  /** @type {Answer} */
  let answer;
  try {
    answer = await check();
  } catch {
    return;
  }
  if (!answer.latest || document.querySelector(".upd")) return;
  const main = document.querySelector(".main");
  if (!main) return;
  const banner = document.createElement("div");
  banner.className = "upd";
  banner.setAttribute("role", "status");
  const text = document.createElement("span");
  text.textContent = `Quellbox ${answer.latest} is available${answer.notes ? `: ${answer.notes}` : "."}`;
  const download = button("Download", "btn sun small");
  const later = button("Later", "btn ghost small");
  const path = /** @type {string} */ (answer.download);
  download.addEventListener("click", () => {
    try {
      openSite(path).catch(() => {});
    } catch {
      // No page API: nothing to open with.
    }
  });
  later.addEventListener("click", () => banner.remove());
  banner.append(text, download, later);
  main.prepend(banner);
}

/** @param {string} label @param {string} classes */
function button(label, classes) {
  const b = document.createElement("button");
  b.type = "button";
  b.className = classes;
  b.textContent = label;
  return b;
}
