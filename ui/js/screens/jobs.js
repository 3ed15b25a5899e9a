// @ts-check
// The Jobs screen: what runs, waits and has finished, with progress, Cancel
// and Remove, the way to each result, and the report dialog over the page.
import { cancelJob, clearJobs, openPath, reveal, saveReport } from "../bridge.js";
import { DONE, list, RESULT, stage, subscribe, summary } from "../jobs.js";
import { base } from "../toolkit.js";
import { tool } from "../tools.js";
import { concat, html, icon, num, put, size, toast, when } from "../ui.js";

const TOOL_OF = /** @type {Record<string, string>} */ ({ import: "topst", export: "frompst" });

/** @param {any} job */
const toolOf = (job) => tool(TOOL_OF[job.op] ?? job.op);

/** Seconds from start (or queueing) to the end (or now), as "42 s" or "3 min 05 s". @param {any} job */
export function elapsed(job, now = Date.now()) {
  const from = job.started_at ?? job.queued_at ?? now;
  const s = Math.floor(((job.finished_at ?? now) - from) / 1000 + 0.5);
  return s < 60 ? `${s} s` : `${Math.floor(s / 60)} min ${String(s % 60).padStart(2, "0")} s`;
}

const CLOCK = new Intl.DateTimeFormat("en", { hour: "2-digit", minute: "2-digit", hour12: true });

/** The day and time of day a job finished. @param {any} job */
export const finishedAt = (job) => `${when(job.finished_at)} ${CLOCK.format(new Date(job.finished_at))}`;

/** @param {any} job */
export const percent = (job) => (job.total ? Math.min(100, Math.round((job.done / job.total) * 100)) : null);

/** A job whose output was kept: it offers its result. @param {any} job */
export const kept = (job) => job.status !== "failed" && job.status !== "cancelled";

// No Outlook runs on this desktop, and a PST has no other program to open
// it here: the offer would only end in an error.
const OUTLOOK = false;

/** @param {any} job */
export const offersOutlook = (job, outlook = OUTLOOK) => outlook && kept(job) && /\.pst$/i.test(String(job.outputs?.[0] ?? ""));

/** "took 42 s", for a job that ran; a job removed while it waited took nothing. @param {any} job */
const took = (job) => (job.started_at == null ? "" : ` · took ${elapsed(job)}`);

