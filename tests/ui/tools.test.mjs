// The tool screens' own arithmetic and rules, without a window: path text,
// the split plan, dedup's group rows, the merged folder rows, the import's
// rows and skipped list, the buttons' reasons, and the Jobs screen's times.
import { test } from "node:test";
import assert from "node:assert/strict";

import { base, dir, join, locked, unlockFor, damaged, stem, total, judged } from "../../ui/js/toolkit.js";
import * as split from "../../ui/js/screens/tools/split.js";
import * as dedup from "../../ui/js/screens/tools/dedup.js";
import * as repair from "../../ui/js/screens/tools/repair.js";
import * as frompst from "../../ui/js/screens/tools/frompst.js";
import * as merge from "../../ui/js/screens/tools/merge.js";
import * as topst from "../../ui/js/screens/tools/topst.js";
import { elapsed, offersOutlook, percent, reportName } from "../../ui/js/screens/jobs.js";

test("path helpers: only the slash separates, as on Linux", () => {
  const nix = { dir, base, stem, join };
  for (const d of ["/home/u/", "/home/u"]) assert.equal(nix.join(d, "x.pst"), "/home/u/x.pst");
  assert.equal(nix.join("", "x.pst"), "/x.pst");
  assert.equal(nix.dir("a.pst"), "a.pst");
  assert.equal(nix.stem("/m/archive.2019.pst"), "archive.2019");
  assert.equal(nix.stem("/m/noext"), "noext");
  assert.equal(nix.stem("/m/.pst"), "");
  assert.equal(nix.base("/m/"), "");
  // A backslash is part of a Linux file name.
  assert.equal(nix.base("/m/a\\b.pst"), "a\\b.pst");
  assert.equal(nix.join("/m/a\\", "x.pst"), "/m/a\\/x.pst");
  assert.equal(nix.dir("C:\\Mail\\a.pst"), "C:\\Mail\\a.pst", "a drive letter is no sign of another system here");
});

test("locked, damaged, total and the unlock record", () => {
  assert.equal(locked({ errors: [{ code: "PST-M009" }, { code: "PST-M008" }] }), "PST-M009");
  assert.equal(locked({}), null);
  assert.equal(locked(null), null);
  assert.equal(damaged({ status: "passed" }), true, "no input");
  assert.equal(damaged({ status: "failed", input: {} }), true);
  assert.equal(damaged({ status: "passed_with_warnings", input: {} }), false);
  assert.equal(total({ items: 2, folders: [{ items: 3, folders: [{ items: 4 }] }, { items: 1 }] }), 10);
  assert.equal(unlockFor(["/a.pst", "/b.pst"]), null, "no password typed: null, not an empty list");
});

