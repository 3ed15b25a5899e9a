// The tool screens' frame in a DOM (jsdom, test-only) against a recorded
// application: the list of several files, the default output and its
// newest answer, drops, passwords typed elsewhere and leaving, for the
// several-file tools and the single-file tools alike. The real window and
// the real handlers are in tests/window; this is the frame's own logic.
import { test, before } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
let JSDOM;
try {
  ({ JSDOM } = require("jsdom"));
} catch {
  JSDOM = null;
}
const skip = JSDOM ? false : "jsdom is not installed (npm install in tests/ui; ./setup does)";
if (!JSDOM && process.env.CI) throw new Error("jsdom is missing on CI");

/** @type {{cmd: string, args: any}[]} */
let calls = [];
/** @type {(cmd: string, args: any) => any} */
let answer = () => null;
let merge, topst, repair, convert, several, kit;

before(async () => {
  if (!JSDOM) return;
  const dom = new JSDOM("<!doctype html><body></body>");
  for (const name of ["window", "document", "MutationObserver", "CustomEvent", "Event", "HTMLElement", "Element"]) {
    globalThis[name] = name === "window" ? dom.window : dom.window[name];
  }
  globalThis.__QUELLBOX__ = {
    invoke: async (cmd, args) => {
      calls.push({ cmd, args });
      return answer(cmd, args);
    },
    listen: async () => () => {},
    onDragDrop: async () => () => {},
  };
  merge = await import("../../ui/js/screens/tools/merge.js");
  topst = await import("../../ui/js/screens/tools/topst.js");
  repair = await import("../../ui/js/screens/tools/repair.js");
  convert = await import("../../ui/js/screens/tools/convert.js");
  several = await import("../../ui/js/several.js");
  kit = await import("../../ui/js/toolkit.js");
});

const settle = (ms = 0) => new Promise((resolve) => setTimeout(resolve, ms));
const item = (path, kind = "pst") => ({ path, name: path.split("/").pop(), kind, size: 1024 });
const report = (count) => ({ status: "passed", input: { size_bytes: 1024 }, store: { item_count: count, folders: [] } });

function app() {
  return {
    toasts: [], kept: [], dropHandler: null, onLeave: null,
    toast(text) { this.toasts.push(text); },
    keep(extra) { this.kept.push(extra); },
    go() {},
  };
}

function mount() {
  document.body.innerHTML = "";
  const view = document.createElement("div");
  document.body.append(view);
  calls = [];
  return view;
}

const button = (view) => [view.querySelector("#run .lbl").textContent, view.querySelector("#why").textContent];
const names = (view) => [...view.querySelectorAll("#left .fi b")].map((b) => b.textContent);

test("joining keeps each path once and only the kinds the tool takes", { skip }, () => {
  const list = [item("/m/a.pst")];
  const { fresh, refused } = several.joining(list, [item("/m/a.pst"), item("/m/b.pst"), item("/m/b.pst"), item("/m/c.ost", "ost")],
    new Set(["pst"]));
  assert.deepEqual(fresh.map((i) => i.path), ["/m/b.pst"]);
  assert.equal(refused, true);
  assert.equal(several.joining([], [item("/m/a.eml", "eml")], new Set(["eml"])).refused, false);
});

test("merge: the list, the toast for another kind, drops, the main file and the default output that follows it", { skip }, async () => {
  answer = (cmd, args) => (cmd === "inspect" ? report(args.path.includes("a") ? 3 : 4) : cmd === "free_path" ? args.path : null);
  const view = mount();
  const a = app();
  merge.render(view, a, { items: [item("/m/a.pst"), item("/m/a.pst"), item("/m/x.ost", "ost")] });
  assert.deepEqual(a.toasts, ["Merge joins PST files. Turn an OST into a PST first (OST to PST)."]);
  await settle();
  assert.deepEqual(names(view), ["a.pst"]);
  assert.deepEqual(button(view), ["Merge files", "Add at least two PST files"]);
  assert.equal(a.dropHandler([item("/m/b.pst"), item("/m/y.ost", "ost")]), false, "a mixed drop is not Merge's");
  assert.equal(a.dropHandler([item("/m/b.pst")]), true);
  await settle();
  assert.deepEqual(names(view), ["a.pst", "b.pst"]);
  assert.deepEqual(button(view), ["Merge 2 files", ""]);
  assert.equal(view.querySelector("#out").value, "/m/a merged.pst");
  assert.deepEqual(a.kept.at(-1).items.map((i) => i.path), ["/m/a.pst", "/m/b.pst"]);
  assert.deepEqual(calls.filter((c) => c.cmd === "inspect").map((c) => c.args.path), ["/m/a.pst", "/m/b.pst"]);

  view.querySelector("[data-main='1']").click();
  await settle();
  assert.deepEqual(names(view), ["b.pst", "a.pst"]);
  assert.equal(view.querySelector("#out").value, "/m/b merged.pst");
  assert.equal(calls.filter((c) => c.cmd === "inspect").length, 2, "a new order checks nothing again");

  view.querySelector("[data-remove='0']").click();
  await settle();
  assert.deepEqual(names(view), ["a.pst"]);
  assert.equal(view.querySelector("#out").value, "/m/a merged.pst");
  a.onLeave();
  assert.equal(calls.some((c) => c.cmd === "cancel_preview"), false, "Merge runs no dry run to end");
});

