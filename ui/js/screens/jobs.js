// @ts-check
// The Jobs screen: the job cards come with the next screens.
import { active } from "../jobs.js";
import { placeholder } from "../toolkit.js";

/** @param {HTMLElement} view @param {any} app */
export function render(view, app) {
  placeholder(view, app, { icon: "i-jobs", tone: "plain", title: "No jobs yet",
    text: "Repairs, splits, merges and conversions you start are listed here.", items: [] });
  const n = active().length;
  return { title: "Jobs", crumb: n ? `${n} running or waiting` : "" };
}
