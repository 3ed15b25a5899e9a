// The page's decisions that need no window: routing of opened files, the
// finish toast, palette matching, the update check's judgement and the
// job store's words.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { DONT_MIX, ONLY_MAIL, finishToast, placeFrom, placeOf, route } from "../../ui/js/app.js";
import { stage, summary } from "../../ui/js/jobs.js";
import { entries, matching } from "../../ui/js/palette.js";
import { TOOLS, tool } from "../../ui/js/tools.js";
import { downloadPath, judge, newer } from "../../ui/js/update.js";

const item = (kind, name = `${kind}-file`) => ({ path: `/m/${name}`, name, kind, size: 1 });

test("opened files go to the screen that fits them, or to one of two toasts", () => {
  const [pst, pst2, pst3, ost, ost2] = [item("pst", "a"), item("pst", "b"), item("pst", "c"), item("ost", "d"), item("ost", "e")];
  const [eml, msg, mbox, folder, txt] = [item("eml"), item("msg"), item("mbox"), item("folder"), item("other")];
  const cases = [
    ["one pst", [pst], { screen: "file", params: { item: pst } }],
    ["one ost", [ost], { screen: "file", params: { item: ost } }],
    ["three psts", [pst, pst2, pst3], { screen: "tool", params: { id: "merge", items: [pst, pst2, pst3] } }],
    ["two osts", [ost, ost2], { toast: DONT_MIX }],
    ["pst and ost", [pst, ost], { toast: DONT_MIX }],
    ["pst and eml", [pst, eml], { toast: DONT_MIX }],
    ["pst and text", [pst, txt], { toast: DONT_MIX }],
    ["eml and text", [eml, txt], { screen: "tool", params: { id: "topst", items: [eml] } }],
    ["one folder", [folder], { screen: "tool", params: { id: "topst", items: [folder] } }],
    ["every mail kind", [txt, mbox, msg, folder, eml], { screen: "tool", params: { id: "topst", items: [mbox, msg, folder, eml] } }],
    ["text only", [txt, item("other", "b")], { toast: ONLY_MAIL }],
  ];
  for (const [name, items, expected] of cases) assert.deepEqual(route(items), expected, name);
  assert.equal(ONLY_MAIL, "Quellbox opens PST, OST, EML, MSG and MBOX files, and folders of them.");
  assert.equal(DONT_MIX, "Drop PST files on their own, or EML, MSG and MBOX files together.");
});