test("the split plan scales estimates to the file, cuts parts over the limit, and counts", () => {
  const GB = split.GB;
  const parts = [{ label: "2019", estimated_bytes: 4 * GB, messages: 10 }, { label: "2020", estimated_bytes: 2 * GB, messages: 5 }];
  const half = split.plan(parts, 3 * GB, null);
  assert.deepEqual(half.rows.map((r) => r.bytes), [2 * GB, GB], "estimates twice the file: each shows half");
  assert.deepEqual([half.count, half.approx], [2, false]);
  const big = split.plan([{ label: "2021", estimated_bytes: 23 * GB, messages: 1 }], 0, 10 * GB);
  assert.deepEqual([big.count, big.approx, big.rows[0].over, big.rows[0].cut], [3, true, true, 3]);
  assert.deepEqual(split.plan([], 5 * GB, null), { count: 0, rows: [], approx: false });
  assert.equal(split.plan(null, 0, 10 * GB).count, 1, "size alone: at least one file");
  assert.equal(split.plan(null, 25 * GB, 10 * GB).count, 3);

  const limits = [["none", "8", null], ["5", "8", 5 * GB], ["custom", "8", 8 * GB], ["custom", "0.1", 0.5 * GB],
    ["custom", "", 0.5 * GB], ["custom", "1,5", 0.5 * GB], ["custom", "1e3", 0.5 * GB], ["custom", "0x10", 0.5 * GB],
    ["custom", "+2", 0.5 * GB], ["custom", " 2.5 ", 2.5 * GB], ["custom", ".5", 0.5 * GB]];
  for (const [max, custom, bytes] of limits) assert.equal(split.limit({ max, custom }), bytes, `${max} ${custom}`);

  assert.equal(split.OFFSETS.length, 56);
  assert.deepEqual([split.OFFSETS[0], split.OFFSETS.at(-1)], ["-12:00", "+14:00"]);
  for (const o of ["-00:30", "+00:00", "+05:45", "+08:45", "+12:45"]) assert.ok(split.OFFSETS.includes(o), o);
  assert.equal(split.offsetText(-30), "-00:30");

  const s = (extra) => ({ item: { path: "/m/big.pst", size: 0 }, report: { input: {}, status: "passed" }, out: "/m/parts",
    pv: { report: { details: { parts } } }, pvBusy: false, by: "year", max: "none", custom: "8", tz: "+01:00", ...extra });
  const sizes = [["5", "5120M"], ["10", "10240M"], ["20", "20480M"], ["none", null]];
  for (const [max, sent] of sizes) assert.equal(split.spec(s({ max })).max_size, sent, max);
  const customs = [["8", "8192M"], ["0.5", "512M"], ["1.3", "1331M"]];
  for (const [custom, sent] of customs) assert.equal(split.spec(s({ max: "custom", custom })).max_size, sent, custom);
  assert.deepEqual([split.spec(s({ by: "folder" })).utc_offset, split.spec(s({ by: "size", max: "10" })).by], [null, null]);

  const buttons = [
    [{ item: null }, ["Split", "Choose a PST first"]],
    [{ report: { status: "failed", input: {} } }, ["Split", "This file is damaged: repair it first"]],
    [{ max: "custom", custom: "0.4" }, ["Split", "Enter a size of at least 0.5 GB"]],
    [{ max: "custom", custom: "1,5" }, ["Split", "Enter a size of at least 0.5 GB"]],
    [{ out: "" }, ["Split", "Choose where to save"]],
    [{ pvBusy: true }, ["Split", "Planning..."]],
    [{ pv: { error: "x" } }, ["Split", "The preview did not finish"]],
    [{}, ["Split into 2 files", ""]],
    [{ pv: { report: { details: { parts: [parts[0]] } } } }, ["Split into 1 file", ""]],
    [{ by: "size", max: "10", report: null, pv: null }, ["Split into about 1 file", ""]],
  ];
  for (const [extra, want] of buttons) assert.deepEqual(split.button(s(extra)), want, JSON.stringify(extra));
});

test("dedup's group rows: most copies first, stable, leaves of the folders", () => {
  const group = (n, subject = "s", folders = ["Inbox"]) =>
    ({ survivor: { subject, folder: folders[0] }, removed: Array.from({ length: n }, (_, i) => ({ folder: folders[(i + 1) % folders.length] })) });
  const groups = [5, 1, 3, 3, 1, 2, 1].map((n, i) => group(n, `g${i}`));
  assert.deepEqual(dedup.groupRows(groups).map(([subject]) => subject), ["g0", "g2", "g3", "g5", "g1", "g4"]);
  assert.deepEqual(dedup.groupRows([group(2, "", ["A", "B", "C"])])[0], ["(no subject)", "A, B... · 3 copies"]);
  assert.deepEqual(dedup.groupRows([group(1, "x", ["Inbox/2019", "Archive/2019"])])[0], ["x", "2019 · 2 copies"]);
  assert.deepEqual(["", "/", "a//b/"].map(dedup.leaf), ["(top)", "(top)", "b"]);
  const s = (counts) => ({ item: {}, report: { input: {} }, out: "/o.pst", pvBusy: false, pv: { report: { counts } } });
  assert.deepEqual(dedup.button(s({ duplicates: 1 })), ["Remove 1 duplicate", ""]);
  assert.deepEqual(dedup.button(s({ duplicates: 0 })), ["Remove duplicates", "No duplicates with these settings"]);
  assert.deepEqual(dedup.button(s({})), ["Remove duplicates", "The comparison did not finish"]);
});

