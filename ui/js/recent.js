// @ts-check
// The last 8 PST and OST files opened, newest first, in local storage. A
// store that cannot be read reads as empty; a write that fails is ignored.

const KEY = "quellbox.recent";
const CAP = 8;

/** @typedef {{path: string, name: string, kind: string, size: number, health?: "ok" | "warn" | "bad" | "locked" | "mbox", at: number}} Recent */

/** @returns {Recent[]} */
export function list() {
  try {
    const stored = JSON.parse(localStorage.getItem(KEY) ?? "[]");
    return Array.isArray(stored) ? stored.filter((r) => r && typeof r.path === "string") : [];
  } catch {
    return [];
  }
}

/** Makes `item` the newest record; fields it leaves out keep their stored values. @param {Partial<Recent> & {path: string}} item */
export function remember(item) {
  const records = list();
  const base = records.find((r) => r.path === item.path) ?? {};
  const record = { ...base, ...item, at: Date.now() };
  const next = [record, ...records.filter((r) => r.path !== item.path)].slice(0, CAP);
  try {
    localStorage.setItem(KEY, JSON.stringify(next));
  } catch {
    // Storage full or blocked: the list keeps what it had.
  }
}
