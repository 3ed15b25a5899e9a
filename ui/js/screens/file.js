// @ts-check
// The File screen: the check of one PST or OST comes with the next screens;
// until then it names the file it was given.
import { placeholder } from "../toolkit.js";

/** @param {HTMLElement} view @param {any} app @param {{item?: any}} params */
export function render(view, app, params) {
  placeholder(view, app, { icon: "i-shield", tone: "blue", title: "The file's check comes here",
    text: "The file is read on this computer and never changed.", items: params.item ? [params.item] : [] });
  return { title: "File", crumb: "checked on this computer, never changed" };
}