test("repair's lost list and button", () => {
  const details = {
    unrecoverable_messages: [{ subject: "", problem: { message: "" } }, { subject: "a", problem: { message: "bad block" } }],
    missing_messages: [{ subject: "m" }],
  };
  assert.deepEqual(repair.lost(details), [["(subject unreadable)", "damaged"], ["a", "bad block"],
    ["m", "listed by its folder, missing from the file"]]);
  const s = (report, out = "/o.pst") => ({ item: {}, report: {}, pvBusy: false, pv: { report }, out });
  assert.deepEqual(repair.button(s({ details: { status: "damaged", counts: { messages_recoverable: 1 } } })), ["Recover 1 messages", ""]);
  assert.deepEqual(repair.button(s({ details: { status: "no_damage", counts: {} } })), ["Recover messages", "No damage: nothing to repair"]);
  assert.deepEqual(repair.button(s({ details: { status: "damaged", counts: {} } }, "")), ["Recover messages", "Choose where to save"]);
  assert.deepEqual(repair.button(s(null)), ["Recover messages", "The scan did not finish"]);
});

test("a failed preview run is no result: its report gives way to the engine's words", () => {
  const failedReport = { status: "failed", details: {}, counts: {}, errors: [{ code: "PST-F001", message: "not a PST file" }] };
  const sound = { details: { status: "damaged", counts: {}, unrecoverable_messages: [], missing_messages: [] } };
  const cases = [
    // [answer, reads, what the card is given]
    [{ code: 1, report: failedReport, error: null }, repair.reads, { code: 1, report: null, error: "not a PST file" }],
    [{ code: 0, report: { ...failedReport, errors: [] }, error: null }, () => true, { code: 0, report: null, error: "" }],
    [{ code: 2, report: { details: {} }, error: "bad usage" }, () => true, { code: 2, report: null, error: "bad usage" }],
    [{ code: 0, report: { details: {} }, error: null }, repair.reads, { code: 0, report: null, error: "" }],
    [{ code: 0, report: { counts: { duplicates: 0 } }, error: null }, dedup.reads, { code: 0, report: null, error: "" }],
    [{ code: 3, report: sound, error: null }, repair.reads, { code: 3, report: sound, error: null }],
    [{ code: 0, report: { details: { status: "no_damage", counts: {} } } }, repair.reads, null],
    [{ code: 0, report: { counts: { duplicates: 0, input_items: 4 }, details: { plan: { groups: [] } } } }, dedup.reads, null],
    [{ code: 1, report: null, error: "engine missing" }, repair.reads, null],
  ];
  for (const [answer, reads, want] of cases) {
    assert.deepEqual(judged(answer, reads), want ?? answer, JSON.stringify(answer));
  }
});

test("the ZIP's folder rows hold folders with messages of their own, depth first", () => {
  const folders = [{ name: "Inbox", items: 0, folders: [{ name: "a", items: 2 }, { name: "b", items: 1, folders: [{ name: "c", items: 4 }] }] },
    { name: "Sent", items: 3 }];
  assert.deepEqual(frompst.paths(folders), [["Inbox/a", 2], ["Inbox/b", 1], ["Inbox/b/c", 4], ["Sent", 3]]);
});

