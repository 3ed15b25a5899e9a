// @ts-check
// The Viewer: the three panes come with the next screens.
import { placeholder } from "../toolkit.js";

/** @param {HTMLElement} view @param {any} app @param {{item?: any}} params */
export function render(view, app, params) {
  /** @type {HTMLElement} */ (view.parentElement).classList.add("flush");
  placeholder(view, app, { icon: "i-eye", tone: "plain", title: "The viewer comes here",
    text: "Read mail and save attachments, without changing the file.", items: params.item ? [params.item] : [] });
  return { title: "Viewer", crumb: params.item ? params.item.name : "Read mail and save attachments" };
}
