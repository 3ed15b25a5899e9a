// The reading screens' rules without a page: the File screen's verdict,
// actions and folder rows; the viewer's avatars, dates, attachment labels,
// start folder, inline images and remote content.
import { test } from "node:test";
import assert from "node:assert/strict";

import { actions, BIG, folderRows, format, health } from "../../ui/js/screens/file.js";
import {
  attBadge, cidPlan, dataMime, decodeHtml, firstFolder, folderIcon, hasRemote, heldBack, OVERSCAN, rowWindow, initials, inlineCid,
  longDate, shortDate, tone,
} from "../../ui/js/viewer/logic.js";

const MiB = 1024 * 1024;

test("the verdict and the format words follow the report", () => {
  const cases = [
    [{ input: null, status: "failed", errors_total: 1 }, "bad", "Cannot be read"],
    [{ input: {}, status: "failed", errors_total: 1 }, "bad", "Damaged: 1 problem found"],
    [{ input: {}, status: "failed", errors_total: 1234 }, "bad", "Damaged: 1,234 problems found"],
    [{ input: {}, status: "passed_with_warnings" }, "warn", "Healthy, with notes"],
    [{ input: {}, status: "passed" }, "ok", "Healthy: every block checked"],
  ];
  for (const [report, key, text] of cases) assert.deepEqual(health(report), { cls: key, key, text });
  // A password alone is no damage; an MBOX under a PST's name is told as one.
  const locked = { input: {}, status: "failed", errors_total: 1, errors: [{ code: "PST-M008", message: "PST-M008: the file has a password" }] };
  assert.deepEqual(health(locked), { cls: "info", key: "locked", text: "Has a password" });
  const mbox = { input: {}, status: "failed", errors_total: 1,
    errors: [{ code: "PST-H001", message: "PST-H001: not a PST file (signature !BDN missing); it looks like an MBOX file, which Import reads" }] };
  const pst = { path: "/a.pst", name: "a.pst", kind: "pst", size: 9 };
  assert.deepEqual(health(mbox, pst), { cls: "warn", key: "mbox", text: "Not a PST: an MBOX file" });
  assert.deepEqual(health({ input: {}, status: "failed", errors_total: 1, errors: [] }, { ...pst, content: "mbox" }).key, "mbox");
  assert.equal(health({ input: {}, status: "failed", errors_total: 1, errors: [{ code: "PST-M009" }] }).key, "bad");
  assert.equal(format("ost", null), "Outlook offline file");
  assert.equal(format("pst", null), "Outlook data file");
  assert.equal(format("pst", { version: 36 }), "Outlook 2013 or later offline file");
  assert.equal(format("ost", { version: 23 }), "Outlook 2003 to 2010 offline file");
  assert.equal(format("pst", { version: 23 }), "Outlook 2003 or later");
});

test("actions: the suggested one first, the 10 GiB line on the classified size", () => {
  const ok = { input: { size_bytes: 1 }, status: "passed" };
  const list = (kind, size, report = ok) => actions({ kind, size, path: "p", name: "n" }, report)
    .map((a) => `${a.id}${a.best ? "*" : ""}`).join(" ");
  assert.equal(list("pst", 1, { input: null, status: "failed" }), "repair* viewer");
  assert.equal(list("ost", 1, { input: {}, status: "failed" }), "repair* viewer");
  assert.equal(list("ost", BIG * 3), "convert* viewer frompst");
  assert.equal(list("pst", BIG), "viewer split dedup frompst merge");
  assert.equal(list("pst", BIG + 1), "split* viewer dedup frompst merge");
  assert.equal(list("pst", 5, { input: {}, status: "passed_with_warnings" }), "viewer split dedup frompst merge");
  const locked = { input: {}, status: "failed", errors_total: 1, errors: [{ code: "PST-M008" }] };
  assert.equal(list("pst", 1, locked), "viewer* split dedup frompst merge repair");
  assert.equal(list("ost", 1, locked), "viewer* convert frompst repair");
  const mbox = { input: {}, status: "failed", errors_total: 1, errors: [{ message: "x; it looks like an MBOX file, which Import reads" }] };
  assert.equal(list("pst", 1, mbox), "topst*");
  assert.equal(actions({ kind: "pst", size: 1, content: "mbox" }, { input: {}, status: "failed", errors: [] })[0].id, "topst");
  const big = actions({ kind: "pst", size: 12 * 1024 ** 3 }, ok)[0];
  assert.equal(big.why, "12 GB is more than Outlook handles well.");
});