test("merge's folder rows join names without letter case, or keep each file apart; its spec and button", () => {
  const entry = (path, name, tops, extra = {}) => ({ item: { path, name: path.split("/").pop(), kind: "pst", size: 1 },
    report: { status: "passed", input: {}, store: { name, item_count: tops.reduce((n, [, c]) => n + c, 0), folders: tops.map(([f, c]) => ({ name: f, items: c })) }, ...extra } });
  const a = entry("/m/a.pst", "Mine", [["Inbox", 2], ["Sent", 1]]);
  const b = entry("/m/b.pst", "", [["INBOX", 5]]);
  const bad = { item: { path: "/m/bad.pst", name: "bad.pst", kind: "pst", size: 1 }, report: { status: "failed" } };
  assert.deepEqual(merge.folderRows([a, bad, b], "merge"), [["Inbox", 7, false], ["Sent", 1, false]]);
  assert.deepEqual(merge.folderRows([a, b], "separate"), [["Inbox", 2, false], ["Sent", 1, false], ["b", 5, true]]);
  // A cut list says what it leaves out, so its rows and the total agree.
  const rows = Array.from({ length: 14 }, (_, i) => [`F${i}`, i === 13 ? 24 : 1, false]);
  assert.equal(String(merge.more(rows)), '<div class="more muted">And 2 more folders with 25 messages</div>');
  assert.equal(String(merge.more(rows.slice(0, 13))), '<div class="more muted">And 1 more folder with 1 message</div>');
  assert.equal(String(merge.more(rows.slice(0, 12))), "");
  // Stores of one name are told apart by their files, as the engine names them.
  const c = entry("/m/c.pst", "mine", [["Inbox", 1]]), d = entry("/m/d.pst", "Other", [["Inbox", 4]]);
  assert.deepEqual(merge.folderRows([a, c, d], "separate"), [["Inbox", 2, false], ["Sent", 1, false], ["c", 1, true], ["Other", 4, true]]);
  const s = { files: [a, bad, b], onError: "stop", folders: "merge", out: "/m/a merged.pst" };
  assert.deepEqual(merge.button(s), ["Merge 3 files", "A file is damaged"]);
  assert.deepEqual(merge.button({ ...s, onError: "skip" }), ["Merge 2 files", ""]);
  assert.deepEqual(merge.spec({ ...s, onError: "skip" }).inputs, ["/m/a.pst", "/m/b.pst"]);
  assert.deepEqual(merge.spec(s).inputs, ["/m/a.pst", "/m/bad.pst", "/m/b.pst"]);
  const lockedFile = { item: { path: "/m/l.pst", name: "l.pst" }, report: { status: "failed", errors: [{ code: "PST-M008" }] } };
  assert.deepEqual(merge.button({ ...s, files: [a, lockedFile] }), ["Merge 2 files", "Type the password of l.pst"]);
  assert.deepEqual(merge.button({ ...s, files: [a] }), ["Merge files", "Add at least two PST files"]);
});

test("the import's rows, skipped list, default output and button", () => {
  const report = { counts: { output_items: 3 }, details: { imported: [{ folder: "" }, { folder: "a/b/c/d/e" }, { folder: "a/b/c/d/e" }] },
    warnings: [{ code: "PST-E006", item: "/m/x/readme.txt", message: "skipped:  not a mail file" }, { code: "PST-W501", message: "n" }] };
  assert.deepEqual(topst.folderRows(report), [["", 1, -1, "(top)"], ["a/b/c/d/e", 2, 3, "e"]]);
  assert.deepEqual(topst.skipped(report), [["readme.txt", "not a mail file"]]);
  assert.equal(topst.candidate([{ path: "/m/mail.mbox", kind: "mbox" }]), "/m/mail.pst");
  assert.equal(topst.candidate([{ path: "/m/Saved mail", kind: "folder" }]), "/m/Saved mail.pst");
  assert.equal(topst.candidate([{ path: "/m/a.eml", kind: "eml" }, { path: "/n/b.eml", kind: "eml" }]), "/m/Imported mail.pst");
  assert.equal(topst.PREVIEW_MAX, 314572800);
  const s = (extra) => ({ items: [{}], out: "/o.pst", pvBusy: false, pv: { report }, name: "  ", ...extra });
  assert.deepEqual(topst.button(s({})), ["Create PST with 3 messages", ""]);
  assert.deepEqual(topst.button(s({ pv: { report: { counts: { output_items: 1 } } } })), ["Create PST with 1 message", ""]);
  assert.deepEqual(topst.button(s({ pv: { report: {} } })), ["Create the PST", "No messages found"]);
  assert.deepEqual(topst.button(s({ pv: null, out: "" })), ["Create the PST", "Choose where to save"]);
  assert.deepEqual(topst.button(s({ pv: { error: "x" } })), ["Create the PST", ""]);
  assert.equal(topst.spec(s({})).name, null, "a name of only spaces");
});

