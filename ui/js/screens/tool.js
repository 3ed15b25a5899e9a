// @ts-check
// The screen "tool": the registry entry gives the header, the tool's own
// module draws the screen.
import { tool } from "../tools.js";
import * as convert from "./tools/convert.js";
import * as dedup from "./tools/dedup.js";
import * as frompst from "./tools/frompst.js";
import * as merge from "./tools/merge.js";
import * as repair from "./tools/repair.js";
import * as split from "./tools/split.js";
import * as topst from "./tools/topst.js";

/** @type {Record<string, {render(view: HTMLElement, app: any, params: any): unknown}>} */
const MODULES = { repair, split, merge, dedup, convert, topst, frompst };

/** @param {HTMLElement} view @param {any} app @param {{id: string, items?: any[]}} params */
export function render(view, app, params) {
  const entry = tool(params.id);
  if (!entry) throw new Error(`no tool ${params.id}`);
  MODULES[entry.id].render(view, app, params);
  return { title: entry.name, crumb: entry.about };
}