test("folder rows: two levels, at most 14, totals over the whole subtree", () => {
  const f = (name, items, folders = []) => ({ name, items, folders });
  const tree = [f("A", 1, Array.from({ length: 10 }, (_, i) => f(`a${i}`, 1, [f("deep", 5)]))),
    f("B", 2, Array.from({ length: 10 }, (_, i) => f(`b${i}`, 0))), f("C", 3)];
  const rows = folderRows(tree);
  assert.equal(rows.length, 14);
  assert.deepEqual(rows.slice(0, 2), [{ depth: 0, name: "A", total: 61 }, { depth: 1, name: "a0", total: 6 }]);
  assert.deepEqual(rows.slice(11).map((r) => r.name), ["B", "b0", "b1"]);
  // A cut list says by how much: b2..b9 and C.
  assert.equal(rows.more, 9);
  assert.equal(folderRows([f("A", 1)]).more, 0);
  // One rule for the File screen, the viewer and OST to PST, which each had their own.
  const icons = ["Inbox", "Sent Items", "Deleted Items", "Trash", "trash can", "Archive 2019", "", "Sent", "Inbox (old)"]
    .map((name) => folderIcon({ name }));
  assert.deepEqual(icons,
    ["i-inbox", "i-send", "i-trash", "i-trash", "i-folder", "i-archive", "i-folder", "i-send", "i-inbox"]);
  assert.equal(folderIcon({ name: "Inbox", search: true }), "i-search");
  assert.equal(folderIcon(null), "i-folder");
});

test("initials and tone of a sender", () => {
  assert.equal(initials("Sales Team North"), "ST");
  assert.equal(initials("(no sender)"), "NS");
  assert.equal(initials("ünal  özdemir"), "ÜÖ");
  assert.equal(initials("<>&!"), "?");
  assert.equal(initials(""), "?");
  assert.equal(tone(""), "");
  assert.equal(tone("a"), ["", "coral", "green", "blue"][97 % 4]);
  assert.equal(tone("😀"), ["", "coral", "green", "blue"][0xd83d % 4], "the first code unit of each code point");
});

test("row dates: the time today, month and day this year, the year before", () => {
  const now = new Date(2024, 5, 15, 18, 0).getTime();
  const at = (...parts) => new Date(...parts).getTime() / 1000;
  assert.equal(shortDate(null, now), "");
  assert.equal(shortDate(0, now), "");
  assert.equal(shortDate(at(2024, 5, 15, 15, 7), now), "03:07 PM");
  assert.equal(shortDate(at(2024, 2, 5, 9, 0), now), "Mar 5");
  assert.equal(shortDate(at(2023, 2, 5, 9, 0), now), "Mar 5, 2023");
  assert.equal(longDate(at(2024, 2, 5, 15, 7)), "Mar 5, 2024, 3:07 PM");
  assert.equal(longDate(null), "");
});

test("attachment labels by extension", () => {
  const cases = [["report", "FILE", "file"], ["photo.JPEG", "JPEG", "img"], ["archive.html5", "HTML", "file"],
    ["data.jsonl", "JSON", "file"], ["report.docx", "DOCX", "doc"], ["message.rtf", "RTF", "doc"], ["a.7z", "7Z", "zip"],
    ["x.eml", "EML", "mail"], ["sheet.csv", "CSV", "xls"], ["dot.", "FILE", "file"]];
  for (const [name, label, kind] of cases) assert.deepEqual(attBadge(name), { label, kind }, name);
});

test("the start folder: a non-empty Inbox, else the first folder with mail, else the first", () => {
  const f = (nid, name, count, folders = [], search = false) => ({ nid, name, count, unread: 0, search, folders });
  assert.equal(firstFolder([f(1, "Top", 0, [f(2, "INBOX", 3)]), f(3, "inbox", 5)]).nid, 2);
  assert.equal(firstFolder([f(1, "Inbox", 0), f(2, "Search", 4, [], true), f(3, "Old", 0, [f(4, "Deep", 1)])]).nid, 4);
  assert.equal(firstFolder([f(1, "A", 0), f(2, "B", 0)]).nid, 1);
  assert.equal(firstFolder([]), null);
});

test("inline images within the budget, replaced whole and literally", () => {
  const att = (index, cid, size, mime = "image/png") => ({ index, filename: `${index}.png`, mime, content_id: cid, size });
  const html = '<img src="cid:a"><img src="CID:b"><img src="cid:c"><img src="cid:d"><img src="cid:a">';
  const plan = cidPlan(html, [att(0, "a", 8 * MiB), att(1, "<b>", 8 * MiB), att(2, "c", 8 * MiB), att(3, "d", 4 * MiB)]);
  assert.deepEqual(plan.map((p) => p.ref), ["a", "b", "d"], "the third 8 MiB passes over, 4 MiB still fits");
  const order = cidPlan('<img src="cid:x"><img src="cid:y"><img src="cid:z">',
    [att(0, "x", 15 * MiB), att(1, "y", 10 * MiB), att(2, "z", 4 * MiB)]).map((p) => p.ref);
  assert.deepEqual(order, ["x", "z"]);
  assert.deepEqual(cidPlan('<img src="cid:a">', [att(0, "a", 1), att(1, "a", 2)]).map((p) => p.att.index), [1], "the later wins");
  assert.deepEqual(cidPlan('<img src="cid:A">', [att(0, "a", 1)]), [], "the id's case counts");

  const twice = inlineCid('<img src="cid:a"><i style="background:url(CID:a)"></i><img src="cid:ab">', "a", null, "QUJD");
  assert.equal(twice, '<img src="data:image/png;base64,QUJD"><i style="background:url(data:image/png;base64,QUJD)"></i><img src="cid:ab">');
  const special = inlineCid('<img src="cid:$&.*">', "$&.*", "image/gif", "AA==");
  assert.equal(special, '<img src="data:image/gif;base64,AA==">', "pattern characters in the id are plain text");
  assert.equal(dataMime('image/png"><script>'), "application/octet-stream");
  assert.equal(dataMime("text/html;x=1"), "application/octet-stream");
  assert.equal(dataMime("IMAGE/JPEG"), "image/jpeg");
  assert.equal(dataMime(null), "image/png");
});

