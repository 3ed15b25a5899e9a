// @ts-check
// The frame of the tools that work on one PST or OST: the tool describes
// itself in a configuration and this frame chooses, drops, checks, proposes
// a free output, runs the previews (only the newest answer counts) and
// queues the job.
import { cancelPreview } from "./bridge.js";
import {
  check, choose, esc, fileCard, frame, free, message, note, outField, previews, run, showOut, unlockFor, widths, wireChoices,
  wireOut,
} from "./toolkit.js";

/** The note shown in place of a preview that gave no report. @param {any} s */
export function pvProblem(s) {
  if (s.pv?.report) return "";
  return note("i-warn", "The check stopped", s.pv?.error ? esc(s.pv.error) : "The check could not run.", "bad");
}

/**
 * @param {HTMLElement} view @param {any} app @param {{items?: any[]}} params
 * @param {any} cfg
 */
export function tool(view, app, params, cfg) {
  const f = frame(view, { safe: cfg.safe, start: { tool: cfg.id, actions: [["data-choose", cfg.chooseLabel]] } });
  /** @type {any} */
  const s = { item: null, report: null, pv: null, pvBusy: false, out: "", outEdited: false,
    ...(typeof cfg.init === "function" ? cfg.init() : cfg.init ?? {}) };
  const previewOn = new Set(cfg.previewOn ?? []);
  const outDependsOn = new Set(cfg.outDependsOn ?? []);
  let picks = 0;
  let shown = true;
  const alive = () => shown && view.isConnected;

  // While the free name for the newest choice is still being asked for,
  // the field shows the plain default but a run could not take it yet.
  let outWaiting = false;
  const drawButton = () => {
    const [label, why] = cfg.button(s);
    f.button(label, why || (outWaiting && s.out && !s.outEdited ? "Finding a free name..." : ""));
  };
  const drawLeft = () => {
    const label = typeof cfg.fileLabel === "function" ? cfg.fileLabel(s) : cfg.fileLabel ?? "File";
    f.left.innerHTML = `<div class="field"><div class="label">${esc(label)}</div>` +
      fileCard(s.item, s.report, cfg.chooseLabel) + "</div>" +
      (s.item ? cfg.left(s) + outField(cfg.out.label, s.out, cfg.out.icon) : "");
  };
  const drawRight = () => {
    f.right.innerHTML = cfg.right(s);
    widths(f.right);
  };
  const drawAll = () => {
    f.started(Boolean(s.item));
    drawLeft();
    drawRight();
    drawButton();
  };

  // Only the newest ask counts: a choice the default depends on can change
  // again before the application has answered for the one before.
  let outAsks = 0;
  const defaultOut = async () => {
    if (s.outEdited || !s.item) return;
    const ask = ++outAsks;
    const item = s.item;
    const wanted = cfg.out.def(s);
    outWaiting = true;
    const path = await free(wanted).catch(() => wanted);
    if (ask !== outAsks || s.outEdited || s.item !== item || !alive()) return;
    outWaiting = false;
    s.out = path;
    showOut(view, path);
    drawButton();
  };

  const pv = previews(s, alive, () => {
    drawRight();
    drawButton();
  }, cfg.reads ?? (() => true));
  const runPreview = () => pv.run(s.item && s.report && cfg.preview ? cfg.preview(s) : null, s.item && unlockFor([s.item.path]));

  /** @param {any} item */
  const pickItem = (item) => {
    const pick = ++picks;
    app.keep({ items: [item] });
    s.item = item;
    s.report = null;
    s.pv = null;
    s.pvBusy = false;
    pv.stop();
    if (!s.outEdited) s.out = "";
    drawAll();
    defaultOut();
    check(item.path).then(
      (report) => {
        if (pick !== picks || !alive()) return;
        s.report = report;
        drawAll();
        runPreview();
      },
      (error) => {
        if (pick !== picks || !alive()) return;
        s.report = { status: "failed", errors: [{ message: message(error) }] };
        drawAll();
      });
  };

  wireChoices(view, (name, value) => {
    s[name] = value;
    cfg.choice?.(name, value, s);
    if (outDependsOn.has(name) && !s.outEdited && s.item) {
      // The plain default at once, so that a run never takes the name made
      // for the choice before; Run waits for the free name that follows.
      s.out = cfg.out.def(s);
      defaultOut();
    }
    drawLeft();
    if (previewOn.has(name)) runPreview();
    else {
      drawRight();
      drawButton();
    }
  });

  view.addEventListener("click", async (event) => {
    const target = /** @type {Element} */ (event.target);
    if (target.closest("[data-choose]")) {
      const [item] = await choose(app, cfg.pick, false).catch(() => []);
      if (!item || !alive()) return;
      if (cfg.accept.includes(item.kind)) pickItem(item);
      else app.toast(cfg.wrongKind);
      return;
    }
    const other = target.closest("[data-go-tool]");
    if (other) app.go("tool", { id: other.getAttribute("data-go-tool"), items: [s.item] });
  });

  view.addEventListener("input", (event) => {
    const el = /** @type {HTMLInputElement} */ (event.target);
    if (!el.hasAttribute("data-field")) return;
    const name = /** @type {string} */ (el.getAttribute("data-field"));
    s[name] = el.value;
    cfg.choice?.(name, el.value, s);
    drawButton();
  });
  view.addEventListener("change", (event) => {
    const el = /** @type {HTMLElement} */ (event.target);
    if (previewOn.has(el.getAttribute("data-field") ?? "")) runPreview();
  });

  wireOut(view, s, cfg.out.what, drawButton);
  f.onRun(() => run(app, cfg.spec(s)));

  app.dropHandler = (/** @type {any[]} */ items) => {
    if (items.length !== 1 || !cfg.accept.includes(items[0].kind)) return false;
    pickItem(items[0]);
    return true;
  };
  const unlocked = (/** @type {Event} */ event) => {
    if (s.item && /** @type {CustomEvent} */ (event).detail === s.item.path && alive()) pickItem(s.item);
  };
  window.addEventListener("pw-unlocked", unlocked);
  app.onLeave = () => {
    shown = false;
    pv.stop();
    Promise.resolve().then(cancelPreview).catch(() => {});
    window.removeEventListener("pw-unlocked", unlocked);
  };

  const first = (params.items ?? []).find((item) => cfg.accept.includes(item.kind));
  if (first) pickItem(first);
  else drawAll();
}