test("merge: a password typed for one file checks that file again", { skip }, async () => {
  answer = (cmd, args) => {
    if (cmd === "free_path") return args.path;
    if (cmd !== "inspect") return null;
    return args.password ? report(5) : { status: "failed", errors: [{ code: "PST-M008", message: "has a password" }] };
  };
  const view = mount();
  const a = app();
  merge.render(view, a, { items: [item("/m/a.pst"), item("/m/l.pst")] });
  await settle();
  assert.deepEqual(button(view), ["Merge 2 files", "Type the password of l.pst"]);
  kit.setPassword("/m/l.pst", "secret");
  await settle();
  const rechecked = calls.filter((c) => c.cmd === "inspect" && c.args.path === "/m/l.pst");
  assert.deepEqual(rechecked.map((c) => c.args.password), [null, "secret"]);
  a.onLeave();
  const asked = calls.length;
  kit.setPassword("/m/a.pst", "late");
  await settle();
  assert.equal(calls.length, asked, "a screen left listens no more");
});

test("the default output is the newest ask's, and Run waits for it", { skip }, async () => {
  /** @type {Map<string, (path: string) => void>} */
  const pending = new Map();
  answer = (cmd, args) => {
    if (cmd === "inspect") return report(1);
    if (cmd === "free_path") return new Promise((resolve) => pending.set(args.path, () => resolve(`${args.path.slice(0, -4)} (2).pst`)));
    return null;
  };
  const view = mount();
  const a = app();
  merge.render(view, a, { items: [item("/m/a.pst"), item("/m/b.pst")] });
  await settle();
  a.dropHandler([item("/m/c.pst")]);
  view.querySelector("[data-main='2']").click();
  await settle();
  assert.equal(button(view)[1], "Choose where to save");
  pending.get("/m/c merged.pst")();
  await settle();
  assert.equal(view.querySelector("#out").value, "/m/c merged (2).pst");
  pending.get("/m/a merged.pst")();
  await settle();
  assert.equal(view.querySelector("#out").value, "/m/c merged (2).pst", "an older answer changes nothing");
  assert.deepEqual(button(view), ["Merge 3 files", ""]);
  a.onLeave();
});

test("mail files to PST: a debounced dry run after adding, an immediate one after removing, and leaving ends it", { skip }, async () => {
  answer = (cmd, args) => {
    if (cmd === "free_path") return args.path;
    if (cmd === "preview") return { code: 0, report: { status: "passed", counts: { output_items: args.spec.inputs.length }, details: {} } };
    return null;
  };
  const view = mount();
  const a = app();
  topst.render(view, a, { items: [item("/m/a.eml", "eml"), item("/m/notes.txt", "other")] });
  assert.deepEqual(a.toasts, ["Only EML, MSG and MBOX files and folders of them go into a new PST."]);
  assert.equal(a.dropHandler([item("/m/b.mbox", "mbox"), item("/m/c.eml", "eml")]), true);
  await settle(50);
  assert.equal(calls.filter((c) => c.cmd === "preview").length, 0, "nothing before the quiet time");
  await settle(topst.DEBOUNCE_MS);
  const previews = calls.filter((c) => c.cmd === "preview");
  assert.equal(previews.length, 1);
  assert.deepEqual(previews[0].args.spec.inputs, ["/m/a.eml", "/m/b.mbox", "/m/c.eml"]);
  assert.deepEqual(button(view), ["Create PST with 3 messages", ""]);
  assert.equal(view.querySelector("#out").value, "/m/Imported mail.pst");
  assert.equal(view.querySelector("#name").value, "Imported mail");
  view.querySelector("[data-remove='0']").click();
  await settle();
  assert.equal(calls.filter((c) => c.cmd === "preview").length, 2);
  assert.deepEqual(button(view), ["Create PST with 2 messages", ""]);
  a.onLeave();
  await settle();
  assert.equal(calls.at(-1).cmd, "cancel_preview");
});

test("a single-file tool takes one file of its kinds, and a password typed elsewhere checks it again", { skip }, async () => {
  answer = (cmd, args) => {
    if (cmd === "free_path") return args.path;
    if (cmd === "inspect") return report(2);
    if (cmd === "preview") return { code: 0, report: { status: "passed", details: { status: "no_damage", counts: {} } } };
    return null;
  };
  const view = mount();
  const a = app();
  repair.render(view, a, {});
  assert.equal(a.dropHandler([item("/m/a.pst"), item("/m/b.pst")]), false);
  assert.equal(a.dropHandler([item("/m/a.eml", "eml")]), false);
  assert.equal(a.dropHandler([item("/m/d.pst")]), true);
  await settle();
  assert.equal(view.querySelector("#out").value, "/m/d (recovered).pst");
  assert.deepEqual(button(view), ["Recover messages", "No damage: nothing to repair"]);
  kit.setPassword("/m/d.pst", "pw");
  await settle();
  assert.deepEqual(calls.filter((c) => c.cmd === "inspect").map((c) => c.args.password), [null, "pw"]);
  a.onLeave();
  await settle();
  assert.equal(calls.at(-1).cmd, "cancel_preview");
});

test("OST to PST's footer names the kind of file it leaves unchanged", { skip }, async () => {
  answer = (cmd, args) => (cmd === "free_path" ? args.path : cmd === "inspect" ? report(1) : null);
  const promises = (view) => [...view.querySelectorAll("#safe span")].map((el) => el.textContent);
  const cases = [
    ["nothing chosen", null, ["OST never changed", "Opens in any Outlook"]],
    ["an OST", item("/m/a.ost", "ost"), ["OST never changed", "Opens in any Outlook"]],
    ["a PST for a fresh copy", item("/m/b.pst"), ["PST never changed", "Opens in any Outlook"]],
  ];
  for (const [what, chosen, words] of cases) {
    const view = mount();
    const a = app();
    convert.render(view, a, { items: chosen ? [chosen] : [] });
    await settle();
    assert.deepEqual(promises(view), words, what);
    a.onLeave();
  }
});
