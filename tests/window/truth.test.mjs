// The page tells the truth about real files, in the real window against the
// real application and engine: a file with a password is locked, not
// damaged; an MBOX under a PST's name goes to the import; a file the viewer
// cannot open offers Repair; a cut folder list says by how much; an embedded
// message is shown in the reading pane; and a page whose web process dies
// comes back where the reader was, and says so. Screenshots land in the
// build folder as truth-*.png at 1280, 1000 and 860 px.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { shotsAt, startApp, until as waitFor } from "./app.mjs";

const FIXTURES = process.env.QUELLBOX_FIXTURES;
const LOCKED = path.join(FIXTURES, "pst", "password-protected.pst");
const EMBEDDED = path.join(FIXTURES, "pst", "outlook-3mb.pst");
const MBOX = path.join(FIXTURES, "corpus", "pst", "82f5cb9__Examples_Data_SMTP_Outlook.pst");
const WIDTHS = [1280, 1000, 860];

let run;
let session;
let dir;
let home;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "quellbox-truth-"));
  fs.writeFileSync(path.join(dir, "zeros.pst"), Buffer.alloc(8192));
  run = await startApp();
  session = run.session;
  home = await session.rect();
});

after(async () => {
  await run?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const until = (probe, arg) => waitFor(session, probe, arg, 1000);
const shots = (name) => shotsAt(session, "truth", name, home, WIDTHS);

/** The screen shown, its tool and its first file. */
const where = () => session.run(() => {
  const c = window.quellbox.current();
  return [c.screen, c.params.id, c.params.items?.[0]?.path];
});

/** Opens a path as a drop on Home would and waits for the File screen's verdict. */
async function fileScreen(p) {
  await session.run((p) => (window.quellbox.app.go("home"), window.quellbox.app.openPaths([p])), p);
  await until(() => !document.querySelector("#state .neutral") && document.querySelector("#state .pill") &&
    document.querySelector(".act"));
  return session.run(() => ({
    verdict: document.querySelector("#state .pill").textContent,
    stats: [...document.querySelectorAll(".stat")].map((s) => `${s.querySelector("b").textContent}/${s.querySelector("span").textContent}`),
    issues: [...document.querySelectorAll(".issues > div")].map((d) => d.textContent),
    notes: [...document.querySelectorAll("#body .note b")].map((b) => b.textContent),
    actions: [...document.querySelectorAll(".act")].map((a) => `${a.dataset.act}${a.classList.contains("best") ? "*" : ""}`),
    folders: [...document.querySelectorAll(".tree > div")].map((d) => d.textContent),
  }));
}

test("a file that only has a password is told as locked, with the screens that ask for it, on Home too", async () => {
  const seen = await fileScreen(LOCKED);
  assert.equal(seen.verdict, "Has a password");
  assert.ok(!seen.stats.some((s) => s.startsWith("?")), seen.stats.join());
  assert.deepEqual(seen.issues, []);
  assert.deepEqual(seen.notes, ["This file has a password"]);
  assert.equal(seen.actions[0], "viewer*");
  assert.ok(!seen.actions.includes("repair*"), "Repair is no suggestion");
  assert.deepEqual(seen.actions.filter((a) => a.endsWith("*")), ["viewer*"]);
  await shots("file-locked");
  await session.run(() => window.quellbox.app.go("home"));
  const pill = await session.run((p) =>
    document.querySelector(`#recent .rf[data-path="${CSS.escape(p)}"] .pill`)?.textContent, LOCKED);
  assert.equal(pill, "Has a password");
  await shots("home-locked");
});

test("an MBOX named .pst is offered to the import, which takes it; the viewer's failure says so too", async () => {
  const seen = await fileScreen(MBOX);
  assert.equal(seen.verdict, "Not a PST: an MBOX file");
  assert.deepEqual(seen.actions, ["topst*"]);
  await shots("file-mbox");
  await session.run(() => document.querySelector('[data-act="topst"]').click());
  const listed = await until(() => window.quellbox.current().params.id === "topst" &&
    document.querySelector(".flist .fi") && [...document.querySelectorAll(".flist .fi .muted")].map((d) => d.textContent));
  assert.equal(listed.length, 1);
  assert.match(listed[0], /^MBOX file · /);
  // The engine's dry run reads it as the MBOX it is.
  const label = await until(() => {
    const text = document.querySelector("#run .lbl")?.textContent ?? "";
    return /^Create PST with \d+/.test(text) && text;
  });
  assert.match(label, /^Create PST with [1-9]\d* messages?$/);
  await shots("import-mbox");

  // Dropped on the import itself, it is taken too.
  const taken = await session.run(async (p) => {
    window.quellbox.app.go("tool", { id: "topst" });
    const items = await window.quellbox.bridge.classify([p]);
    return [items[0].kind, items[0].content, window.quellbox.app.dropHandler(items)];
  }, MBOX);
  assert.deepEqual(taken, ["pst", "mbox", true]);

  const item = await session.run((p) => window.quellbox.bridge.classify([p]).then((items) => items[0]), MBOX);
  await session.run((item) => window.quellbox.app.go("viewer", { item }), item);
  const way = await until(() => document.querySelector("#vr .note.bad [data-vtool]")?.textContent);
  assert.equal(way, "Turn it into a PST");
  await shots("viewer-mbox");
  await session.run(() => document.querySelector("#vr [data-vtool]").click());
  const to = await where();
  assert.deepEqual(to, ["tool", "topst", MBOX]);
});

test("a file the viewer cannot open offers Repair with that file", async () => {
  const zeros = path.join(dir, "zeros.pst");
  await session.run((p) => window.quellbox.app.go("viewer", { item: { path: p, name: "zeros.pst", kind: "pst", size: 8192 } }), zeros);
  const note = await until(() => {
    const n = document.querySelector("#vr .note.bad");
    return n?.querySelector("[data-vtool]") && {
      title: n.querySelector("b").textContent,
      buttons: [...n.querySelectorAll("button")].map((b) => b.textContent),
    };
  });
  assert.equal(note.title, "This message cannot be opened");
  assert.deepEqual(note.buttons, ["Repair it", "Choose another file"]);
  await shots("viewer-failed");
  await session.run(() => document.querySelector('#vr [data-vtool="repair"]').click());
  const to = await where();
  assert.deepEqual(to, ["tool", "repair", zeros]);
});

test("the output field shows the end of a long path, where the file name is", async () => {
  const long = path.join(dir, `${"A very long name of an archived mailbox that someone kept for years ".repeat(3).slice(0, 196).trim()}.pst`);
  fs.copyFileSync(path.join(FIXTURES, "pst", "outlook-4-items.pst"), long);
  await session.setRect({ width: 1000, height: 820 });
  for (const id of ["repair", "split"]) {
    await session.run(async (p, id) => window.quellbox.app.go("tool", { id, items: await window.quellbox.bridge.classify([p]) }), long, id);
    const field = await until(() => {
      const input = document.querySelector("#out");
      return input && input.value.length > 150 && input.scrollLeft > 0 && {
        end: input.scrollLeft + input.clientWidth >= input.scrollWidth - 1, overflow: getComputedStyle(input).textOverflow,
      };
    });
    assert.deepEqual(field, { end: true, overflow: "clip" }, id);
  }
  await shots("split-long-out");
  // Merge's panes stay side by side at 860 px, so there its field narrows as the window does.
  await session.setRect({ width: 1000, height: 820 });
  await session.run(async (a, b) => window.quellbox.app.go("tool", { id: "merge", items: await window.quellbox.bridge.classify([a, b]) }),
    long, path.join(FIXTURES, "pst", "outlook-3mb.pst"));
  // Both files checked and the engine's plan in: nothing draws the field again after the resize.
  await until(() => document.querySelector("#out")?.value.endsWith(" merged.pst") && document.querySelector("#right .stats") &&
    [...document.querySelectorAll("#left .fi .muted")].every((el) => / messages$/.test(el.textContent)) &&
    !document.querySelector("#right .pv-wait"));
  await session.run(() => new Promise((r) => setTimeout(r, 500)));
  await session.setRect({ width: 860, height: 820 });
  const narrowed = await until(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => {
    const input = document.querySelector("#out");
    done({ end: input.scrollLeft + input.clientWidth >= input.scrollWidth - 1 });
  }))));
  assert.deepEqual(narrowed, { end: true }, "merge at 860 px");
  await session.setRect({ width: home.width, height: home.height, x: home.x, y: home.y });
});

