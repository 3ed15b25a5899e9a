// The page under real use, in the real window against the real application
// and engine: a preview whose engine run failed is never shown as a result;
// the message list never sticks on its waiting row after quick folder
// switches and searches in a scrolled list; a second file opened while the
// first is opening wins whole; one-pane mode never strands the reader; long
// file names never widen a row; Split's bars are drawn at every width; and
// a save onto a pipe or a device is refused with the node left as it was.
// Screenshots land in the build folder as use-*.png.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { artifacts, openTool, painted, poll, shotsAt, startApp, until as waitFor } from "./app.mjs";

const WIDTHS = [1280, 1000, 860];
const LONG = `${"A very long name of an archived mailbox that someone kept for years ".repeat(3).slice(0, 196).trim()}.pst`;

let run;
let session;
let dir;
let home;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "quellbox-use-"));
  const made = spawnSync(process.env.QUELLBOX_STORES, [dir, "http://127.0.0.1:9/pixel.gif"], { stdio: "inherit" });
  assert.equal(made.status, 0, "the stores were written");
  const three = spawnSync(process.env.QUELLBOX_STORES, ["--folders", "3", "2000", file("three.pst")], { stdio: "inherit" });
  assert.equal(three.status, 0, "the three-folder store was written");
  fs.writeFileSync(file("zeros.pst"), Buffer.alloc(4096));
  fs.copyFileSync(file("sound.pst"), file(LONG));
  fs.writeFileSync(file(`${LONG.slice(0, -4)}.eml`),
    "From: Ada <ada@example.org>\r\nTo: Bob <bob@example.org>\r\nSubject: Hello\r\n" +
    "Date: Tue, 14 Nov 2023 10:00:00 +0000\r\nMessage-ID: <a@example.org>\r\n\r\nA body.\r\n");
  run = await startApp();
  session = run.session;
  home = await session.rect();
});

