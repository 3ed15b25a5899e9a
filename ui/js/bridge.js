// @ts-check
// The only module of the page that reaches the application. Each operation
// calls one command with one argument object that always carries every key
// of the command (defaults fill what the caller leaves out) and hands back
// the promise of the command's answer unchanged: a command's failure rejects
// it with the command's error text.
//
// The shell's page API is looked up at every call, never at load, so this
// module loads anywhere; outside the application every operation but
// frameUrl throws at once.

/**
 * @typedef {{invoke(command: string, args?: object): Promise<any>,
 *            listen(event: string, handler: (record: {payload: any}) => void): Promise<() => void>,
 *            onDragDrop(handler: (record: {payload: DropRecord}) => void): Promise<() => void>}} PageApi
 * @typedef {{type: "enter" | "over" | "drop" | "leave", paths?: string[]}} DropRecord
 * @typedef {{passwords: string[], remove_password: boolean}} Unlock
 */

/** @returns {PageApi} */
function api() {
  const found = /** @type {any} */ (globalThis).__QUELLBOX__;
  if (!found) throw new Error("Quellbox's page API is missing: this page runs outside the application");
  return found;
}

/**
 * @param {string} command
 * @param {object} [args]
 */
function call(command, args) {
  return args === undefined ? api().invoke(command) : api().invoke(command, args);
}

export const appInfo = () => call("app_info");
/** @param {string[]} paths */
export const classify = (paths) => call("classify", { paths });
/** @param {string} path @param {string | null} [password] */
export const inspect = (path, password = null) => call("inspect", { path, password });
/** @param {string} what @param {boolean} [multiple] */
export const pick = (what, multiple = false) => call("pick", { what, multiple });
/** @param {object} spec @param {Unlock | null} [unlock] */
export const startJob = (spec, unlock = null) => call("start_job", { spec, unlock });
export const jobs = () => call("jobs");
/** @param {number} id */
export const cancelJob = (id) => call("cancel_job", { id });
export const clearJobs = () => call("clear_jobs");
/** @param {object} spec @param {Unlock | null} [unlock] */
export const preview = (spec, unlock = null) => call("preview", { spec, unlock });
export const cancelPreview = () => call("cancel_preview");
/** @param {string} path */
export const reveal = (path) => call("reveal", { path });
/** @param {string} path */
export const openPath = (path) => call("open_path", { path });
/** @param {string} path */
export const freePath = (path) => call("free_path", { path });
/** @param {string} path @param {string} what */
export const saveAs = (path, what) => call("save_as", { path, what });
/** @param {string} path @param {string | null} [password] */
export const viewOpen = (path, password = null) => call("view_open", { path, password });
export const viewClose = () => call("view_close");
/** @param {number} folder @param {number} offset @param {number} limit @param {string} [query] */
export const viewPage = (folder, offset, limit, query = "") => call("view_page", { folder, offset, limit, query });
/** @param {string} query @param {number} [limit] */
export const viewSearch = (query, limit = 500) => call("view_search", { query, limit });
/** @param {number} nid */
export const viewMessage = (nid) => call("view_message", { nid });
/** @param {number} nid @param {number} index */
export const viewAttachment = (nid, index) => call("view_attachment", { nid, index });
/** @param {number} nid @param {number} index */
export const viewSaveAttachment = (nid, index) => call("view_save_attachment", { nid, index });
/** @param {string} html @param {boolean} remote */
export const viewFrame = (html, remote) => call("view_frame", { html, remote });
/** @param {number} id @param {string} name */
export const saveReport = (id, name) => call("save_report", { id, name });
/** @param {string} path */
export const openSite = (path) => call("open_site", { path });

/**
 * Listens to the application's event `name`; `fn` gets the payload alone.
 * @param {string} name
 * @param {(payload: any) => void} fn
 * @returns {Promise<() => void>} resolves to the function that ends the listening
 */
export function on(name, fn) {
  return api().listen(name, (record) => fn(record.payload));
}

/**
 * Subscribes `fn` to files dragged onto the window, for the life of the page.
 * @param {(record: DropRecord) => void} fn
 */
export function onDrop(fn) {
  api().onDragDrop((record) => fn(record.payload));
}

/**
 * The address from which the sandboxed message frame loads: the shell's own
 * scheme. This is the Linux page; it asks no user agent which system it is on.
 */
export function frameUrl() {
  return "mailview://localhost/";
}
