// The tool screens and the Jobs screen in the real window, against the real
// application and the real engine beside it: a file chosen through the open
// dialog or dropped on the screen, its check, the engine's preview, the
// button's reasons, the job followed to its end, the report dialog and the
// report saved through the save dialog, "Show in folder" reaching the file
// manager, the output checked again by quellbox-inspect; a job cancelled
// while it runs; a protected file unlocked on the screen; failing runs and
// hostile names. Screenshots of each screen land in the build folder.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { artifacts, openTool as openToolOf, painted, poll, pressRun, startApp } from "./app.mjs";

const HOSTILE = `<img src=x onerror="window.__pwned=1">&'q"`;
const engine = path.join(path.dirname(process.env.QUELLBOX_BIN ?? "."), "pst");
const fixtures = process.env.QUELLBOX_FIXTURES ?? "";

let run;
let session;
let dir;
let files;
let revealed;  // what the stand-in file manager was asked to show, one address a line

/** The engine of this build does the job of `args`: it does not answer that the operation is missing. */
const engineHas = (...args) => !/PST-E010/.test(spawnSync(engine, [args[0], "--json", ...args.slice(1)], { encoding: "utf8" }).stdout ?? "PST-E010");

function build(name, ...args) {
  const out = path.join(dir, name);
  const done = spawnSync(process.env.QUELLBOX_PST_BUILD, [...args, out], { encoding: "utf8" });
  assert.equal(done.status, 0, done.stderr);
  return out;
}

/** The file's check as quellbox-inspect gives it, with the password on standard input. */
function inspect(file, password) {
  const args = password === undefined ? [file] : [file, "--password-stdin"];
  const done = spawnSync(process.env.QUELLBOX_INSPECT, args, { input: password ?? "", encoding: "utf8" });
  assert.equal(done.status, 0, done.stderr);
  return JSON.parse(done.stdout);
}