after(async () => {
  await run?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

function file(name) {
  return path.join(dir, name);
}

const shot = async (name) => {
  await painted(session);
  fs.writeFileSync(path.join(artifacts, `use-${name}.png`), await session.screenshot());
};

/** A screenshot at each of the three widths, then the window as it was. */
const shots = (name) => shotsAt(session, "use", name, home, WIDTHS);

/** Waits in the page until `probe` (a function of `arg`) gives a truthy value, and returns it. */
const until = (probe, arg, tries = 500) => waitFor(session, probe, arg, tries);

const pause = (ms) => session.run((ms) => new Promise((r) => setTimeout(r, ms)), ms);

test("a preview whose engine run failed shows the engine's words, no figures, and no run", async () => {
  const seen = {};
  for (const id of ["repair", "split", "dedup"]) {
    for (const name of ["zeros.pst", "locked.pst"]) {
      await openTool(session, id, [file(name)]);
      // The card settles on a result or on a failure once the engine has answered.
      const card = await until(() => {
        const right = document.getElementById("right");
        if (!right || right.querySelector(".pv-wait") || right.innerHTML === "") return null;
        if (!right.querySelector(".note.bad, .stat, .part, .card-head")) return null;
        return {
          failed: right.querySelector(".note.bad b")?.textContent ?? null,
          said: right.querySelector(".note.bad b + *")?.textContent ?? right.querySelector(".note.bad div")?.textContent ?? "",
          figures: right.querySelectorAll(".stat, .part").length,
          text: right.textContent,
          run: document.getElementById("run").disabled,
          why: document.getElementById("why").textContent,
          label: document.querySelector("#run .lbl").textContent,
        };
      });
      seen[`${id} ${name}`] = card;
      if (name === "zeros.pst") await shots(`failed-${id}`);
    }
  }
  for (const [what, card] of Object.entries(seen)) {
    assert.equal(card.failed, "The check stopped", `${what}: ${JSON.stringify(card)}`);
    assert.equal(card.figures, 0, `${what}: no figures`);
    assert.doesNotMatch(card.text, /Damage found|No duplicates|Every message in exactly one file|\d+ files?\b/, what);
    assert.ok(card.said.length > 0 && card.said !== "The check could not run.", `${what}: the engine's words (${card.said})`);
    assert.equal(card.run, true, `${what}: the run button is disabled`);
    assert.notEqual(card.why, "", `${what}: with a reason`);
    assert.doesNotMatch(card.label, /\d/, `${what}: the button counts nothing`);
  }
  assert.match(seen["repair locked.pst"].said, /PST-M008|password/i);
});

/** The viewer's list once settled: its rows, whether the waiting row is still there, and the head. */
const listed = () => session.run(async () => {
  // The rows loaded (the list draws only those in view).
  const rows = () => Number(document.getElementById("vrows").dataset.rows ?? 0);
  // Settled: no waiting row for a while, or stuck on it for three seconds.
  let still = 0;
  for (let i = 0; i < 150 && still < 10; i++) {
    await new Promise((r) => setTimeout(r, 20));
    still = document.querySelector("#vrows .pv-wait") ? 0 : still + 1;
  }
  return {
    rows: rows(),
    waiting: Boolean(document.querySelector("#vrows .pv-wait")),
    head: document.getElementById("vlh").textContent,
    first: document.querySelector("#vrows .message-row .row2")?.textContent ?? "",
  };
});

async function openViewer(name) {
  await session.run((p, name) => window.quellbox.app.go("viewer", { item: { path: p, name, kind: "pst", size: 1 } }), file(name), name);
  await until(() => document.querySelector("#vrows .message-row"));
}

/** Clicks the viewer's folder of that name. */
const clickFolder = (name) => session.run((name) => [...document.querySelectorAll("[data-folder]")]
  .find((b) => b.querySelector(".nm").textContent === name).click(), name);

test("folder switches and searches in a scrolled list always end on the new list", async () => {
  await openViewer("three.pst");
  const switches = [];
  for (let i = 0; i < 6; i++) {
    await session.run(() => { document.getElementById("vrows").scrollTop = 300; });
    await painted(session);
    await clickFolder(`Folder ${((i + 1) % 3) + 1}`);
    switches.push(await listed());
  }
  for (const [i, seen] of switches.entries()) {
    assert.deepEqual([seen.waiting, seen.rows], [false, 100], `switch ${i + 1}: ${JSON.stringify(seen)}`);
    assert.match(seen.head, /^Folder \d2,000 messages$/);
    assert.match(seen.first, new RegExp(`^F${((i + 1) % 3) + 1} message`));
  }
  const searches = [];
  for (let i = 0; i < 6; i++) {
    await session.run(() => { document.getElementById("vrows").scrollTop = 300; });
    await painted(session);
    await session.run((q) => {
      const input = document.getElementById("vq");
      input.value = q;
      input.dispatchEvent(new Event("input"));
    }, `message ${i + 1}`);
    await pause(350);
    searches.push(await listed());
  }
  for (const [i, seen] of searches.entries()) {
    assert.equal(seen.waiting, false, `search ${i + 1}: ${JSON.stringify(seen)}`);
    assert.ok(seen.rows > 0 && seen.rows <= 100, `search ${i + 1}: ${seen.rows} rows`);
    assert.match(seen.head, / of 2,000 match$/);
  }
  // A whole-file search that matches more than the page asks for says so under its rows.
  await session.click('#vscope [data-v="file"]');
  await session.run(() => { const q = document.getElementById("vq"); q.value = "message"; q.dispatchEvent(new Event("input")); });
  const cut = await until(() => document.getElementById("vrows").lastElementChild?.textContent.startsWith("Showing") &&
    [document.getElementById("vlh").textContent, document.getElementById("vrows").dataset.rows,
      document.getElementById("vrows").lastElementChild.textContent]);
  assert.deepEqual(cut, ["Whole file6,000 of 6,000 match", "500", "Showing the newest 500. Narrow the search to see the rest."]);
  await session.click('#vscope [data-v="folder"]');
  await session.run(() => { const q = document.getElementById("vq"); q.value = ""; q.dispatchEvent(new Event("input")); });
  await pause(350);
  await listed();
  await shots("viewer-paged");
});

/** The viewer's tree names and the first row's subject, once the list is in. */
const viewed = () => session.run(async () => {
  for (let i = 0; i < 500 && (!document.querySelector("#vrows .message-row") || document.querySelector("#vrows .pv-wait")); i++) {
    await new Promise((r) => setTimeout(r, 20));
  }
  return {
    store: document.querySelector(".vfh b")?.textContent ?? "",
    crumb: document.getElementById("crumb").textContent,
    folders: [...document.querySelectorAll(".vfn .nm")].map((n) => n.textContent),
    first: document.querySelector("#vrows .message-row .row2")?.textContent ?? "",
  };
});

/** Closes the viewer's file the way the reader does, and waits for the viewer's start. */
async function closeViewer() {
  await session.run(() => window.quellbox.app.go("viewer"));
  await until(() => document.querySelector("#vclose, .vchoose"));
  await session.run(() => document.getElementById("vclose")?.click());
  await until(() => document.querySelector(".vchoose"));
}

test("a second file opened while the first is opening wins whole", async () => {
  const files = { "three.pst": file("three.pst"), "sound.pst": file("sound.pst") };
  for (const [older, newer] of [["three.pst", "sound.pst"], ["sound.pst", "three.pst"], ["three.pst", "sound.pst"],
    ["sound.pst", "three.pst"]]) {
    // Closed first, so that each round opens both files anew.
    await closeViewer();
    await session.run((a, an, b, bn) => {
      window.quellbox.app.go("viewer", { item: { path: a, name: an, kind: "pst", size: 1 } });
      window.quellbox.app.go("viewer", { item: { path: b, name: bn, kind: "pst", size: 1 } });
    }, files[older], older, files[newer], newer);
    // The older file's answer may come after the newer one's: give it time.
    await pause(400);
    const isThree = newer === "three.pst";
    const wantFolders = (seen) => isThree ? seen.folders.join("|") === "Deleted Items|Folder 1|Folder 2|Folder 3"
      : seen.folders.includes("Many") && !seen.folders.includes("Folder 1");
    const shown = await viewed();
    assert.ok(wantFolders(shown), `${older} then ${newer}: ${JSON.stringify(shown)}`);
    assert.equal(shown.crumb, newer);
    // A folder of the newer file lists that file's messages.
    await clickFolder(isThree ? "Folder 2" : "Many");
    // The list comes with the engine's answer, later on a loaded machine:
    // the newer file's, or never.
    const listed = isThree ? /^F2 message/ : /^Message \d+$/;
    await poll(viewed, (seen) => listed.test(seen.first), `${older} then ${newer}: the folder's list`, 10000);
    // Home and back: the same file's tree under its name.
    await session.run(() => window.quellbox.app.go("home"));
    await session.run(() => window.quellbox.app.go("viewer"));
    const back = await viewed();
    assert.ok(wantFolders(back), `back: ${JSON.stringify(back)}`);
    assert.equal(back.crumb, newer);
    assert.match(back.first, isThree ? /^F2 message/ : /^Message \d+$/);
  }
  await shots("viewer-second-open");
});

const panes = () => session.run(() => ["vf", "vl", "vr"].map((c) => getComputedStyle(document.querySelector(`.vw > .${c}`)).display !== "none"));

test("one-pane mode: a newly opened file shows its list; coming back shows the pane left", async () => {
  await session.setRect({ width: 860, height: 820 });
  try {
    await openViewer("sound.pst");
    await session.run(() => document.querySelector("#vrows .message-row").click());
    await until(() => document.querySelector(".rhead h3"));
    assert.deepEqual(await panes(), [false, false, true]);
    await shot("one-pane-read");
    await openViewer("three.pst");
    await painted(session);
    assert.deepEqual(await panes(), [false, true, false], "the new file's message list");
    assert.equal(await session.run(() => Number(document.getElementById("vrows").dataset.rows)), 100);
    await shot("one-pane-opened");
    // Reading, away and back: the message again.
    await session.run(() => document.querySelectorAll("#vrows .message-row")[3].click());
    await until(() => document.querySelector(".rhead h3"));
    await session.run(() => window.quellbox.app.go("home"));
    await session.run(() => window.quellbox.app.go("viewer"));
    await until(() => document.querySelector(".rhead h3"));
    assert.deepEqual(await panes(), [false, false, true], "the pane the reader left");
    // A message that is no longer in the first page: the list, not an empty pane.
    await session.run(() => document.querySelector(".rhead .back").click());
    await session.run(async () => {
      const rows = document.getElementById("vrows");
      for (let i = 0; i < 100 && Number(rows.dataset.rows) < 200; i++) {
        rows.scrollTop = rows.scrollHeight;
        await new Promise((r) => setTimeout(r, 50));
      }
      // Scrolled to the end of 200 rows: the last one drawn is of the second page.
      const drawn = rows.querySelectorAll(".message-row");
      drawn[drawn.length - 1].click();
    });
    await until(() => document.querySelector(".rhead h3"));
    await session.run(() => window.quellbox.app.go("home"));
    await session.run(() => window.quellbox.app.go("viewer"));
    await until(() => document.querySelector("#vrows .message-row") && !document.querySelector("#vrows .pv-wait"));
    await painted(session);
    assert.deepEqual(await panes(), [false, true, false], "the list when the message is not on the first page");
  } finally {
    await session.setRect({ width: home.width, height: home.height, x: home.x, y: home.y });
  }
});

/**
 * Every element of `scope` (a selector) that is wider than `card` (a
 * selector of its container), and each named button's clickability: the
 * element at its centre is the button itself.
 */
const fits = (scope, card, buttons) => session.run((scope, card, buttons) => {
  const box = document.querySelector(card).getBoundingClientRect();
  const wider = [...document.querySelectorAll(`${scope}, ${scope} *`)].filter((el) => {
    const r = el.getBoundingClientRect();
    return r.width > 0 && (r.right > box.right + 0.5 || r.width > box.width + 0.5);
  }).map((el) => `${el.tagName}.${el.className}:${Math.round(el.getBoundingClientRect().width)}`);
  const view = document.querySelector(".view");
  const blocked = [...document.querySelectorAll(buttons)].filter((b) => {
    const r = b.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return !(hit && b.contains(hit));
  }).map((b) => b.outerHTML.slice(0, 80));
  return { wider: wider.slice(0, 5), blocked, sideways: view.scrollWidth > view.clientWidth + 1,
    card: Math.round(box.width), buttons: document.querySelectorAll(buttons).length };
}, scope, card, buttons);

test("a 200-character file name never widens a row or hides its buttons", async () => {
  assert.equal(LONG.length, 200);
  // Opened once, so that it is a recent file.
  await openViewer(LONG);
  const checks = {};
  for (const width of WIDTHS) {
    await session.setRect({ width, height: 820 });
    await session.run(() => window.quellbox.app.go("home"));
    await until(() => document.querySelector("#recent .rf"));
    checks[`home ${width}`] = await fits("#recent", "#recent", "#recent .rf");
    await shot(`long-home-${width}`);

    await closeViewer();
    await until(() => document.querySelector(".vchoose .rf"));
    checks[`viewer start ${width}`] = await fits(".vchoose .recent", ".vchoose .recent", ".vchoose .rf");
    await shot(`long-viewer-${width}`);

    await openTool(session, "merge", [file("sound.pst"), file(LONG)]);
    await until(() => document.querySelectorAll("#left .fi").length === 2);
    await pause(300);
    await painted(session);
    checks[`merge ${width}`] = await fits("#left .flist", "#left", "#left [data-main], #left [data-remove], #run");
    await shot(`long-merge-${width}`);

    await openTool(session, "topst", [file(`${LONG.slice(0, -4)}.eml`)]);
    await until(() => document.querySelector("#left .fi") && document.querySelector("#out"));
    await painted(session);
    checks[`import ${width}`] = await fits("#left .flist", "#left", "#left [data-remove], #left [data-browse]");
    checks[`import out ${width}`] = await session.run(() => {
      const out = document.getElementById("out");
      return { title: out.title === out.value && out.value.length > 200, inside: out.getBoundingClientRect().right <= document.getElementById("left").getBoundingClientRect().right + 0.5 };
    });
    await shot(`long-import-${width}`);
  }
  await session.setRect({ width: home.width, height: home.height, x: home.x, y: home.y });
  for (const [what, seen] of Object.entries(checks)) {
    if (what.startsWith("import out")) {
      assert.deepEqual(seen, { title: true, inside: true }, what);
      continue;
    }
    assert.deepEqual([seen.wider, seen.blocked, seen.sideways], [[], [], false], `${what}: ${JSON.stringify(seen)}`);
    assert.ok(seen.buttons > 0, what);
  }
});

test("Split's preview bars are drawn at every width", async () => {
  await openTool(session, "split", [file("sound.pst")]);
  await until(() => document.querySelector("#right .part .bar"));
  const bars = {};
  for (const width of [1280, 1150, 1000, 900, 860]) {
    await session.setRect({ width, height: 820 });
    await painted(session);
    bars[width] = await session.run(() => {
      const card = document.getElementById("right").getBoundingClientRect();
      return [...document.querySelectorAll("#right .part")].map((p) => {
        const bar = p.querySelector(".bar").getBoundingClientRect();
        return { bar: Math.round(bar.width), inside: p.getBoundingClientRect().right <= card.right + 0.5 };
      });
    });
    await shot(`split-bars-${width}`);
  }
  await session.setRect({ width: home.width, height: home.height, x: home.x, y: home.y });
  for (const [width, parts] of Object.entries(bars)) {
    assert.ok(parts.length > 0, `${width}: parts`);
    for (const p of parts) assert.ok(p.bar >= 40 && p.inside, `${width} px: ${JSON.stringify(parts)}`);
  }
});

/** Saves the open message's attachment `index` through the real save dialog at `target`; gives the toast. */
async function saveAttachment(index, target) {
  await session.run(() => document.querySelector(".toast")?.remove());
  await session.run((i) => { document.querySelector(`.achip[data-att="${i}"]`).click(); }, index);
  const rect = await session.rect();
  const centre = [rect.x + Math.round(rect.width / 2), rect.y + Math.round(rect.height / 2)].map(String);
  const typed = spawn(process.env.QUELLBOX_XTEST, ["type", ...centre, "<ctrl+a>", target, "<Return>"], { stdio: "inherit" });
  assert.equal(await new Promise((resolve) => typed.once("exit", resolve)), 0, "the dialog took the keys");
  // The dialog asks before it replaces what is there: the answer is yes.
  const confirmed = spawn(process.env.QUELLBOX_XTEST, ["type", ...centre, "<Return>"], { stdio: "inherit" });
  assert.equal(await new Promise((resolve) => confirmed.once("exit", resolve)), 0, "the question was answered");
  return until(() => document.querySelector(".toast")?.textContent);
}

test("saving onto a pipe or a device is refused and leaves it as it was", async () => {
  await openViewer("sound.pst");
  await session.run(() => document.querySelector("#vrows .message-row").click());
  await until(() => document.querySelector('.achip[data-att="1"]'));
  const pipe = file("a-pipe");
  assert.equal(spawnSync("mkfifo", [pipe]).status, 0);
  const targets = [pipe];
  // A device node of our own (the "full" device) where the system lets us make one.
  const device = file("a-device");
  if (spawnSync("mknod", [device, "c", "1", "7"]).status === 0) targets.push(device);
  for (const target of targets) {
    const said = await saveAttachment(1, target);
    assert.equal(said, "Could not save: the chosen path is not a plain file", target);
    const kind = fs.lstatSync(target);
    assert.ok(target === pipe ? kind.isFIFO() : kind.isCharacterDevice(), `${target} is what it was`);
  }
  assert.deepEqual(fs.readdirSync(dir).filter((n) => n.startsWith(".quellbox-save-")), [], "no temporary file left");
  await shots("save-refused");
});

test("the page's own look: the Suggested pill, the time zone, the search field, the scope, the blank sender", async () => {
  await session.run((p) => (window.quellbox.app.go("home"), window.quellbox.app.openPaths([p])), file("damaged.pst"));
  const pill = await until(() => {
    const el = document.querySelector(".act.best .pill");
    return el && { color: getComputedStyle(el).color, size: getComputedStyle(el).fontSize };
  });
  assert.deepEqual(pill, { color: "rgb(52, 70, 184)", size: "12.5px" });

  await openTool(session, "split", [file("sound.pst")]);
  const select = await until(() => document.getElementById("tz") && getComputedStyle(document.getElementById("tz")).appearance);
  assert.equal(select, "none");

  // While the password form shows, no empty scope control sits under the search box.
  await openViewer("sound.pst");
  // The search field's clear button is the page's own (GTK's glyph is hidden).
  assert.equal(await session.run(() => document.getElementById("search-clear").hidden), true, "no clear button while empty");
  await session.run(() => { const q = document.getElementById("vq"); q.value = "Message"; q.dispatchEvent(new Event("input")); });
  await until(() => !document.getElementById("search-clear").hidden);
  await shot("search-clear");
  await session.click("#search-clear");
  assert.deepEqual(await session.run(() => [document.getElementById("vq").value, document.getElementById("search-clear").hidden]), ["", true]);
  await session.run((p) => window.quellbox.app.go("viewer", { item: { path: p, name: "locked.pst", kind: "pst", size: 1 } }), file("locked.pst"));
  await until(() => document.getElementById("vpwin"));
  assert.equal(await session.run(() => getComputedStyle(document.getElementById("vscope")).display), "none");
  await shot("password-no-scope");
  await session.run(() => document.querySelector("[data-vclose]").click());

  // The message without a sender: the same avatar in the list and the reading pane.
  await openViewer("three.pst");
  await clickFolder("Folder 3");
  await until(() => document.querySelector("#vrows .message-row .row2")?.textContent.startsWith("F3"));
  const avatars = await session.run(async () => {
    const row = [...document.querySelectorAll("#vrows .message-row")].find((m) => m.querySelector(".row1 b").textContent === "(no sender)");
    row.click();
    for (let i = 0; i < 200 && !document.querySelector(".rmeta .avatar"); i++) await new Promise((r) => setTimeout(r, 20));
    const inPane = document.querySelector(".rmeta .avatar");
    const inList = row.querySelector(".avatar");
    return [inList.textContent, inList.className.replace(/\s+/g, " "), inPane.textContent, inPane.className.replace(/\s+/g, " ")];
  });
  assert.deepEqual([avatars[2], avatars[3]], [avatars[0], avatars[1]], "the pane's avatar is the list's");
  assert.equal(await session.run(() => document.querySelector(".rwho b").textContent), "(no sender)");
  await shot("no-sender");
});

test("a choice that changes the default output keeps Run off until the free name for it is in", async () => {
  fs.writeFileSync(file("sound-mbox.zip"), "taken");
  await openTool(session, "frompst", [file("sound.pst")]);
  await until(() => !document.getElementById("run").disabled);
  // The click and the reading in one turn of the page: the free name's answer cannot be in yet.
  const at = await session.run(() => {
    document.querySelector('[data-opts="format"] [data-v="mbox"]').click();
    return { out: document.getElementById("out").value, run: document.getElementById("run").disabled, why: document.getElementById("why").textContent };
  });
  assert.deepEqual(at, { out: file("sound-mbox.zip"), run: true, why: "Finding a free name..." });
  const later = await until(() => !document.getElementById("run").disabled && { out: document.getElementById("out").value });
  assert.notEqual(later.out, file("sound-mbox.zip"), "the free name, not the taken one");
  assert.equal(fs.readFileSync(file("sound-mbox.zip"), "utf8"), "taken");
});
