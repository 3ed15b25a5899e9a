// @ts-check
// The tool's screen comes with the next screens; until then its start texts.
import { toolPlaceholder } from "../../toolkit.js";

/** @param {HTMLElement} view @param {any} app @param {{id: string, items?: any[]}} params */
export const render = (view, app, params) => toolPlaceholder(view, app, "repair", params);