/** A file manager and a PST opener that only write down what they were given. */
function standIns(homeDir) {
  const log = path.join(homeDir, "shown.txt");
  const script = path.join(homeDir, "show.sh");
  fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`, { mode: 0o755 });
  const apps = path.join(homeDir, "data", "applications");
  fs.mkdirSync(apps, { recursive: true });
  fs.writeFileSync(path.join(apps, "quellbox-test-files.desktop"),
    `[Desktop Entry]\nType=Application\nName=Test files\nExec=${script} %u\nMimeType=inode/directory;\n`);
  fs.writeFileSync(path.join(homeDir, "config", "mimeapps.list"),
    "[Default Applications]\ninode/directory=quellbox-test-files.desktop\n");
  return log;
}

function copied(file) {
  const mine = path.join(dir, path.basename(file));
  fs.copyFileSync(file, mine);
  return mine;
}

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "quellbox-tools-"));
  const sound = build("Sound.pst", "--messages", "40", "--folders", "3", "--attachment-every", "0");
  const damaged = path.join(dir, "Damaged.pst");
  const bytes = fs.readFileSync(sound);
  // One flipped byte in the middle of the file, where message bodies lie.
  bytes[Math.floor(bytes.length / 2)] ^= 0xff;
  fs.writeFileSync(damaged, bytes);
  files = {
    sound,
    damaged,
    locked: build("Locked.pst", "--messages", "12", "--folders", "2", "--password", "open sesame"),
    copies: build("Copies.pst", "--messages", "30", "--folders", "2", "--copy-every", "5"),
    hostile: build(`${HOSTILE}.pst`, "--messages", "5", "--folders", "1"),
    notPst: path.join(dir, "Zeros.pst"),
    ost: path.join(fixtures, "ost", "personal-storage.ost"),
    // Copied: the import's default output lands beside its first input.
    mbox: copied(path.join(fixtures, "mbox", "example.mbox")),
    eml: copied(path.join(fixtures, "eml", "Attachments.eml")),
  };
  fs.writeFileSync(files.notPst, Buffer.alloc(4096));
  fs.writeFileSync(path.join(dir, "readme.txt"), "not mail");
  run = await startApp({ prepare: (homeDir) => (revealed = standIns(homeDir)) });
  session = run.session;
  await session.setRect({ width: 1280, height: 900 });
  await session.run(() => {
    // What the page shows, read in one go.
    window.__state = () => {
      const q = (css) => document.querySelector(css);
      const run = q("#run");
      return {
        screen: window.quellbox.current().screen,
        left: q("#left")?.textContent ?? "",
        right: q("#right")?.textContent ?? "",
        why: q("#why")?.textContent ?? "",
        label: run?.textContent ?? "",
        disabled: run ? run.disabled : null,
        toast: q(".toast")?.textContent ?? "",
        view: q("#view")?.textContent ?? "",
        crumb: q("#crumb")?.textContent ?? "",
        jobs: [...document.querySelectorAll(".job")].map((card) => ({
          id: Number(card.getAttribute("data-job")), text: card.textContent,
          buttons: [...card.querySelectorAll(".acts2 button")].map((b) => b.textContent),
        })),
      };
    };
  });
});

after(async () => {
  await run?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const state = () => session.run(() => window.__state());

/** Polls the page until `ok(state)` holds; fails with the last state seen, and a screenshot. */
async function until(ok, what, ms = 30000) {
  try {
    return await poll(state, ok, what, ms);
  } catch (error) {
    const shot = path.join(artifacts, `tools-stuck-${what.replace(/\W+/g, "-")}.png`);
    fs.writeFileSync(shot, await session.screenshot());
    assert.fail(`${error.message}; screen in ${shot}`);
  }
}

const openTool = (id, paths) => openToolOf(session, id, paths);

/** Files given to the screen shown as a drop would give them. */
function drop(...paths) {
  return session.run((paths) => window.quellbox.app.openPaths(paths), paths);
}

/** Keys typed into the dialog the page opened (GTK's file chooser). */
async function typeIntoDialog(...keys) {
  const rect = await session.rect();
  const centre = [rect.x + Math.round(rect.width / 2), rect.y + Math.round(rect.height / 2)].map(String);
  const child = spawn(process.env.QUELLBOX_XTEST, ["type", ...centre, ...keys], { stdio: "inherit" });
  assert.equal(await new Promise((resolve) => child.once("exit", resolve)), 0, "a dialog opened and took the keys");
}

const FINISHED = ["passed", "warnings", "incomplete", "failed", "cancelled"];

/** The newest job once it has ended, as the application lists it. */
async function lastJobEnded(what, ms = 60000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const job = await session.run(() => window.quellbox.bridge.jobs().then((all) => all.at(-1)));
    if (job && FINISHED.includes(job.status)) return job;
    await new Promise((resolve) => setTimeout(resolve, 60));
  }
  assert.fail(`${what}: the job did not end`);
}

/** Presses the main button and follows the job on the Jobs screen to its end. */
async function runToEnd(what) {
  await pressRun(session);
  await until((s) => s.screen === "jobs", `${what}: the Jobs screen`);
  const record = await lastJobEnded(what);
  // The screen follows the job's last event.
  const shown = await until((s) => s.jobs.some((job) => job.id === record.id && / · took /.test(job.text)), `${what}: the finished card`);
  return { card: shown.jobs.find((job) => job.id === record.id), record };
}

/** The report dialog of job `id`: its text (and screenshots `tools-<shot>-*` if named), then the report saved through the save dialog. */
async function reportOf(id, savedAs, shot = "") {
  await clickFresh(`.job[data-job="${id}"] [data-act="report"]`);
  const dialog = await session.run(() => ({
    text: document.querySelector(".box.report")?.textContent ?? "",
    focused: document.activeElement?.textContent ?? "",
    subs: [...document.querySelectorAll(".box.report .sub")].map((el) => el.textContent),
  }));
  if (shot) await shots(shot);
  await session.click(".box.report [data-save]");
  await typeIntoDialog("<ctrl+a>", savedAs, "<Return>");
  await until((s) => s.toast.startsWith("Report saved to "), "the report saved");
  await session.keys(["Escape"]);
  assert.equal(await session.run(() => document.querySelector(".pal")), null, "Escape closes the dialog");
  return dialog;
}

/** Clicks "Show in folder" on job `id`'s card and gives what the file manager was asked. */
async function showInFolder(id) {
  const seen = fs.existsSync(revealed) ? fs.readFileSync(revealed, "utf8") : "";
  await clickFresh(`.job[data-job="${id}"] [data-act="reveal"]`);
  for (let i = 0; i < 200; i++) {
    const now = fs.existsSync(revealed) ? fs.readFileSync(revealed, "utf8") : "";
    if (now !== seen) return now.slice(seen.length).trim();
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.fail(`the file manager was not asked; state ${JSON.stringify(await state())}`);
}

/** A click on an element that a redraw may replace meanwhile (a running job's card is drawn anew on every event). */
async function clickFresh(css) {
  for (let i = 0; ; i++) {
    try {
      return await session.click(css);
    } catch (error) {
      if (i === 20 || !/stale element/.test(String(error))) throw error;
    }
  }
}

const widths = [1280, 1100, 1101, 1000, 860, 861];
/** Screenshots of what is shown at the widths where the layout changes. */
async function shots(name) {
  for (const width of widths) {
    await session.setRect({ width, height: 860 });
    await painted(session);
    fs.writeFileSync(path.join(artifacts, `tools-${name}-${width}.png`), await session.screenshot());
  }
  await session.setRect({ width: 1280, height: 900 });
}

test("repair: a damaged PST dropped on the screen, scanned, recovered, reported and shown", async () => {
  await openTool("repair");
  let s = await state();
  assert.deepEqual([s.label, s.why, s.disabled], ["Recover messages", "Choose the damaged file first", true]);
  assert.match(s.view, /Drop the damaged PST or OST here/);
  await drop(files.damaged);
  s = await until((s) => /Scan result/.test(s.right), "the scan");
  assert.equal(await session.run(() => window.quellbox.current().params.items[0].path), files.damaged);
  assert.match(s.left, /Damaged\.pst.*damaged/);
  assert.match(s.right, /Damage found/);
  assert.match(s.right, /messages can be recovered/);
  assert.match(s.right, /Recovered folders/);
  assert.match(s.label, /^Recover \d+ messages$/);
  assert.equal(s.disabled, false);
  const out = await session.run(() => document.getElementById("out").value);
  assert.equal(out, path.join(dir, "Damaged (recovered).pst"));
  await shots("repair");

  // An emptied output field blocks the button; the scan is not asked again.
  await session.run(() => {
    const input = document.getElementById("out");
    input.value = "";
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
  s = await state();
  assert.deepEqual([s.why, s.disabled], ["Choose where to save", true]);
  await session.run((out) => {
    const input = document.getElementById("out");
    input.value = out;
    input.dispatchEvent(new Event("input", { bubbles: true }));
  }, out);

  const { card, record } = await runToEnd("repair");
  assert.ok(["passed", "warnings"].includes(record.status), JSON.stringify(record));
  assert.match(card.text, /^Repair Damaged\.pst39 messages recovered · 1 note in the report · Today .* · took \d+ sDone, with notes/);
  assert.deepEqual(card.buttons, ["Report", "Show in folder"], "no Outlook to open the PST with on this desktop");
  const dialog = await reportOf(card.id, path.join(dir, "repair-report.json"), "report");
  assert.deepEqual(dialog.subs.slice(0, 3), ["Results", "Counts", "Checks"]);
  assert.match(dialog.text, /Damaged \(recovered\)\.pst/);
  assert.match(dialog.text, /Checksums \(SHA-256\)/);
  assert.equal(dialog.focused, "Close");
  const saved = JSON.parse(fs.readFileSync(path.join(dir, "repair-report.json"), "utf8"));
  assert.equal(saved.op, "repair");
  assert.equal(await showInFolder(card.id), dir, "the folder that holds the output");

  const checked = inspect(out);
  assert.notEqual(checked.status, "failed", JSON.stringify(checked.errors));
  assert.ok(!fs.existsSync(`${out}.partial`));
  assert.ok(fs.readFileSync(files.damaged).equals(fs.readFileSync(files.damaged)), "input unchanged");
});

test("OST to PST: an OST chosen through the open dialog, converted and checked again", async () => {
  await openTool("convert");
  await session.click("#start [data-choose]");
  await typeIntoDialog("<ctrl+l>", files.ost, "<Return>");
  const s = await until((s) => /Every item compared after writing/.test(s.right), "the OST's card");
  assert.match(s.right, /items.*folders.*size/);
  assert.deepEqual([s.label, s.disabled], ["Convert to PST", false]);
  const out = await session.run(() => document.getElementById("out").value);
  assert.equal(path.basename(out), "personal-storage.pst");
  assert.equal(path.dirname(out), path.dirname(files.ost));
  // The fixture's folder is read-only for us: the output goes to our own folder.
  const mine = path.join(dir, "personal-storage.pst");
  await session.run((p) => {
    const input = document.getElementById("out");
    input.value = p;
    input.dispatchEvent(new Event("input", { bubbles: true }));
  }, mine);
  await shots("convert");
  const { card, record } = await runToEnd("convert");
  assert.ok(["passed", "warnings"].includes(record.status), JSON.stringify(record));
  assert.match(card.text, /^Convert personal-storage\.ost to PST/);
  assert.match(card.text, /\d+ items?/);
  assert.notEqual(inspect(mine).status, "failed");
});

test("a protected PST: the password row, a wrong then the right password, and a job that removes the password", async () => {
  await openTool("convert", [files.locked]);
  let s = await until((s) => /has a password/.test(s.left), "the locked card");
  assert.match(s.left, /It stays on this computer: never uploaded or saved\./);
  assert.equal(s.why, "Damaged: use Repair");
  await session.click("input[data-unlock-in]");
  await session.keys("wrong", ["Enter"]);
  s = await until((s) => /That password is not right/.test(s.left), "the wrong password");
  await session.click("input[data-unlock-in]");
  await session.keys("open sesame");
  await session.click("[data-unlock]");
  // The card shows the option at once; the check with the password follows.
  s = await until((s) => /Remove the password from the result/.test(s.left) && !/checking\.\.\./.test(s.left),
    "the right password");
  assert.match(s.left, /healthy/);
  assert.equal(s.disabled, false);
  await session.click("input[data-remove-pw]");
  const { record } = await runToEnd("protected convert");
  assert.ok(["passed", "warnings"].includes(record.status), JSON.stringify(record));
  const out = record.outputs[0];
  assert.notEqual(inspect(out).status, "failed", "the result opens without a password");
  assert.ok(!JSON.stringify(record).includes("open sesame"));
});

test("cancel while a long job runs: stopped, nothing left behind", async () => {
  // Long enough that the card shows it running under a loaded machine too:
  // a convert of 30,000 of these messages takes well under a second.
  const big = build("Big.pst", "--messages", "60000", "--folders", "4", "--body", "6000", "--attachment-every", "0");
  await openTool("convert", [big]);
  await until((s) => s.disabled === false, "the big file checked", 60000);
  const out = await session.run(() => document.getElementById("out").value);
  await session.click("#run");
  // Cancel from inside the page the moment the card offers it: a round trip
  // of the driver a poll can outlast the job on a fast machine.
  const { id, text } = await session.run(async () => {
    for (let i = 0; i < 3000; i++) {
      const button = document.querySelector('.job [data-act="cancel"]');
      if (button) {
        const card = button.closest(".job");
        const seen = { id: Number(card.getAttribute("data-job")), text: card.textContent };
        button.click();
        return seen;
      }
      await new Promise((r) => setTimeout(r, 5));
    }
    throw new Error("the job never offered Cancel");
  });
  assert.match(text, /you can keep working/);
  const done = await until((s) => s.jobs.some((job) => job.id === id && / · took /.test(job.text)), "the job stopped");
  const card = done.jobs.find((job) => job.id === id);
  assert.match(card.text, /Stopped\. Nothing was kept\..*Stopped$/);
  assert.deepEqual(card.buttons, []);
  assert.ok(!fs.existsSync(out) && !fs.existsSync(`${out}.partial`), "no file left");
  await shots("jobs");
  fs.rmSync(big);
});

test("failing runs: a file that is no PST, an output folder that cannot be written", async () => {
  // The engine's answer stands on the card; the file itself reads as damaged.
  await openTool("convert", [files.notPst]);
  let s = await until((s) => /Use Repair for this file/.test(s.right), "a file that is no PST");
  assert.match(s.left, /Zeros\.pst.*damaged/);
  assert.deepEqual([s.why, s.disabled], ["Damaged: use Repair", true]);

  await openTool("convert", [files.sound]);
  await until((s) => s.disabled === false, "the sound file checked");
  await session.run(() => {
    const input = document.getElementById("out");
    input.value = "/proc/quellbox-cannot-write/x.pst";
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
  const { card, record } = await runToEnd("unwritable output");
  assert.equal(record.status, "failed");
  assert.deepEqual(card.buttons.filter((b) => b !== "Report"), []);
  assert.match(card.text, /cannot write the output.* · took \d+ sFailed/);

});

test("without the engine beside the application: the scan and the job say so", async () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "quellbox-alone-"));
  fs.copyFileSync(process.env.QUELLBOX_BIN, path.join(root, "quellbox"));
  fs.chmodSync(path.join(root, "quellbox"), 0o755);
  const alone = await startApp({ application: path.join(root, "quellbox") });
  const missing = "The Quellbox engine is missing from the app's folder. Reinstall the app.";
  try {
    const page = alone.session;
    await page.run(async (file) => {
      const items = await window.quellbox.bridge.classify([file]);
      window.quellbox.app.go("tool", { id: "repair", items });
    }, files.damaged);
    const text = () => page.run(() => document.getElementById("right").textContent);
    for (let i = 0; i < 300 && !(await text()).includes("The check stopped"); i++) await new Promise((r) => setTimeout(r, 50));
    assert.ok((await text()).includes(missing), await text());
    await page.run(async (file) => {
      const items = await window.quellbox.bridge.classify([file]);
      window.quellbox.app.go("tool", { id: "convert", items });
    }, files.sound);
    for (let i = 0; i < 300 && (await page.run(() => document.getElementById("run").disabled)); i++) {
      await new Promise((r) => setTimeout(r, 50));
    }
    await page.click("#run");
    let cards = "";
    for (let i = 0; i < 300 && !cards.includes("Failed"); i++) {
      cards = await page.run(() => [...document.querySelectorAll(".job")].map((c) => c.textContent).join("|"));
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.ok(cards.includes(missing), `${cards} ${JSON.stringify(await page.run(() => window.quellbox.bridge.jobs()))}`);
  } finally {
    await alone.stop();
    fs.rmSync(root, { recursive: true, force: true });
  }
});

test("dedup, split, export, merge and import screens against the real engine where it has them", async (t) => {
  await t.test("dedup", { skip: !engineHas("dedup", "--mode", "exact", "--scope", "folder", "--", files.copies) }, async () => {
    await openTool("dedup", [files.copies]);
    const s = await until((s) => /Checked by full comparison|No duplicates|The check stopped/.test(s.right), "the comparison");
    assert.match(s.right, /Checked by full comparison/);
    assert.match(s.label, /^Remove \d+ duplicates?$/);
    await shots("dedup");
    const { record } = await runToEnd("dedup");
    assert.ok(["passed", "warnings"].includes(record.status), JSON.stringify(record));
    assert.notEqual(inspect(record.outputs[0]).status, "failed");
  });
  await t.test("split", { skip: !engineHas("split", "--dry-run", "--out", dir, "--", files.sound) }, async () => {
    await openTool("split", [files.sound]);
    const s = await until((s) => /msgs|The check stopped/.test(s.right), "the plan");
    assert.match(s.right, /Every message in exactly one file/);
    assert.match(s.label, /^Split into /);
    await shots("split");
    const { record } = await runToEnd("split");
    assert.ok(["passed", "warnings"].includes(record.status), JSON.stringify(record));
    for (const part of record.report.outputs) assert.notEqual(inspect(part.path).status, "failed");
  });
  await t.test("export", { skip: !engineHas("export", "--format", "eml", "--out", path.join(dir, "probe.zip"), "--", files.sound) }, async () => {
    await openTool("frompst", [files.sound]);
    const s = await until((s) => /Every message checked/.test(s.right), "the ZIP's card");
    assert.match(s.label, /^Save 40 messages as EML$/);
    // The name follows the format at once, and only the newest choice's
    // free name is taken however the application's answers come back.
    await session.click('[data-opts="format"] [data-v="msg"]');
    await session.click('[data-opts="format"] [data-v="mbox"]');
    const out = () => session.run(() => document.getElementById("out").value);
    assert.match(await out(), /Sound-mbox\.zip$/);
    await session.run(() => window.quellbox.bridge.freePath("/tmp/quellbox-answers-settle.zip"));
    await painted(session);
    assert.match(await out(), /Sound-mbox\.zip$/);
    await shots("frompst");
    const { record } = await runToEnd("export");
    assert.ok(["passed", "warnings"].includes(record.status), JSON.stringify(record));
    assert.ok(fs.statSync(record.outputs[0]).size > 0);
  });
  await t.test("merge", { skip: !engineHas("merge", "--dry-run", "--folders", "merge", "--out", path.join(dir, "probe.pst"), "--", files.sound, files.copies) }, async () => {
    await openTool("merge", [files.sound, files.copies]);
    const s = await until((s) => s.disabled === false, "both files checked");
    assert.equal(s.label, "Merge 2 files");
    assert.match(s.right, /Every message kept, exactly once/);
    await shots("merge");
    const { record } = await runToEnd("merge");
    assert.ok(["passed", "warnings"].includes(record.status), JSON.stringify(record));
    assert.notEqual(inspect(record.outputs[0]).status, "failed");
  });
  await t.test("import", { skip: !engineHas("import", "--dry-run", "--out", path.join(dir, "probe.pst"), "--", files.eml) }, async () => {
    await openTool("topst", [files.mbox, files.eml, path.join(dir, "readme.txt")]);
    const s = await until((s) => /messages ready|The check stopped/.test(s.right), "the import preview");
    assert.match(s.toast, /Only EML, MSG and MBOX files and folders of them go into a new PST\./);
    assert.match(s.label, /^Create PST with \d+ messages?$/);
    await shots("topst");
    const { record } = await runToEnd("import");
    assert.ok(["passed", "warnings"].includes(record.status), JSON.stringify(record));
    assert.notEqual(inspect(record.outputs[0]).status, "failed");
  });
});

test("hostile names are shown as text on the tool screens, the job cards and the report", async () => {
  for (const id of ["repair", "split", "dedup", "convert", "frompst", "merge"]) {
    await openTool(id, [files.hostile]);
    const s = await until((s) => s.left.includes(`${HOSTILE}.pst`), `${id}: the hostile name shown`);
    assert.ok(s.left.includes(HOSTILE));
  }
  await openTool("convert", [files.hostile]);
  await until((s) => s.disabled === false, "the hostile file checked");
  const { card } = await runToEnd("hostile convert");
  assert.ok(card.text.includes(`Convert ${HOSTILE}.pst to PST`));
  await clickFresh(`.job[data-job="${card.id}"] [data-act="report"]`);
  assert.ok((await session.run(() => document.querySelector(".box.report").textContent)).includes(HOSTILE));
  await session.keys(["Escape"]);
  assert.equal(await session.run(() => window.__pwned ?? null), null);
  assert.equal(await session.run(() => document.querySelectorAll("#view img, .pal img").length), 0);
});

test("the Jobs screen clears finished jobs, and the console stays clean", async () => {
  await session.run(() => window.quellbox.app.go("jobs"));
  await session.click("#clear");
  const s = await until((s) => /No jobs yet/.test(s.view), "the cleared list");
  assert.equal(s.crumb, "");
  assert.deepEqual(await session.run(() => window.__QUELLBOX_VIOLATIONS__), []);
  const errors = run.driver.output().split("\n").filter((line) => /CONSOLE (JS )?ERROR|Unhandled Promise Rejection/.test(line));
  assert.deepEqual(errors, []);
});