test("the Jobs screen's elapsed time, bar and Outlook offer", () => {
  const job = (extra) => ({ queued_at: 1000, started_at: null, finished_at: null, ...extra });
  const cases = [[400, "0 s"], [42000, "42 s"], [59500, "1 min 00 s"], [185000, "3 min 05 s"], [7500000, "125 min 00 s"]];
  for (const [ms, text] of cases) assert.equal(elapsed(job({ started_at: 0, finished_at: ms })), text, String(ms));
  assert.equal(elapsed(job({ finished_at: 3000 })), "2 s", "counted from queueing when it never started");
  assert.deepEqual([percent({ done: 5, total: 4 }), percent({ done: 1, total: 3 }), percent({ done: 3, total: 0 })], [100, 33, null]);
  const outlook = [["passed", "/o/A.PST", true], ["warnings", "/o/a.pst", true], ["failed", "/o/a.pst", false],
    ["cancelled", "/o/a.pst", false], ["passed", "/o/parts", false], ["passed", "/o/a.zip", false]];
  for (const [status, out, want] of outlook) assert.equal(offersOutlook({ status, outputs: [out] }, true), want, `${status} ${out}`);
  // This desktop has no Outlook: the offer would end in an error.
  assert.equal(offersOutlook({ status: "passed", outputs: ["/o/a.pst"] }), false);
  assert.equal(reportName({ title: "Merge 3 files into outlook-a merged.pst", outputs: ["/o/outlook-a merged.pst"] }), "outlook-a merged");
  assert.equal(reportName({ title: "Split a.pst", outputs: ["/o/parts"] }), "parts");
  assert.equal(reportName({ title: "Repair a.pst", outputs: [] }), "Repair a.pst");
});

test("the tool kit's pieces escape what they are given unless it is markup", async () => {
  const kit = await import("../../ui/js/toolkit.js");
  const bad = `<img src=x onerror="x()">&`;
  const safe = "&lt;img src=x onerror=&quot;x()&quot;&gt;&amp;";
  const item = { path: `/m/${bad}.pst`, name: `${bad}.pst`, kind: "pst", size: 2048 };
  const cases = [
    ["note", kit.note("i-warn", bad, bad, "bad")],
    ["note with markup", kit.note("i-warn", "", kit.html`<b>${bad}</b>`)],
    ["stat", kit.stat(bad, bad)],
    ["head", kit.head(bad, kit.pill("ok", bad))],
    ["waiting", kit.waiting(bad)],
    ["empty", kit.empty(bad)],
    ["optCards", kit.optCards(bad, [[bad, bad, bad]], bad)],
    ["seg", kit.seg(bad, [[bad, bad]], "")],
    ["fileCard", kit.fileCard(item, null, bad)],
    ["fileCard, none chosen", kit.fileCard(null, null, bad)],
    ["outField", kit.outField(bad, bad)],
  ];
  for (const [what, made] of cases) {
    assert.ok(made instanceof kit.Markup, what);
    assert.ok(!String(made).includes("<img"), `${what}: ${made}`);
    assert.ok(String(made).includes(safe.slice(0, 20)), `${what}: ${made}`);
  }
  // A text that was markup once and was joined into a plain text is shown, not obeyed.
  assert.equal(String(kit.empty(String(kit.html`<b>x</b>`))), '<div class="pv-empty">&lt;b&gt;x&lt;/b&gt;</div>');
});

test("a count the engine planned names the items beside the personal folders, and only when there are more", async () => {
  const { besideTop } = await import("../../ui/js/toolkit.js");
  const cases = [
    [17, 16, "17 messages: 16 in your folders, 1 in Outlook's own folders beside them (free/busy data, views), copied too."],
    [16, 16, ""],
    [15, 16, ""], // fewer is the plan's own matter (a damaged file), not folders beside the top
    [17, -1, ""], // no check figure to compare with
  ];
  for (const [planned, checked, said] of cases) {
    assert.equal(String(besideTop(planned, checked)).replace(/<[^>]*>/g, "").replace(/&#39;/g, "'"), said, `${planned} / ${checked}`);
  }
});