/** The suggested name of a job's saved report: its output's, else its title. @param {any} job */
export function reportName(job) {
  const out = String(job.outputs?.[0] ?? "");
  if (!out) return String(job.title ?? "");
  const name = base(out);
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

/** @param {any} job */
const pillOf = (job) => {
  const [tone, label] = RESULT[job.status] ?? ["neutral", job.status];
  return html`<span class="pill ${tone}">${label}</span>`;
};

/** @param {string} act @param {number} id @param {string} label @param {string} [glyph] */
const act = (act, id, label, glyph) =>
  html`<button type="button" class="btn ghost" data-act="${act}" data-id="${id}">${glyph ? icon(glyph) : ""}${label}</button>`;

/** @param {any} job */
function card(job) {
  const entry = toolOf(job);
  let middle;
  let actions;
  if (job.status === "waiting") {
    middle = html`<div class="meta">Waiting: starts when the job before it is done</div>`;
    actions = act("cancel", job.id, "Remove");
  } else if (job.status === "running") {
    const share = percent(job);
    const count = job.total ? ` · ${num(job.done)} of ${num(job.total)}` : "";
    middle = concat(
      html`<div class="meta">${stage(job.stage)}${count} · ${elapsed(job)} · you can keep working</div>`,
      html`<div class="prog${share === null ? " busy" : ""}">${share === null ? html`<i></i>` : html`<i data-w="${share}"></i>`}</div>`);
    actions = act("cancel", job.id, "Cancel");
  } else {
    middle = html`<div class="meta">${summary(job)} · ${finishedAt(job)}${took(job)}</div>`;
    actions = concat(pillOf(job), job.report ? act("report", job.id, "Report", "i-doc") : "",
      kept(job) ? act("reveal", job.id, "Show in folder", "i-folder") : "",
      offersOutlook(job) ? act("open", job.id, "Open in Outlook", "i-mail") : "");
  }
  return concat(
    html`<div class="job" data-job="${job.id}"><div class="ti t-${entry?.tone ?? "plain"}">${icon(entry?.icon ?? "i-jobs")}</div>`,
    html`<div><h4>${job.title ?? ""}</h4>${middle}</div><div class="acts2">${actions}</div></div>`);
}

/** @param {any[]} jobs */
const crumbOf = (jobs) => {
  const n = jobs.filter((job) => !DONE.has(job.status)).length;
  return n ? `${n} running or waiting` : "";
};

/** @param {HTMLElement} view */
function draw(view) {
  const jobs = list();
  const open = jobs.filter((job) => !DONE.has(job.status));
  const done = jobs.filter((job) => DONE.has(job.status)).reverse();
  if (!jobs.length) {
    put(view, concat(
      html`<div class="soon"><div class="ti t-plain">${icon("i-jobs")}</div><h3>No jobs yet</h3>`,
      html`<p>Pick a tool or drop a file. Jobs run here in the background while you keep working.</p></div>`));
  } else {
    put(view, concat(
      open.length ? html`<div class="sec first">Running</div>${open.map(card)}` : "",
      done.length
        ? concat(
          html`<div class="row spread sec${open.length ? "" : " first"}"><span>Finished</span>`,
          html`<button type="button" class="btn ghost small" id="clear">Clear finished</button></div>`, done.map(card))
        : ""));
    for (const bar of view.querySelectorAll(".prog i[data-w]")) {
      /** @type {HTMLElement} */ (bar).style.width = `${bar.getAttribute("data-w")}%`;
    }
  }
  const crumb = document.getElementById("crumb");
  if (crumb) crumb.textContent = crumbOf(jobs);
}

/** @param {string} path */
const showFile = (path) => reveal(path).catch((error) => toast(`Could not show the file: ${message(error)}`));

/** @param {unknown} error */
const message = (error) => /** @type {any} */ (error)?.message ?? String(error);

const COUNTS = [
  ["input_items", "messages read"], ["output_items", "messages written"], ["recovered", "recovered"],
  ["removed", "duplicates removed"], ["duplicates", "duplicates found"], ["skipped", "skipped"], ["failed", "failed"],
];

/** The report dialog's body. @param {any} job */
export function reportBody(job) {
  const report = job.report ?? {};
  /** @type {import("../ui.js").Piece[]} */
  const body = [];
  const outputs = Array.isArray(report.outputs) ? report.outputs : [];
  if (outputs.length) {
    body.push(html`<div class="sub">Results</div><div class="lst">${outputs.map((/** @type {any} */ o) => {
      const path = String(o?.path ?? "");
      const count = o && "message_count" in o ? ` · ${num(o.message_count)} messages` : "";
      return html`<div title="${path}"><span>${base(path)}</span><span class="muted">${size(o?.size_bytes)}${count}</span></div>`;
    })}</div>`);
    if (outputs.some((/** @type {any} */ o) => o?.sha256)) {
      body.push(html`<details class="notes"><summary>Checksums (SHA-256)</summary>${outputs.map((/** @type {any} */ o) =>
        html`<div class="mono sel">${base(String(o?.path ?? ""))}: ${o?.sha256 ?? ""}</div>`)}</details>`);
    }
  }
  const counts = report.counts ?? {};
  const shown = COUNTS.filter(([key]) => counts[key] !== undefined && counts[key] !== null);
  if (shown.length) {
    body.push(html`<div class="sub">Counts</div><div class="kv">${
      shown.map(([key, label]) => html`<span>${num(counts[key])}</span><span class="muted">${label}</span>`)}</div>`);
  }
  const checks = Array.isArray(report.checks) ? report.checks : [];
  if (checks.length) {
    body.push(html`<div class="sub">Checks</div><div class="checks">${checks.map((/** @type {any} */ c) => {
      const [cls, glyph] = !c?.ran ? ["nr", "i-warn"] : c.passed ? ["ok", "i-check"] : ["bad", "i-x"];
      return concat(
        html`<div class="${cls}">${icon(glyph)}<span>${c?.name ?? ""}`,
        c?.detail ? html` <span class="muted">(${c.detail})</span>` : "",
        html`</span>${c?.ran ? "" : html`<span class="muted">not run</span>`}</div>`);
    })}</div>`);
  }
  const errors = Array.isArray(report.errors) ? report.errors : [];
  const warnings = Array.isArray(report.warnings) ? report.warnings : [];
  if (errors.length + warnings.length) {
    const line = (/** @type {string} */ cls, /** @type {any} */ n) =>
      html`<div class="${cls}"><b>${n?.code ?? ""}</b> ${n?.message ?? ""}</div>`;
    body.push(html`<div class="sub">Notes (${num(errors.length + warnings.length)})</div><div class="nlist">${
      errors.map((/** @type {any} */ n) => line("bad", n))}${warnings.map((/** @type {any} */ n) => line("w", n))}</div>`);
  }
  if (job.error) body.push(html`<div class="sub">Error</div><div class="nlist"><div class="bad">${job.error}</div></div>`);
  return concat(...body);
}

/** Opens the report dialog for the job as it is now. @param {any} job */
export function openReport(job) {
  const overlay = document.createElement("div");
  overlay.className = "pal";
  put(overlay, concat(
    html`<div class="box report" role="dialog" aria-label="Report"><div class="rph"><div><h3>${job.title ?? ""}</h3>`,
    html`<div class="muted small">${finishedAt(job)}${took(job)}</div></div>${pillOf(job)}`,
    html`<button type="button" class="x" data-close aria-label="Close">${icon("i-x")}</button></div>`,
    html`<div class="rpb">${reportBody(job)}</div><div class="rpf">`,
    html`<button type="button" class="btn ghost" data-save>${icon("i-down")}Save report</button>`,
    kept(job) ? html`<button type="button" class="btn ghost" data-reveal>${icon("i-folder")}Show in folder</button>` : "",
    html`<div class="sp"></div><button type="button" class="btn sun" data-close>Close</button></div></div>`));
  const close = () => {
    overlay.remove();
    document.removeEventListener("keydown", onKey);
  };
  const onKey = (/** @type {KeyboardEvent} */ event) => {
    if (event.key === "Escape") close();
  };
  overlay.addEventListener("click", async (event) => {
    const target = /** @type {Element} */ (event.target);
    if (target === overlay || target.closest("[data-close]")) close();
    else if (target.closest("[data-reveal]")) showFile(job.outputs?.[0] ?? "");
    else if (target.closest("[data-save]")) {
      try {
        const path = await saveReport(job.id, reportName(job));
        if (path) toast(`Report saved to ${path}`);
      } catch (error) {
        toast(`Could not save: ${message(error).replace(/^Could not save: /, "")}`, 6000);
      }
    }
  });
  document.addEventListener("keydown", onKey);
  document.body.append(overlay);
  /** @type {HTMLElement} */ (overlay.querySelector(".rpf .btn.sun")).focus();
}

/** @param {HTMLElement} view @param {any} app */
export function render(view, app) {
  draw(view);
  const stop = subscribe(() => {
    if (!view.isConnected) return stop();
    draw(view);
  });
  const timer = setInterval(() => {
    if (!view.isConnected) return clearInterval(timer);
    if (list().some((job) => job.status === "running")) draw(view);
  }, 1000);
  view.addEventListener("click", (event) => {
    const target = /** @type {Element} */ (event.target);
    if (target.closest("#clear")) {
      clearJobs().catch(() => {});
      return;
    }
    const button = target.closest("[data-act]");
    if (!button) return;
    const job = list().find((j) => j.id === Number(button.getAttribute("data-id")));
    if (!job) return;
    const what = button.getAttribute("data-act");
    if (what === "cancel") cancelJob(job.id).catch(() => {});
    else if (what === "report") openReport(job);
    else if (what === "reveal") showFile(job.outputs?.[0] ?? "");
    else if (what === "open") openPath(job.outputs?.[0] ?? "").catch((error) => app.toast(`Could not open the file: ${message(error)}`));
  });
  return { title: "Jobs", crumb: crumbOf(list()) };
}