test("a cut folder list says by how much; an embedded message is shown in the reading pane", async () => {
  const seen = await fileScreen(EMBEDDED);
  assert.equal(seen.verdict, "Healthy: every block checked");
  assert.equal(seen.folders.length, 15, seen.folders.join(" | "));
  assert.equal(seen.folders.at(-1), "And 1 more folder");
  await shots("file-cut");

  await session.run(() => document.querySelector('[data-act="viewer"]').click());
  await until(() => document.querySelectorAll("#vrows .message-row").length > 0);
  const nid = await until(() => {
    const row = [...document.querySelectorAll("#vrows .message-row")].find((r) => /embedded MSG/.test(r.textContent));
    return row?.getAttribute("data-nid");
  });
  await session.run((nid) => document.querySelector(`#vrows .message-row[data-nid="${nid}"]`).click(), nid);
  const chips = await until(() => document.querySelector("#vr .achip.held") &&
    [...document.querySelectorAll("#vr .achip")].map((c) => `${c.classList.contains("held") ? "held:" : ""}${c.textContent}`));
  assert.ok(chips.some((c) => c.startsWith("held:") && c.endsWith("Embedded message")), chips.join(" | "));
  await shots("viewer-embedded");
});

/** The web processes of this run's application (the one whose data folder is ours). */
function webProcesses() {
  const found = [];
  for (const pid of fs.readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      if (!fs.readFileSync(`/proc/${pid}/comm`, "utf8").startsWith("WebKitWebProc")) continue;
      const parent = fs.readFileSync(`/proc/${pid}/stat`, "utf8").replace(/^.*\) /, "").split(" ")[1];
      const environ = fs.readFileSync(`/proc/${parent}/environ`, "utf8").split("\0");
      if (environ.includes(`QUELLBOX_DATA_DIR=${run.dataDir}`)) found.push(Number(pid));
    } catch {
      // A process that ended while it was looked at.
    }
  }
  return found;
}

test("a page whose web process dies comes back on the screen and file it was on, and says what happened", async () => {
  await fileScreen(EMBEDDED);
  const before = webProcesses();
  assert.ok(before.length >= 1, "the page's web process is found");
  // WebKit stops the application itself when a web process dies before it
  // has handed over its PID, so it is given time first.
  await new Promise((r) => setTimeout(r, 2000));
  for (const pid of before) process.kill(pid, "SIGKILL");
  // The driver's session ends with the process it drove; the application
  // goes on, and the page it loads again writes what it told the reader to
  // the console, which a driven window prints.
  const said = "The page stopped unexpectedly and was loaded again. You are back where you were; running jobs went on.";
  const line = `${said} [file: ${EMBEDDED}]`;
  let output = "";
  for (let i = 0; i < 600 && !output.includes(line); i++) {
    await new Promise((r) => setTimeout(r, 100));
    output = run.driver.output();
  }
  assert.ok(output.includes(line), `the page came back on the File screen of the file and said so:\n${output.slice(-3000)}`);
  const after = webProcesses();
  assert.ok(after.length >= 1 && !after.some((pid) => before.includes(pid)), "in a new web process");
});