test("remote content: network images and styles, not data or inline ones", () => {
  const remote = ['<img src="https://x/y.png">', "<IMG alt=1 SRC = 'http://x'>", "<img src=//cdn/x>",
    '<p style="background: url( \'https://x\')">', "<img class=a src = \" https://x\">"];
  const local = ['<img src="data:image/png;base64,AA">', '<img src="cid:a">', '<a href="https://x">x</a>',
    "<p style=\"background:url(//x)\">", '<td background="https://x">', "<img>https://x"];
  for (const html of remote) assert.equal(hasRemote(html), true, html);
  for (const html of local) assert.equal(hasRemote(html), false, html);
});

test("HTML bytes decode in their character set, unknown labels as UTF-8", () => {
  const b64 = (bytes) => Buffer.from(bytes).toString("base64");
  assert.equal(decodeHtml(b64([0xc3, 0xa9]), null), "é");
  assert.equal(decodeHtml(b64([0xc3, 0xa9]), "no-such-set"), "é");
  assert.equal(decodeHtml(b64([0xff]), "utf-8"), "\ufffd");
});

test("embedded messages, links and OLE objects are named from the reading's notes", () => {
  const notes = [
    { code: "PST-W502", message: "attachment Re: plan not exported: an embedded message (not supported yet, R-22)" },
    { code: "PST-W502", message: "attachment \\\\srv\\a.doc not exported: stored by reference (a link to a file elsewhere)" },
    { code: "PST-W502", message: "attachment Bild not exported: an OLE object" },
    { code: "PST-W502", message: "attachment x not exported: y not exported: an OLE object whose data is missing or cannot be read" },
    { code: "PST-W502", message: "attachment  not exported: unknown attachment method" },
    { code: "PST-W504", message: "the message has only an RTF body; exported as the attachment message.rtf" },
    { code: "PST-W502", message: "something else" },
  ];
  assert.deepEqual(heldBack(notes), [
    { name: "Re: plan", what: "Embedded message", label: "MSG", kind: "mail" },
    { name: "\\\\srv\\a.doc", what: "Link to a file elsewhere", label: "LINK", kind: "file" },
    { name: "Bild", what: "OLE object", label: "OLE", kind: "file" },
    { name: "x not exported: y", what: "OLE object, its data missing", label: "OLE", kind: "file" },
    { name: "", what: "Attachment of an unknown kind", label: "FILE", kind: "file" },
  ]);
  assert.deepEqual(heldBack(null), []);
  assert.deepEqual(heldBack([null, {}]), []);
});

test("the message list draws the rows in view and a few beyond, never outside the list", () => {
  const o = OVERSCAN;
  const cases = [
    ["the top", [0, 600, 60, 25000], [0, 10 + o]],
    ["the middle", [60000, 600, 60, 25000], [1000 - o, 1010 + o]],
    ["a row cut at the top", [60030, 600, 60, 25000], [1000 - o, 1011 + o]],
    ["the end", [25000 * 60 - 600, 600, 60, 25000], [24990 - o, 25000]],
    ["scrolled past the end", [1e9, 600, 60, 25000], [25000, 25000]],
    ["a short list", [0, 600, 60, 3], [0, 3]],
    ["no rows", [0, 600, 60, 0], [0, 0]],
    ["not laid out yet", [0, 0, 0, 500], [0, 2 * o]],
    ["a hidden list", [0, 0, 60, 500], [0, o]],
    ["a bounce above the top", [-40, 600, 60, 100], [0, 10 + o]],
  ];
  for (const [what, args, range] of cases) assert.deepEqual(rowWindow(...args), range, what);
  // The cost of a view stays the same however many rows are loaded.
  assert.equal(rowWindow(0, 600, 58, 100).at(1) - rowWindow(0, 600, 58, 100)[0], rowWindow(0, 600, 58, 1e6)[1]);
});