test("an MBOX under another name goes to the import; the place of a screen survives a reload of the page", () => {
  const other = { path: "/m/Inbox.txt", name: "Inbox.txt", kind: "other", size: 9, content: "mbox" };
  assert.deepEqual(route([other]), { screen: "tool", params: { id: "topst", items: [other] } });
  const item = { path: "/m/a#b%.pst", name: "a#b%.pst", kind: "pst", size: 5, extra: "dropped" };
  const kept = { path: item.path, name: item.name, kind: "pst", size: 5 };
  assert.equal(placeOf("home", {}), "");
  for (const [screen, params, back] of [
    ["file", { item }, { item: kept }],
    ["viewer", { item }, { item: kept }],
    ["viewer", {}, {}],
    ["jobs", {}, {}],
    ["tool", { id: "topst", items: [other] }, { id: "topst", items: [other] }],
    ["tool", { id: "merge", items: Array(65).fill(item) }, { id: "merge" }],
  ]) {
    const hash = placeOf(screen, params);
    assert.match(hash, /^#[^#\s]*$/);
    assert.deepEqual(placeFrom(hash), { screen, params: back }, hash);
  }
  for (const hash of ["", "#", "#x", "#%7B", "#null", '#{"screen":"home"}', '#{"screen":"tool","id":"nope"}',
    '#{"screen":"file"}', '#{"screen":"file","item":{"path":1}}', '#{"screen":"__proto__"}']) {
    assert.equal(placeFrom(hash), null, hash);
  }
});

test("a finished job is told once per status, never on the Jobs screen and never when stopped", () => {
  const job = (status) => ({ id: 7, title: "Repair <a&b>.pst", status });
  const cases = [
    [job("passed"), undefined, "home", "Repair <a&b>.pst: passed. See Jobs for the result."],
    [job("warnings"), "running", "viewer", "Repair <a&b>.pst: done, with notes. See Jobs for the result."],
    [job("incomplete"), "running", "tool", "Repair <a&b>.pst: not fully checked. See Jobs for the result."],
    [job("failed"), "waiting", "file", "Repair <a&b>.pst: failed. See Jobs for the result."],
    [job("passed"), "passed", "home", null],
    [job("passed"), "running", "jobs", null],
    [job("cancelled"), "running", "home", null],
    [job("running"), "waiting", "home", null],
    [null, undefined, "home", null],
  ];
  for (const [j, seen, screen, text] of cases) assert.equal(finishToast(j, seen, screen), text, `${j?.status} after ${seen} on ${screen}`);
});

test("the palette lists tools, screens and recent files, and matches every typed piece anywhere", () => {
  const app = { go() {}, pickAndOpen() {}, openPaths() {} };
  const recent = [
    { path: "/mail/damaged/old.pst", name: "old.pst" },
    { path: "/mail/Gmail.mbox", name: "eml to pst notes.pst" },
  ];
  const none = entries(app, []);
  const all = entries(app, recent);
  const labels = (list) => list.map((e) => e.label);
  const cases = [
    ["", none, [...TOOLS.map((t) => t.name), "Open a file", "Home", "Viewer", "Jobs"]],
    ["   ", all, labels(all)],
    ["eml to pst", none, ["EML, MSG, MBOX to PST", "PST to EML, MBOX, MSG"]],
    ["eml to pst", all, ["EML, MSG, MBOX to PST", "PST to EML, MBOX, MSG", "Open recent: eml to pst notes.pst"]],
    ["open", none, ["OST to PST", "Open a file", "Viewer"]],
    ["damaged", none, ["Repair"]],
    ["damaged", all, ["Repair", "Open recent: old.pst"]],
    ["gmail", none, ["EML, MSG, MBOX to PST"]],
    ["GMAIL", all, ["EML, MSG, MBOX to PST", "Open recent: eml to pst notes.pst"]],
    ["scanpst", none, ["Repair"]],
    ["EML  TO\tpst", none, ["EML, MSG, MBOX to PST", "PST to EML, MBOX, MSG"]],
    ["zebra", all, []],
  ];
  for (const [query, list, expected] of cases) assert.deepEqual(labels(matching(list, query)), expected, JSON.stringify(query));
  assert.equal(all.length, 13);
  const hints = all.map((e) => e.hint);
  assert.deepEqual(hints, [...Array(7).fill("Tool"), "Ctrl O", "Screen", "Screen", "Screen", "File", "File"]);
});

test("each palette entry runs its own action", () => {
  const calls = [];
  const app = {
    go: (...args) => calls.push(["go", ...args]),
    pickAndOpen: () => calls.push(["pick"]),
    openPaths: (paths) => calls.push(["open", paths]),
  };
  for (const entry of entries(app, [{ path: "/x/a.pst", name: "a.pst" }])) entry.run();
  assert.deepEqual(calls, [
    ...TOOLS.map((t) => ["go", "tool", { id: t.id }]),
    ["pick"], ["go", "home"], ["go", "viewer"], ["go", "jobs"], ["open", ["/x/a.pst"]],
  ]);
});

test("newer compares three groups as numbers", () => {
  const cases = [
    ["0.1.10", "0.1.3", true],
    ["0.1.3", "0.1.3", false],
    ["0.1.2", "0.1.3", false],
    ["0.2", "0.1.3", true],        // a missing group counts as 0
    ["1.0.0", "0.99.99", true],
    ["0.1.3.9", "0.1.3", false],   // groups after the third are ignored
    ["0.1.x", "0.1.0", false],     // a group that is no number counts as 0
    ["0.1.3", "0.1.10", false],
  ];
  for (const [a, b, expected] of cases) assert.equal(newer(a, b), expected, `${a} vs ${b}`);
});

test("the update answer is offered only for a newer x.y.z with a download page of the site", () => {
  const ok = { version: "0.1.10", download: "/downloads/desktop/quellbox-0.1.10", notes: "Faster splits" };
  const cases = [
    ["newer", ok, { current: "0.1.3", latest: "0.1.10", download: ok.download, notes: "Faster splits" }],
    ["same", { ...ok, version: "0.1.3" }, { current: "0.1.3" }],
    ["older", { ...ok, version: "0.1.2" }, { current: "0.1.3" }],
    ["two groups", { ...ok, version: "0.2" }, { current: "0.1.3" }],
    ["four groups", { ...ok, version: "0.2.0.1" }, { current: "0.1.3" }],
    ["letter before", { ...ok, version: "v0.2.0" }, { current: "0.1.3" }],
    ["suffix", { ...ok, version: "0.2.0-beta" }, { current: "0.1.3" }],
    ["space after", { ...ok, version: "0.2.0 " }, { current: "0.1.3" }],
    ["version a number", { ...ok, version: 2 }, { current: "0.1.3" }],
    ["whole address", { ...ok, download: "https://evil.example/downloads/desktop/x" }, { current: "0.1.3" }],
    ["outside the prefix", { ...ok, download: "/downloads/other/x" }, { current: "0.1.3" }],
    ["no download", { version: "0.2.0" }, { current: "0.1.3" }],
    ["not an object", [1, 2], { current: "0.1.3" }],
    ["null", null, { current: "0.1.3" }],
    ["no notes", { ...ok, notes: undefined }, { current: "0.1.3", latest: "0.1.10", download: ok.download, notes: "" }],
    ["notes false", { ...ok, notes: false }, { current: "0.1.3", latest: "0.1.10", download: ok.download, notes: "" }],
    ["notes 0", { ...ok, notes: 0 }, { current: "0.1.3", latest: "0.1.10", download: ok.download, notes: "" }],
    ["notes a number", { ...ok, notes: 12 }, { current: "0.1.3", latest: "0.1.10", download: ok.download, notes: "12" }],
    ["long notes", { ...ok, notes: "n".repeat(300) }, { current: "0.1.3", latest: "0.1.10", download: ok.download, notes: "n".repeat(200) }],
  ];
  for (const [name, body, expected] of cases) assert.deepEqual(judge("0.1.3", body), expected, name);
});

test("only plain paths below the site's download pages may be opened", () => {
  const cases = [
    ["/downloads/desktop/", true],
    ["/downloads/desktop/quellbox-0.2.0", true],
    ["/downloads/desktop/linux/quellbox_0.2.0_amd64.deb", true],
    ["/downloads/desktop", false],
    ["/downloads/desktop/../../account", false],
    ["/downloads/desktop/./x", false],
    ["/downloads/desktop//evil.example", false],
    ["/downloads/desktop/x?next=https://evil.example", false],
    ["/downloads/desktop/x#y", false],
    ["/downloads/desktop/%2e%2e/x", false],
    ["/downloads/desktop/a\\b", false],
    ["/downloads/desktop/a b", false],
    ["//downloads/desktop/x", false],
    [42, false],
  ];
  for (const [candidate, allowed] of cases) {
    assert.equal(downloadPath(candidate), allowed ? candidate : null, String(candidate));
  }
});

test("the tool registry lists the seven tools in order, and tool() finds exactly them", () => {
  assert.deepEqual(TOOLS.map((t) => t.id), ["repair", "split", "merge", "dedup", "convert", "topst", "frompst"]);
  assert.deepEqual(TOOLS.filter((t) => t.group === "Tools").map((t) => t.name), ["Repair", "Split", "Merge", "Remove duplicates"]);
  assert.deepEqual(TOOLS.filter((t) => t.group === "Convert").map((t) => t.name),
    ["OST to PST", "EML, MSG, MBOX to PST", "PST to EML, MBOX, MSG"]);
  for (const t of TOOLS) assert.equal(t.steps.length, 3, t.id);
  assert.equal(tool("dedup")?.name, "Remove duplicates");
  assert.equal(tool("convert")?.about, "Turn an Outlook offline file into a PST any Outlook opens");
  for (const id of ["viewer", "", undefined, "Repair"]) assert.equal(tool(id), undefined, String(id));
  // Conversions are named by their direction, never as an import or an export.
  for (const t of TOOLS) assert.doesNotMatch(t.name, /import|export/i, t.id);
});

test("stage words and the one-line summary of a finished job", () => {
  assert.deepEqual([null, "", "check nodes", "hash", "verify", "unpack things"].map(stage),
    ["Starting", "Starting", "Checking the file", "Reading the file", "Checking the result", "Unpack things"]);
  // The engine's own words, each with an entry of the table.
  assert.deepEqual(["reading folders", "checking the output", "scanning the file", "writing the index"].map(stage),
    ["Reading folders", "Checking the result", "Scanning the file", "Writing the index"]);
  const job = (op, status, report, error = null) => ({ id: 1, op, status, report, error });
  const cases = [
    [job("repair", "cancelled", { counts: { recovered: 4 } }), "Stopped. Nothing was kept."],
    [job("repair", "failed", { errors: [{ message: "PST-H001: bad" }] }, "other"), "PST-H001: bad"],
    [job("repair", "failed", { errors: [{ message: "" }] }, "engine died"), "engine died"],
    [job("repair", "failed", null, ""), "The engine stopped with an error. Nothing was kept."],
    [job("split", "passed", { outputs: [{}, {}], counts: { output_items: 14210 }, warnings: ["w"] }),
      "2 files · 14,210 messages · 1 note in the report"],
    [job("repair", "passed", { counts: { output_items: 3 } }), "3 messages recovered"],
    [job("repair", "passed", {}), "0 messages recovered"],
    [job("repair", "warnings", { counts: { recovered: 1 }, warnings: [] }), "1 message recovered"],
    [job("dedup", "passed", { counts: { removed: 1, output_items: 3998 } }), "1 duplicate removed · 3,998 kept"],
    [job("convert", "passed", { counts: { output_items: 1 } }), "1 item"],
    [job("import", "passed", { counts: { output_items: 2, skipped: 0 } }), "2 messages"],
    [job("import", "warnings", { counts: { output_items: 2, skipped: 3 }, warnings: [1, 2] }),
      "2 messages · 3 skipped · 2 notes in the report"],
    [job("merge", "incomplete", null), "0 messages"],
  ];
  for (const [j, line] of cases) assert.equal(summary(j), line, `${j.op} ${j.status}`);
});

test("the page folder holds exactly the files of the asset table, the fonts and licences byte for byte", () => {
  const ui = path.join(path.dirname(fileURLToPath(import.meta.url)), "../../ui");
  const walk = (dir, prefix = "") => fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? walk(path.join(dir, e.name), `${prefix}${e.name}/`) : [`${prefix}${e.name}`]);
  const files = walk(ui).filter((f) => f !== "README.md" && !f.split("/").some((p) => p.startsWith("."))).sort();
  const expected = [
    "index.html", "styles/tokens.css", "styles/app.css", "styles/reading.css",
    "fonts/figtree-latin-wght-normal.woff2", "fonts/bricolage-grotesque-latin-wght-normal.woff2",
    "fonts/figtree-LICENSE.txt", "fonts/bricolage-grotesque-LICENSE.txt",
    ...["app", "ui", "bridge", "recent", "palette", "update", "jobs", "toolkit", "tools", "single", "several"].map((m) => `js/${m}.js`),
    ...["home", "file", "viewer", "jobs", "tool"].map((m) => `js/screens/${m}.js`),
    ...["repair", "split", "dedup", "convert", "frompst", "merge", "topst"].map((m) => `js/screens/tools/${m}.js`),
    ...["logic", "reading"].map((m) => `js/viewer/${m}.js`),
  ].sort();
  assert.deepEqual(files, expected);
  const sizes = {
    "fonts/figtree-latin-wght-normal.woff2": 20156,
    "fonts/bricolage-grotesque-latin-wght-normal.woff2": 41344,
    "fonts/figtree-LICENSE.txt": 4498,
    "fonts/bricolage-grotesque-LICENSE.txt": 4401,
  };
  for (const [file, bytes] of Object.entries(sizes)) assert.equal(fs.statSync(path.join(ui, file)).size, bytes, file);
  for (const licence of ["figtree", "bricolage-grotesque"]) {
    assert.match(fs.readFileSync(path.join(ui, `fonts/${licence}-LICENSE.txt`), "utf8"), /SIL Open Font License, Version 1\.1/);
  }
});
