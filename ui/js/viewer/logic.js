// @ts-check
// The viewer's rules that need no page: avatars, dates, attachment labels,
// the folder to start in, inline images and the test for remote content.

/** @typedef {{nid: number, name: string, count: number, unread: number, search: boolean, folders: Folder[]}} Folder */
/** @typedef {{index: number, filename: string, mime: string | null, content_id: string | null, size: number}} Attachment */

/** Up to two initials of a sender; "?" when nothing is left. @param {string} sender */
export function initials(sender) {
  const words = String(sender ?? "").replace(/[^\p{L}\p{N} ]/gu, "").split(/\s+/).filter(Boolean);
  const letters = words.slice(0, 2).map((w) => [...w][0].toUpperCase()).join("");
  return letters || "?";
}

const TONES = ["", "coral", "green", "blue"];

/** The avatar tint of a sender. @param {string} sender */
export function tone(sender) {
  let sum = 0;
  for (const ch of String(sender ?? "")) sum += ch.charCodeAt(0);
  return TONES[sum % 4];
}

/** A row's date: the time today, the month and day this year, else with the year. */
export function shortDate(/** @type {number | null} */ seconds, now = Date.now()) {
  if (!seconds) return "";
  const d = new Date(seconds * 1000);
  const today = new Date(now);
  if (d.getFullYear() === today.getFullYear()) {
    if (d.getMonth() === today.getMonth() && d.getDate() === today.getDate()) {
      return d.toLocaleTimeString("en", { hour: "2-digit", minute: "2-digit" });
    }
    return d.toLocaleDateString("en", { month: "short", day: "numeric" });
  }
  return d.toLocaleDateString("en", { month: "short", day: "numeric", year: "numeric" });
}

/** The reading pane's date, such as Mar 5, 2024, 3:07 PM. @param {number | null} seconds */
export function longDate(seconds) {
  if (!seconds) return "";
  return new Date(seconds * 1000).toLocaleString("en", { dateStyle: "medium", timeStyle: "short" });
}

const KINDS = /** @type {Record<string, string>} */ ({});
for (const [kind, exts] of /** @type {[string, string][]} */ ([
  ["img", "png jpg jpeg gif bmp webp tif tiff heic"], ["pdf", "pdf"], ["doc", "doc docx rtf odt txt"],
  ["xls", "xls xlsx csv ods"], ["mail", "eml msg"], ["zip", "zip rar 7z"],
])) for (const ext of exts.split(" ")) KINDS[ext] = kind;

/** The type label of an attachment: its text and its kind. @param {string} filename */
export function attBadge(filename) {
  const name = String(filename ?? "");
  const dot = name.lastIndexOf(".");
  const ext = dot < 0 ? "" : [...name.slice(dot + 1).toLowerCase()].slice(0, 4).join("");
  return { label: ext ? ext.toUpperCase() : "FILE", kind: Object.hasOwn(KINDS, ext) ? KINDS[ext] : "file" };
}

const HELD = /** @type {[RegExp, string, string, string][]} */ ([
  // [the engine's reason, what it is, the chip's label, its kind]
  [/^an embedded message\b/, "Embedded message", "MSG", "mail"],
  [/^stored by reference\b/, "Link to a file elsewhere", "LINK", "file"],
  [/^an OLE object whose data is missing/, "OLE object, its data missing", "OLE", "file"],
  [/^an OLE object\b/, "OLE object", "OLE", "file"],
]);

/**
 * The attachments a message holds that are not plain files (embedded
 * messages, links, OLE objects), read from the notes the message's reading
 * gave: each by its name and what it is, so nothing it holds goes unseen.
 * @param {{code?: string, message?: string}[] | null | undefined} notes
 * @returns {{name: string, what: string, label: string, kind: string}[]}
 */
export function heldBack(notes) {
  /** @type {{name: string, what: string, label: string, kind: string}[]} */
  const out = [];
  for (const note of Array.isArray(notes) ? notes : []) {
    if (note?.code !== "PST-W502") continue;
    const text = String(note.message ?? "");
    // The name may hold anything; the reason after it is one of a few fixed texts.
    const at = text.lastIndexOf(" not exported: ");
    if (!text.startsWith("attachment ") || at < 0) continue;
    const name = text.slice("attachment ".length, at);
    const reason = text.slice(at + " not exported: ".length);
    const known = HELD.find(([pattern]) => pattern.test(reason));
    out.push(known
      ? { name, what: known[1], label: known[2], kind: known[3] }
      : { name, what: "Attachment of an unknown kind", label: "FILE", kind: "file" });
  }
  return out;
}

/** The folders depth first, each before its subfolders. @param {Folder[]} folders */
export function walk(folders) {
  /** @type {Folder[]} */
  const out = [];
  const stack = [...folders].reverse();
  while (stack.length) {
    const f = /** @type {Folder} */ (stack.pop());
    out.push(f);
    for (let i = (f.folders ?? []).length - 1; i >= 0; i--) stack.push(f.folders[i]);
  }
  return out;
}

/** The folder a freshly opened file starts in. @param {Folder[]} folders */
export function firstFolder(folders) {
  const all = walk(folders);
  return all.find((f) => f.count > 0 && f.name.replace(/[A-Z]/g, (c) => c.toLowerCase()) === "inbox") ??
    all.find((f) => f.count > 0 && !f.search) ?? all[0] ?? null;
}

