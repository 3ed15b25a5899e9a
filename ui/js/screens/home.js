// @ts-check
// Home: the drop area, recent files and the tool tiles arrive with the next
// screens; until then a short note and a way to open a file.
import { placeholder } from "../toolkit.js";

/** @param {HTMLElement} view @param {any} app */
export function render(view, app) {
  placeholder(view, app, { icon: "i-home", tone: "plain", title: "Open a PST, OST or mail files",
    text: "Drop files anywhere on the window, or choose them.", items: [] });
  return { title: "Home", crumb: "" };
}
