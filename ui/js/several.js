// @ts-check
// The frame of the tools that take several files (Merge, mail files to PST):
// the tool describes itself in a configuration and this frame keeps the list
// of files (added by the buttons, by a drop or from the screen before; each
// path once), removes them, proposes a free output for the list and leaves
// the rest of a tool screen to the work screen single.js uses too.
import { choose, workScreen } from "./toolkit.js";

/** @typedef {import("./toolkit.js").Item} Item */
/** @typedef {import("./toolkit.js").Piece} Piece */

/**
 * @typedef {{id: string, safe: [string, string][], actions: [string, string, string?][],
 *            accept: Set<string> | ((item: Item) => boolean), wrongKind: string, init: () => object,
 *            pick: (adder: Element) => [string, boolean],
 *            left: (s: any) => Piece, right: (s: any) => Piece, button: (s: any) => [string, string],
 *            spec: (s: any) => object, out: (s: any) => string, outChosen?: (s: any) => void,
 *            changed?: (s: any, how: "added" | "removed" | "moved", fresh: Item[]) => void,
 *            click?: (target: Element, s: any) => boolean, unlocked?: (path: string, s: any) => void,
 *            dryRun?: boolean, reads?: (report: any) => boolean}} SeveralConfig
 */

/**
 * Whether the tool takes `item`: its kind is in the set, or the test holds
 * (for a content that decides over the name).
 * @param {Set<string> | ((item: Item) => boolean)} accept @param {Item} item
 */
export const takes = (accept, item) => (typeof accept === "function" ? accept(item) : accept.has(item.kind));

/**
 * The items of `given` that join `list`: of a kind the tool takes, and not
 * listed yet (by path; a path given twice joins once). `refused` tells that
 * some were of another kind.
 * @param {Item[]} list @param {Item[]} given @param {Set<string> | ((item: Item) => boolean)} accept
 */
export function joining(list, given, accept) {
  const listed = new Set(list.map((item) => item.path));
  const fresh = given.filter((item) => takes(accept, item) && !listed.has(item.path) && Boolean(listed.add(item.path)));
  return { fresh, refused: given.some((item) => !takes(accept, item)) };
}

/**
 * @param {HTMLElement} view @param {any} app @param {{items?: Item[]}} params @param {SeveralConfig} cfg
 * @returns {ReturnType<typeof workScreen>}
 */
export function several(view, app, params, cfg) {
  /** @type {any} */
  const s = { items: [], out: "", outEdited: false, pv: null, pvBusy: false, ...cfg.init() };

  /** @param {"added" | "removed" | "moved"} how @param {Item[]} [fresh] */
  const changed = (how, fresh = []) => {
    cfg.changed?.(s, how, fresh);
    screen.drawAll();
    screen.defaultOut();
  };

  /** @param {Item[]} given */
  const add = (given) => {
    const { fresh, refused } = joining(s.items, given, cfg.accept);
    if (refused) app.toast(cfg.wrongKind);
    if (!fresh.length) return;
    s.items = [...s.items, ...fresh];
    // Noted only when the list grew, so a screen opened empty keeps its bare parameters.
    app.keep({ items: s.items });
    changed("added", fresh);
  };

  const screen = workScreen(view, app, {
    id: cfg.id,
    safe: cfg.safe,
    actions: cfg.actions,
    state: s,
    started: () => s.items.length > 0,
    left: cfg.left,
    right: cfg.right,
    button: cfg.button,
    spec: cfg.spec,
    out: { what: "pst", def: () => (s.items.length ? cfg.out(s) : null) },
    outChosen: cfg.outChosen,
    accepts: (items) => items.length > 0 && items.every((item) => takes(cfg.accept, item)),
    take: add,
    unlocked: cfg.unlocked && ((path) => cfg.unlocked?.(path, s)),
    dryRun: cfg.dryRun,
    reads: cfg.reads,
  });

  view.addEventListener("click", async (event) => {
    const target = /** @type {Element} */ (event.target);
    const adder = target.closest("[data-add]");
    const remove = target.closest("[data-remove]");
    if (adder) {
      const [what, multiple] = cfg.pick(adder);
      const items = await choose(app, what, multiple).catch(() => []);
      if (items.length && screen.alive()) add(items);
    } else if (remove) {
      const at = Number(remove.getAttribute("data-remove"));
      s.items = s.items.filter((/** @type {Item} */ _item, /** @type {number} */ i) => i !== at);
      changed("removed");
    } else if (cfg.click?.(target, s)) {
      changed("moved");
    }
  });

  screen.drawAll();
  add(params.items ?? []);
  return screen;
}