/** The NIDs of the folders above `nid`, outermost first; null when it is not in the tree. */
export function ancestors(/** @type {Folder[]} */ folders, /** @type {number} */ nid) {
  /** @type {[Folder, number[]][]} */
  const stack = folders.map((f) => [f, []]);
  while (stack.length) {
    const [f, above] = /** @type {[Folder, number[]]} */ (stack.pop());
    if (f.nid === nid) return above;
    for (const child of f.folders ?? []) stack.push([child, [...above, f.nid]]);
  }
  return null;
}

/**
 * The icon of a folder, the one rule of every screen that lists folders: a
 * search folder's own, else by the start of its name (a store names its
 * Inbox, Sent Items, Deleted Items in its own words: "Inbox (old)",
 * "Archive 2019"), "Trash" only as the whole name.
 * @param {{name?: unknown, search?: boolean} | null | undefined} f
 */
export function folderIcon(f) {
  if (f?.search) return "i-search";
  const n = String(f?.name ?? "").toLowerCase();
  if (n.startsWith("inbox")) return "i-inbox";
  if (n.startsWith("sent")) return "i-send";
  if (n.startsWith("deleted") || n === "trash") return "i-trash";
  if (n.startsWith("archive")) return "i-archive";
  return "i-folder";
}

/** Rows drawn beyond each edge of the view, so a scroll of a few rows needs no drawing. */
export const OVERSCAN = 12;

/**
 * The rows of a list of `n` rows, each `rowHeight` pixels high, to draw for
 * a view of `height` pixels scrolled by `scrollTop`: [first, last), with
 * `overscan` rows more on each side, never outside [0, n).
 * @param {number} scrollTop @param {number} height @param {number} rowHeight @param {number} n @param {number} [overscan]
 * @returns {[number, number]}
 */
export function rowWindow(scrollTop, height, rowHeight, n, overscan = OVERSCAN) {
  if (!(rowHeight > 0) || n <= 0) return [0, Math.max(0, Math.min(n, 2 * overscan))];
  const top = Math.max(0, scrollTop);
  const first = Math.min(n, Math.max(0, Math.floor(top / rowHeight) - overscan));
  const last = Math.min(n, Math.max(first, Math.ceil((top + Math.max(0, height)) / rowHeight) + overscan));
  return [first, last];
}

/** The inline-image budget of one reading, in bytes of attachment data. */
export const CID_BUDGET = 20 * 1024 * 1024;
const CID = /cid:([^"'\s)>]+)/gi;
const MIME = /^[a-z0-9][a-z0-9!#$&^_.+-]*\/[a-z0-9][a-z0-9!#$&^_.+-]*$/i;

/** The distinct cid references of the HTML, in order of first use. @param {string} html */
export function cidRefs(html) {
  return [...new Set(Array.from(String(html).matchAll(CID), (m) => m[1]))];
}

/** Attachments by content id less one "<" in front and one ">" behind; the later one wins. @param {Attachment[]} atts */
export function byContentId(atts) {
  /** @type {Map<string, Attachment>} */
  const map = new Map();
  for (const a of atts) {
    if (a.content_id == null) continue;
    let key = String(a.content_id);
    if (key.startsWith("<")) key = key.slice(1);
    if (key.endsWith(">")) key = key.slice(0, -1);
    map.set(key, a);
  }
  return map;
}

/**
 * The inline images to fetch, in order, within the budget: references with
 * no attachment, or too large for what is left, are passed over.
 * @param {string} html @param {Attachment[]} atts
 */
export function cidPlan(html, atts, budget = CID_BUDGET) {
  const map = byContentId(atts);
  /** @type {{ref: string, att: Attachment}[]} */
  const plan = [];
  let left = budget;
  for (const ref of cidRefs(html)) {
    const att = map.get(ref);
    if (!att || att.size > left) continue;
    left -= att.size;
    plan.push({ ref, att });
  }
  return plan;
}

/** The attachment's type as a data address may carry it: a type/subtype token, else octet-stream. @param {string | null} mime */
export function dataMime(mime) {
  if (mime == null || mime === "") return "image/png";
  return MIME.test(mime) ? mime.toLowerCase() : "application/octet-stream";
}

/**
 * Every whole reference `ref` (any case of "cid:") becomes the data address;
 * the text is matched by the fixed reference pattern, never one made from it.
 * @param {string} html @param {string} ref @param {string | null} mime @param {string} base64
 */
export function inlineCid(html, ref, mime, base64) {
  const data = `data:${dataMime(mime)};base64,${String(base64).replace(/[^A-Za-z0-9+/=]/g, "")}`;
  return String(html).replace(CID, (whole, found) => (found === ref ? data : whole));
}

const REMOTE_IMG = /<img[^>]+?src\s*=\s*["']?\s*(?:https?:)?\/\//i;
const REMOTE_URL = /url\(\s*["']?https?:/i;

/** Whether the HTML would load images or styles from the network. @param {string} html */
export function hasRemote(html) {
  return REMOTE_IMG.test(html) || REMOTE_URL.test(html);
}

/** The HTML bytes as text in their character set; an unknown label reads as UTF-8. */
export function decodeHtml(/** @type {string} */ base64, /** @type {string | null} */ charset) {
  const binary = atob(base64);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  let decoder;
  try {
    decoder = new TextDecoder(charset || "utf-8");
  } catch {
    decoder = new TextDecoder("utf-8");
  }
  return decoder.decode(bytes);
}
