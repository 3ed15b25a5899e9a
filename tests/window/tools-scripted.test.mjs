// The tool screens' rules in the real window against the real application,
// with a scripted engine named `pst` beside it that answers each run with a
// chosen report: the split plan and its options, dedup's groups and modes,
// merge's main file and skip/stop, the import's rows, skipped list, 300 MiB
// limit and debounce, only the newest preview shown, and leaving a screen
// stopping its preview. The files themselves are real and checked for real.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { openTool as openToolOf, poll, pressRun, startApp } from "./app.mjs";

const GB = 1024 ** 3;
let run;
let session;
let root;
let files;
let runs;
const script = {};

function build(name, ...args) {
  const out = path.join(root, name);
  const done = spawnSync(process.env.QUELLBOX_PST_BUILD, [...args, out], { encoding: "utf8" });
  assert.equal(done.status, 0, done.stderr);
  return out;
}

/** The engine's answer for runs whose last argument is `key`; each run's arguments land in `record/<name>`. */
function answer(key, name, report, extra = {}) {
  const record = path.join(root, "record", name);
  fs.mkdirSync(record, { recursive: true });
  script[key] = { record, stdout: JSON.stringify(report), exit: report.status === "warnings" ? 3 : 0, ...extra };
  fs.writeFileSync(path.join(root, "script.json"), JSON.stringify(script));
  return record;
}
const argv = (record) => JSON.parse(fs.readFileSync(path.join(record, "argv.json"), "utf8"));

before(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), "quellbox-scripted-"));
  const bin = path.join(root, "bin");
  fs.mkdirSync(bin);
  fs.copyFileSync(process.env.QUELLBOX_BIN, path.join(bin, "quellbox"));
  fs.chmodSync(path.join(bin, "quellbox"), 0o755);
  // The engine writes down each run's arguments, then is the scripted engine.
  runs = path.join(root, "runs.txt");
  fs.writeFileSync(path.join(bin, "pst"), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${runs}'\nexec '${process.env.QUELLBOX_TEST_ENGINE}' "$@"\n`,
    { mode: 0o755 });
  files = {
    a: build("Archive 2019.pst", "--messages", "8", "--folders", "2"),
    b: build("Other.pst", "--messages", "5", "--folders", "3"),
    bad: path.join(root, "Broken.pst"),
    slow: build("Slow.pst", "--messages", "3", "--folders", "1"),
    mbox: path.join(root, "mail.mbox"),
    eml: path.join(root, "note.eml"),
    txt: path.join(root, "readme.txt"),
    huge: path.join(root, "huge.mbox"),
  };
  fs.writeFileSync(files.bad, Buffer.alloc(2048));
  fs.writeFileSync(files.mbox, "From a@example.org Mon Jan  1 00:00:00 2024\nSubject: a\n\nbody\n");
  fs.writeFileSync(files.eml, "Subject: a\r\n\r\nbody\r\n");
  fs.writeFileSync(files.txt, "not mail");
  fs.writeFileSync(files.huge, "From a@example.org Mon Jan  1 00:00:00 2024\n\n");
  fs.truncateSync(files.huge, 300 * 1024 * 1024 + 1);  // sparse: one byte over the preview's limit
  fs.writeFileSync(path.join(root, "script.json"), "{}");
  run = await startApp({ application: path.join(bin, "quellbox"), env: { QUELLBOX_TEST_ENGINE_SCRIPT: path.join(root, "script.json") } });
  session = run.session;
});

