// @ts-check
// The page's one copy of the job list, kept in step with the events `job`
// and `jobs-cleared`, and the page's words for stages, results and summaries.
import { jobs as fetchJobs, on } from "./bridge.js";
import { num } from "./ui.js";

/** @typedef {{id: number, op: string, title?: string, status: string, stage?: string | null,
 *             report?: any, error?: string | null, [key: string]: any}} Job */

export const DONE = new Set(["passed", "warnings", "incomplete", "failed", "cancelled"]);

/** @type {Record<string, [string, string]>} status → [tone class, label] */
export const RESULT = {
  passed: ["ok", "Passed"],
  warnings: ["warn", "Done, with notes"],
  incomplete: ["warn", "Not fully checked"],
  failed: ["bad", "Failed"],
  cancelled: ["neutral", "Stopped"],
};

/** @type {Record<string, string>} */
const STAGES = {
  hash: "Reading the file",
  "check blocks": "Checking the file",
  "check nodes": "Checking the file",
  prepare: "Preparing",
  write: "Writing",
  verify: "Checking the result",
  "scan messages": "Scanning messages",
  compare: "Comparing messages",
  export: "Writing files",
  view: "Reading messages",
  // The words the engine itself reports.
  "finding mail files": "Finding mail files",
  "reading mail files": "Reading mail files",
  "scanning the file": "Scanning the file",
  "checking the file": "Checking the file",
  "reading folders": "Reading folders",
  "reading messages": "Reading messages",
  "comparing messages": "Comparing messages",
  "copying messages": "Copying messages",
  "writing messages": "Writing messages",
  "writing the index": "Writing the index",
  "checking the output": "Checking the result",
};

/** @type {Map<number, Job>} */
const store = new Map();
/** @type {Set<(job: Job | null) => void>} */
const subscribers = new Set();

/** @param {Job | null} job */
function notify(job) {
  for (const fn of [...subscribers]) fn(job);
}

/** @param {any} job */
function put(job) {
  if (job && typeof job.id === "number") store.set(job.id, job);
}

/** Fills the store once and follows the events; settles quietly whatever fails. */
export async function start() {
  try {
    await on("job", (job) => {
      put(job);
      if (job && typeof job.id === "number") notify(job);
    });
    await on("jobs-cleared", () => {
      for (const [id, job] of store) if (DONE.has(job.status)) store.delete(id);
      notify(null);
    });
    const all = await fetchJobs();
    if (Array.isArray(all)) all.forEach(put);
  } catch {
    // Outside the application, or the job list unavailable: events alone fill it.
  }
}

/** Every stored job, ascending by id. @returns {Job[]} */
export function list() {
  return [...store.values()].sort((a, b) => a.id - b.id);
}

export const active = () => list().filter((job) => job.status === "waiting" || job.status === "running");

/** @param {(job: Job | null) => void} fn @returns {() => void} */
export function subscribe(fn) {
  subscribers.add(fn);
  return () => subscribers.delete(fn);
}

/** @param {string} status */
const progressOf = (status) => (status === "waiting" ? 0 : status === "running" ? 1 : 2);

/**
 * Takes the job `start_job` answered. The job's own events may have come
 * before that answer (a job that fails at once has ended by then), so the
 * answer never sets a stored copy back to an earlier status.
 * @param {Job} job
 */
export function track(job) {
  const held = store.get(job?.id);
  if (held && progressOf(held.status) > progressOf(job.status)) return notify(held);
  put(job);
  notify(job);
}

/** @param {string | null | undefined} s */
export function stage(s) {
  if (!s) return "Starting";
  return STAGES[s] ?? s.charAt(0).toUpperCase() + s.slice(1);
}

/** @param {number} n @param {string} word */
const count = (n, word) => `${num(n)} ${word}${n === 1 ? "" : "s"}`;

/** The one line under a finished job. @param {Job} job */
export function summary(job) {
  if (job.status === "cancelled") return "Stopped. Nothing was kept.";
  const report = job.report ?? {};
  if (job.status === "failed") {
    const first = Array.isArray(report.errors) ? report.errors[0]?.message : null;
    return first || job.error || "The engine stopped with an error. Nothing was kept.";
  }
  const counts = report.counts ?? {};
  const items = counts.output_items ?? 0;
  let line;
  switch (job.op) {
    case "split":
      line = `${count(Array.isArray(report.outputs) ? report.outputs.length : 0, "file")} · ${count(items, "message")}`;
      break;
    case "repair":
      line = `${count(counts.recovered ?? items, "message")} recovered`;
      break;
    case "dedup":
      line = `${count(counts.removed ?? 0, "duplicate")} removed · ${num(items)} kept`;
      break;
    case "convert":
      line = count(items, "item");
      break;
    case "import":
      line = count(items, "message") + (counts.skipped ? ` · ${num(counts.skipped)} skipped` : "");
      break;
    default:
      line = count(items, "message");
  }
  const notes = Array.isArray(report.warnings) ? report.warnings.length : 0;
  return notes ? `${line} · ${count(notes, "note")} in the report` : line;
}
