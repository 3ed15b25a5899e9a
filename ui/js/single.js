// @ts-check
// The frame of the tools that work on one PST or OST: the tool describes
// itself in a configuration and this frame chooses, drops, checks, proposes
// a free output, runs the previews (only the newest answer counts) and
// queues the job.
import { check, choose, concat, fileCard, html, message, note, outField, unlockFor, wireChoices, workScreen } from "./toolkit.js";

/** The note shown in place of a preview that gave no report. @param {any} s */
export function pvProblem(s) {
  if (s.pv?.report) return html``;
  return note("i-warn", "The check stopped", s.pv?.error || "The check could not run.", "bad");
}

/**
 * @param {HTMLElement} view @param {any} app @param {{items?: any[]}} params
 * @param {any} cfg
 */
export function tool(view, app, params, cfg) {
  /** @type {any} */
  const s = { item: null, report: null, pv: null, pvBusy: false, out: "", outEdited: false,
    ...(typeof cfg.init === "function" ? cfg.init() : cfg.init ?? {}) };
  const previewOn = new Set(cfg.previewOn ?? []);
  const outDependsOn = new Set(cfg.outDependsOn ?? []);
  let picks = 0;

  const screen = workScreen(view, app, {
    id: cfg.id,
    safe: cfg.safe,
    actions: [["data-choose", cfg.chooseLabel]],
    state: s,
    started: () => Boolean(s.item),
    left: () => concat(
      html`<div class="field"><div class="label">${typeof cfg.fileLabel === "function" ? cfg.fileLabel(s) : cfg.fileLabel ?? "File"}</div>${
        fileCard(s.item, s.report, cfg.chooseLabel)}</div>`,
      s.item ? concat(cfg.left(s), outField(cfg.out.label, s.out, cfg.out.icon)) : ""),
    right: cfg.right,
    button: cfg.button,
    spec: cfg.spec,
    out: { what: cfg.out.what, def: () => (s.item ? cfg.out.def(s) : null) },
    accepts: (items) => items.length === 1 && cfg.accept.includes(items[0].kind),
    take: ([item]) => pickItem(item),
    unlocked: (path) => {
      if (s.item && path === s.item.path) pickItem(s.item);
    },
    dryRun: true,
    reads: cfg.reads ?? (() => true),
  });
  const { alive, drawAll, drawLeft, drawRight, drawButton, defaultOut, pv } = screen;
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

  const first = (params.items ?? []).find((item) => cfg.accept.includes(item.kind));
  if (first) pickItem(first);
  else drawAll();
}