after(async () => {
  await run?.stop();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

const state = () => session.run(() => ({
  left: document.querySelector("#left")?.textContent ?? "",
  right: document.querySelector("#right")?.textContent ?? "",
  label: document.querySelector("#run")?.textContent ?? "",
  why: document.querySelector("#why")?.textContent ?? "",
  disabled: document.querySelector("#run")?.disabled ?? null,
  toast: document.querySelector(".toast")?.textContent ?? "",
  out: document.querySelector("#out")?.value ?? null,
  name: document.querySelector("#name")?.value ?? null,
  screen: window.quellbox.current().screen,
}));

// A guard against a hang, not a speed target: the whole suite beside it can
// hold a step up for many seconds.
const until = (ok, what, ms = 60000) => poll(state, ok, what, ms);

/** The engine runs for `op` since the last `clearRuns`, each its argument list as one line. */
const engineRuns = (op) => (fs.existsSync(runs) ? fs.readFileSync(runs, "utf8") : "").split("\n").filter((l) => l.startsWith(`${op} `));
const clearRuns = () => fs.rmSync(runs, { force: true });
const dryRuns = (op) => engineRuns(op).filter((l) => l.includes("--dry-run") || (op === "dedup" && !l.includes("--out")));

const openTool = (id, paths) => openToolOf(session, id, paths);

test("split: the engine's plan, the largest part, size only and the time zone reach the preview and the job", async () => {
  const parts = [{ label: "2019", estimated_bytes: 60000, messages: 5 }, { label: "2020", estimated_bytes: 30000, messages: 3 }];
  const record = answer(files.a, "split", { status: "passed", op: "split", details: { parts } });
  clearRuns();
  await openTool("split", [files.a]);
  let s = await until((s) => /msgs/.test(s.right), "the plan");
  assert.match(s.right, /^Preview 2 files/);
  assert.match(s.right, /2019.*5 msgs.*2020.*3 msgs/);
  assert.deepEqual([s.label, s.disabled], ["Split into 2 files", false]);
  assert.equal(s.out, path.join(root, "Archive 2019 parts"));
  const widths = await session.run(() => [...document.querySelectorAll(".part .bar i")].map((i) => i.style.width));
  assert.deepEqual(widths, ["100%", "50%"]);
  const previews = dryRuns("split");
  assert.equal(previews.length, 1);
  assert.match(previews[0], /--by year --utc-offset [+-]\d\d:\d\d /);
  assert.doesNotMatch(previews[0], /--max-size/, "the limit is the screen's own business");

  // Size only picks 10 GB and needs no plan; a largest part does not ask again.
  await session.click('[data-seg="by"] [data-v="size"]');
  s = await state();
  assert.match(s.right, /about 1file10 GBat most, each/);
  assert.equal(await session.run(() => document.querySelector('[data-seg="max"] .on')?.getAttribute("data-v")), "10");
  await session.click('[data-seg="max"] [data-v="5"]');
  assert.match((await state()).right, /5\.0 GBat most, each/);
  await session.click('[data-seg="max"] [data-v="custom"]');
  await session.run(() => {
    const input = document.querySelector('[data-field="custom"]');
    input.value = "0.4";
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
  assert.equal((await state()).why, "Enter a size of at least 0.5 GB");
  await session.run(() => {
    const input = document.querySelector('[data-field="custom"]');
    input.value = "1.3";
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
  s = await state();
  assert.deepEqual([s.label, s.disabled], ["Split into about 1 file", false]);
  assert.equal(dryRuns("split").length, 1, "size only runs no preview");
  fs.rmSync(path.join(record, "argv.json"));
  await pressRun(session);
  await until((s) => s.screen === "jobs", "the Jobs screen");
  for (let i = 0; i < 100 && !fs.existsSync(path.join(record, "argv.json")); i++) await new Promise((r) => setTimeout(r, 50));
  const args = argv(record);
  assert.deepEqual(args.slice(0, 5), ["split", "--json", "--progress", "--out", path.join(root, "Archive 2019 parts")]);
  assert.ok(args.includes("1331M"), JSON.stringify(args));
  assert.ok(!args.includes("--by") && !args.includes("--utc-offset"), JSON.stringify(args));
});

test("only the newest preview is shown, and leaving the screen stops the one that runs", async () => {
  const record = answer(files.slow, "slow", { status: "passed", op: "dedup", counts: { duplicates: 0, input_items: 3 }, details: { plan: { groups: [] } } },
    { sleep_ms: 4000 });
  await openTool("dedup", [files.slow]);
  await until((s) => /Comparing messages/.test(s.right), "the comparison running");
  for (let i = 0; i < 100 && !fs.existsSync(path.join(record, "pid")); i++) await new Promise((r) => setTimeout(r, 50));
  const pid = Number(fs.readFileSync(path.join(record, "pid"), "utf8"));
  await session.run(() => window.quellbox.app.go("home"));
  // Ended (or only waiting to be reaped) well before its own four seconds.
  const over = () => !fs.existsSync(`/proc/${pid}`) || /^State:\s+Z/m.test(fs.readFileSync(`/proc/${pid}/status`, "utf8"));
  for (let i = 0; i < 40 && !over(); i++) await new Promise((r) => setTimeout(r, 50));
  assert.ok(over(), "the engine's dry run was ended");

  // Two quick changes: the first run is stopped by the second and never shown.
  const groups = [{ survivor: { subject: "", folder: "Inbox" }, removed: [{ folder: "Inbox" }, { folder: "Old/Inbox" }] },
    { survivor: { subject: "Lunch <b>", folder: "A" }, removed: [{ folder: "B" }] }];
  answer(files.b, "dedup", { status: "passed", op: "dedup", counts: { duplicates: 3, input_items: 10 }, details: { plan: { groups } } });
  await openTool("dedup", [files.b]);
  let s = await until((s) => /Checked by full comparison/.test(s.right), "the comparison");
  assert.match(s.right, /3duplicates to remove7messages kept2groups/);
  assert.match(s.right, /\(no subject\)Inbox · 3 copiesLunch <b>A, B · 2 copies/);
  assert.deepEqual([s.label, s.disabled], ["Remove 3 duplicates", false]);
  clearRuns();
  await session.click('[data-opts="mode"] [data-v="content"]');
  await session.click('[data-opts="scope"] [data-v="store"]');
  s = await until((s) => /Checked by full comparison/.test(s.right), "the second comparison");
  // The first change's run may be superseded before its engine starts; the
  // last run is the one for both changes, and none other comes after it.
  const runs = dryRuns("dedup").map((l) => l.match(/--mode (\w+) --scope (\w+)/).slice(1).join("/"));
  assert.ok(["content/store", "content/folder,content/store"].includes(runs.join()), runs.join());
});

test("merge: checks per file, a damaged file under stop and skip, the main file, and the job's inputs", async () => {
  const record = answer(files.a, "merge", { status: "passed", op: "merge", counts: { input_items: 13, output_items: 13 },
    outputs: [{ path: path.join(root, "Other merged.pst"), size_bytes: 4096, message_count: 13, sha256: "ab" }],
    checks: [{ name: "opens", ran: true, passed: true, detail: "" }, { name: "messages compared", ran: false, passed: false, detail: "" }] });
  await openTool("merge", [files.a, files.bad, files.b]);
  let s = await until((s) => !/checking\.\.\./.test(s.left), "three files checked");
  assert.match(s.left, /Archive 2019\.pst.*8 messages.*Main.*Broken\.pst.*damaged.*Make main.*Other\.pst.*5 messages/);
  assert.deepEqual([s.label, s.why], ["Merge 3 files", "A file is damaged"]);
  assert.match(s.right, /13messages2files to merge1damaged/);
  assert.match(s.right, /Broken\.pst: repair it first, or choose "Skip it" to merge the rest\./);
  assert.equal(s.out, path.join(root, "Archive 2019 merged.pst"));
  await session.click('[data-seg="onError"] [data-v="skip"]');
  s = await state();
  assert.deepEqual([s.label, s.disabled], ["Merge 2 files", false]);
  await session.click('[data-main="2"]');
  s = await until((s) => s.out === path.join(root, "Other merged.pst"), "the output follows the main file");
  await session.click('[data-opts="folders"] [data-v="separate"]');
  s = await state();
  // Each further file under a top folder of its store's name; both stores
  // are named "Benchmark store", so the further one is named after its file.
  assert.match(s.right, /The merged fileDeleted Items0Folder 12Folder 22Folder 31Archive 20198/);
  await pressRun(session);
  await until((s) => s.screen === "jobs", "the Jobs screen");
  // The dry runs record their arguments in the same place: the job's are the ones without --dry-run.
  const job = () => fs.existsSync(path.join(record, "argv.json")) && !argv(record).includes("--dry-run");
  for (let i = 0; i < 100 && !job(); i++) await new Promise((r) => setTimeout(r, 50));
  const args = argv(record);
  assert.deepEqual(args.slice(args.indexOf("--")), ["--", files.b, files.a]);
  assert.ok(args.includes("separate") && args.includes("skip"), JSON.stringify(args));

  // The finished card and its report dialog, drawn from the scripted report.
  const card = `.job:first-of-type`;
  for (let i = 0; i < 100 && !/took/.test(await session.run((c) => document.querySelector(c)?.textContent ?? "", card)); i++) {
    await new Promise((r) => setTimeout(r, 50));
  }
  await session.run(() => document.querySelector('.job [data-act="report"]').click());
  const dialog = await session.run(() => document.querySelector(".box.report").textContent);
  assert.match(dialog, /ResultsOther merged\.pst4\.0 KB · 13 messages/);
  assert.match(dialog, /Checksums \(SHA-256\)Other merged\.pst: ab/);
  assert.match(dialog, /Counts13messages read13messages written/);
  assert.match(dialog, /Checksopensmessages comparednot run/);
  await session.keys(["Escape"]);
});

test("mail files to PST: the refused kinds, the default name, the 250 ms debounce, the rows and the size limit", async () => {
  const report = { status: "warnings", op: "import", counts: { output_items: 3, skipped: 1 },
    details: { folders: 2, imported: [{ folder: "" }, { folder: "mail" }, { folder: "mail" }] },
    warnings: [{ code: "PST-E006", item: files.txt, message: "skipped: not a mail file" }] };
  answer(files.eml, "import", report);
  clearRuns();
  await openTool("topst");
  await session.run((paths) => window.quellbox.bridge.classify(paths).then((items) => {
    window.quellbox.app.dropHandler(items.slice(0, 1));
    window.quellbox.app.dropHandler(items.slice(1));
  }), [files.mbox, files.eml]);
  let s = await until((s) => /messages ready/.test(s.right), "the preview");
  assert.equal(dryRuns("import").length, 1, "two quick adds, one dry run");
  assert.match(s.right, /3 messages ready3messages2folders1skipped/);
  assert.match(s.right, /The new PST\(top\)1mail2/);
  assert.match(s.right, /Skipped \(not mail\)readme\.txtnot a mail file/);
  assert.deepEqual([s.label, s.disabled], ["Create PST with 3 messages", false]);
  assert.deepEqual([s.out, s.name], [path.join(root, "Imported mail.pst"), "Imported mail"]);

  // A PST is no mail file: declined here, and the page routes it.
  assert.equal(await session.run((p) => window.quellbox.bridge.classify([p]).then((items) => window.quellbox.app.dropHandler(items)), files.a), false);
  await session.click('[data-remove="1"]');
  s = await until((s) => s.out === path.join(root, "mail.pst"), "the default for one file");
  assert.equal(s.name, "mail");
  await until((s) => /messages ready|The check stopped/.test(s.right), "the preview after the remove");

  clearRuns();
  await session.run((paths) => window.quellbox.bridge.classify(paths).then((items) => window.quellbox.app.dropHandler(items)), [files.huge]);
  s = await until((s) => /A large import/.test(s.right), "the large-import panel");
  assert.match(s.right, /2sources300 MBof mail-counted while it runs/);
  await new Promise((r) => setTimeout(r, 400));
  assert.equal(dryRuns("import").length, 0, "no dry run above 300 MiB");
  assert.deepEqual([s.label, s.disabled], ["Create the PST", false]);

  await openTool("topst", [files.txt, files.eml]);
  s = await until((s) => /note\.eml/.test(s.left), "the mail file listed");
  assert.equal(s.toast, "Only EML, MSG and MBOX files and folders of them go into a new PST.");
  assert.doesNotMatch(s.left, /readme\.txt/);
});
