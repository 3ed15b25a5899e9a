// The reading screens in the real window against the real application:
// Home's recent files, the File screen's verdicts, figures, issues and
// action targets for a sound, a damaged, a locked, an unreadable and a
// non-PST file; the viewer's password loop, folders, paging, search, stale
// answers, the damaged flag, one-pane mode; the reading pane's inline image,
// blocked remote image (a loopback server counts its fetches), inert link
// and script, attachment saving through the real dialog; hostile texts shown
// as text. Screenshots land in the build folder as reading-*.png.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";

import { artifacts, painted, startApp } from "./app.mjs";

const HOSTILE = `<img src=x onerror="window.__pwned=1">&'q"`;

let run;
let session;
let dir;
const hits = { pixel: 0, link: 0 };
let server;

before(async () => {
  server = http.createServer((request, response) => {
    if (request.url.includes("link")) hits.link += 1;
    else hits.pixel += 1;
    response.writeHead(200, { "content-type": "image/gif" });
    response.end(Buffer.from("R0lGODlhAQABAAAAACw=", "base64"));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "quellbox-reading-"));
  const made = spawnSync(process.env.QUELLBOX_STORES, [dir, `${base}/pixel.gif`], { stdio: "inherit" });
  assert.equal(made.status, 0, "the stores were written");
  const sound = path.join(dir, "sound.pst");
  fs.writeFileSync(path.join(dir, "notpst.pst"), "This is not a mail store at all.\n".repeat(200));
  assert.ok(fs.statSync(sound).size > 0);
  run = await startApp();
  session = run.session;
});

after(async () => {
  await run?.stop();
  server?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const file = (name) => path.join(dir, name);
// After a paint: the driver's screenshot can be a frame older than the page's last change.
const shot = async (name) => {
  await painted(session);
  fs.writeFileSync(path.join(artifacts, `reading-${name}.png`), await session.screenshot());
};

/** Waits in the page until `probe` (a function of `arg`) gives a truthy value, and returns it. */
function until(probe, arg) {
  // The probe's source goes into the driver's own script: the page's policy refuses eval.
  return session.run(`async (arg) => {
    const probe = ${probe};
    for (let i = 0; i < 300; i++) {
      const value = probe(arg);
      if (value) return value;
      await new Promise((r) => setTimeout(r, 20));
    }
    throw new Error("never: " + ${JSON.stringify(String(probe))});
  }`, arg);
}

/** Opens paths as a drop on Home would (a tool screen takes drops itself) and waits for the File screen's verdict. */
async function fileScreen(name) {
  await session.run((p) => (window.quellbox.app.go("home"), window.quellbox.app.openPaths([p])), file(name));
  await until(() => !document.querySelector("#state .neutral") && document.querySelector("#state .pill"));
  return session.run(() => ({
    verdict: document.querySelector("#state .pill").textContent,
    stats: [...document.querySelectorAll(".stat")].map((s) => `${s.querySelector("b").textContent}/${s.querySelector("span").textContent}`),
    issues: [...document.querySelectorAll(".issues > div")].map((d) => d.textContent),
    actions: [...document.querySelectorAll(".act")].map((a) => `${a.dataset.act}${a.classList.contains("best") ? "*" : ""}`),
    folders: [...document.querySelectorAll(".tree > div")].map((d) => d.textContent),
    crumb: document.getElementById("crumb").textContent,
  }));
}

test("Home starts empty; the File screen judges each kind of file and routes its actions", async () => {
  await session.run(() => window.quellbox.app.go("home"));
  const home = await session.run(() => ({
    empty: document.querySelector("#recent .empty")?.textContent,
    tiles: [...document.querySelectorAll(".tile")].map((t) => t.dataset.tool),
  }));
  assert.equal(home.empty, "Files you open appear here, with the result of their last check.");
  assert.deepEqual(home.tiles, ["repair", "split", "merge", "convert", "topst", "frompst"]);
  await shot("home-empty");

  const sound = await fileScreen("sound.pst");
  assert.equal(sound.verdict, "Healthy: every block checked");
  assert.match(sound.stats[0], /^\d+\/messages$/);
  assert.match(sound.stats[1], /^\d+\/folders$/);
  assert.equal(sound.stats[3], "Outlook 2013 or later offline file/format");
  assert.deepEqual(sound.actions, ["viewer", "split", "dedup", "frompst", "merge"]);
  assert.ok(sound.folders.some((f) => f.startsWith(HOSTILE)), "the hostile folder name is text");
  assert.ok(sound.folders.some((f) => f === "Many250"));
  assert.equal(sound.crumb, "checked on this computer, never changed");
  await shot("file-sound");

  // Every action goes to its screen with this file.
  const targets = await session.run(async (p) => {
    const seen = [];
    for (const id of ["viewer", "split", "dedup", "frompst", "merge"]) {
      await window.quellbox.app.openPaths([p]);
      for (let i = 0; i < 300 && !document.querySelector(`[data-act="${id}"]`); i++) await new Promise((r) => setTimeout(r, 20));
      document.querySelector(`[data-act="${id}"]`).click();
      const c = window.quellbox.current();
      seen.push([c.screen, c.params.id ?? null, (c.params.item ?? c.params.items?.[0])?.path]);
      window.quellbox.app.go("home");
    }
    return seen;
  }, file("sound.pst"));
  assert.deepEqual(targets, [["viewer", null, file("sound.pst")], ["tool", "split", file("sound.pst")],
    ["tool", "dedup", file("sound.pst")], ["tool", "frompst", file("sound.pst")], ["tool", "merge", file("sound.pst")]]);

  const damaged = await fileScreen("damaged.pst");
  assert.match(damaged.verdict, /^Damaged: [\d,]+ problems? found$/);
  assert.deepEqual(damaged.actions, ["repair*", "viewer"]);
  assert.ok(damaged.issues.length >= 1);
  await shot("file-damaged");
  const repair = await session.run(() => (document.querySelector('[data-act="repair"]').click(), window.quellbox.current()));
  assert.deepEqual([repair.screen, repair.params.id], ["tool", "repair"]);

  // A password alone is no damage: the screens that ask for it come first.
  const locked = await fileScreen("locked.pst");
  assert.equal(locked.verdict, "Has a password");
  assert.deepEqual(locked.stats.map((s) => s.split("/").at(-1)), ["size", "format"]);
  assert.equal(locked.issues.length, 0);
  assert.deepEqual(locked.actions, ["viewer*", "split", "dedup", "frompst", "merge", "repair"]);

  const gone = await fileScreen("gone.pst");
  assert.equal(gone.verdict, "Cannot be read");
  assert.deepEqual(gone.stats.slice(0, 3), ["?/messages", "?/folders", "?/size"]);
  assert.deepEqual(gone.actions, ["repair*", "viewer"]);

  const other = await fileScreen("notpst.pst");
  assert.match(other.verdict, /^Damaged: 1 problem found$/);
  assert.equal(other.stats[3], "Outlook data file/format");

  // Home lists them newest first with the verdict of their last check.
  await session.run(() => window.quellbox.app.go("home"));
  const recent = await session.run(() => [...document.querySelectorAll("#recent .rf")].map((r) =>
    [r.querySelector(".nm").textContent, r.querySelector(".pill")?.textContent ?? ""]));
  assert.deepEqual(recent.slice(0, 5), [["notpst.pst", "Damaged"], ["gone.pst", "Damaged"], ["locked.pst", "Has a password"],
    ["damaged.pst", "Damaged"], ["sound.pst", "Healthy"]]);
  await shot("home-recent");
  assert.equal(await session.run(() => window.__pwned), null);
});

test("the viewer's password loop: empty does nothing, wrong asks again, right opens", async () => {
  await session.run((p) => window.quellbox.app.go("viewer", { item: { path: p, name: "locked.pst", kind: "pst", size: 1 } }),
    file("locked.pst"));
  await until(() => document.getElementById("vpwin"));
  assert.equal(await session.run(() => document.querySelector(".unlock-err")), null);
  await session.click("#vpw button[type=submit]");
  await painted(session);
  assert.equal(await session.run(() => !!document.getElementById("vpwin") && !document.querySelector(".unlock-err")), true);
  await session.click("#vpwin");
  await session.keys("wrong", ["Enter"]);
  const err = await until(() => document.querySelector(".unlock-err")?.textContent);
  assert.equal(err, "That password is not right. Passwords are case-sensitive: check Caps Lock.");
  await shot("viewer-password");
  await session.click("#vpwin");
  await session.keys("secret", ["Enter"]);
  const rows = await until(() => document.querySelectorAll("#vrows .message-row").length && [...document.querySelectorAll("#vrows .message-row b")].map((b) => b.textContent));
  assert.deepEqual(rows, ["Eve"]);
});

test("folders, paging by 100, fast search, stale answers dropped, damaged rows", async () => {
  await session.run((p) => window.quellbox.app.go("viewer", { item: { path: p, name: "sound.pst", kind: "pst", size: 1 } }),
    file("sound.pst"));
  await until(() => document.querySelectorAll("#vrows .message-row").length === 4);
  const start = await session.run(() => ({
    head: document.getElementById("vlh").textContent,
    on: document.querySelector(".vfr.on .nm").textContent,
    folders: [...document.querySelectorAll(".vfn .nm")].map((n) => n.textContent),
    subjects: [...document.querySelectorAll("#vrows .row2")].map((n) => n.textContent),
    unread: document.querySelectorAll("#vrows .message-row.unread").length,
  }));
  assert.equal(start.head, "Inbox4 messages");
  assert.equal(start.on, "Inbox");
  assert.ok(start.folders.includes(HOSTILE));
  assert.deepEqual(start.subjects.slice(0, 2), ["Newsletter with pictures", HOSTILE]);
  assert.equal(start.subjects[3], "(no subject)");
  assert.equal(start.unread, 1);

  // A folder chosen and left at once: its late answer never reaches the list.
  const stale = await session.run(async () => {
    const seen = [];
    const watch = new MutationObserver(() => {
      for (const b of document.querySelectorAll("#vrows .row2")) seen.push(b.textContent);
    });
    watch.observe(document.getElementById("vrows"), { childList: true, subtree: true });
    const click = (name) => [...document.querySelectorAll(".vfn")].find((b) => b.querySelector(".nm").textContent === name).click();
    click("Many");
    click("Inbox");
    for (let i = 0; i < 300 && document.querySelectorAll("#vrows .message-row").length !== 4; i++) await new Promise((r) => setTimeout(r, 20));
    await new Promise((r) => setTimeout(r, 300));
    watch.disconnect();
    return { many: seen.filter((s) => s.startsWith("Message ")).length, rows: document.querySelectorAll("#vrows .message-row").length };
  });
  assert.deepEqual(stale, { many: 0, rows: 4 });

  // Paging: 100 rows, then 100 more near the end, then the last 50, then nothing.
  const pages = await session.run(async () => {
    const rows = document.getElementById("vrows");
    [...document.querySelectorAll(".vfn")].find((b) => b.querySelector(".nm").textContent === "Many").click();
    // The list draws only the rows in view: it tells how many are loaded.
    const count = () => Number(rows.dataset.rows ?? 0);
    const wait = async (n) => { for (let i = 0; i < 300 && count() !== n; i++) await new Promise((r) => setTimeout(r, 20)); };
    await wait(100);
    const batches = [count()];
    let seen = count();
    const watch = new MutationObserver(() => {
      if (count() > seen) batches.push(count() - seen);
      seen = count();
    });
    watch.observe(rows, { attributes: true, attributeFilter: ["data-rows"] });
    for (let i = 0; i < 60; i++) {
      rows.scrollTop = rows.scrollHeight;
      rows.dispatchEvent(new Event("scroll"));
      await new Promise((r) => setTimeout(r, 20));
    }
    await wait(250);
    await new Promise((r) => setTimeout(r, 200));
    watch.disconnect();
    return { batches, head: document.getElementById("vlh").textContent, last: rows.querySelector(".message-row:last-child .row2").textContent };
  });
  assert.deepEqual(pages.batches, [100, 100, 50], "pages at offsets 0, 100 and 200, none after");
  assert.equal(pages.head, "Many250 messages");
  assert.equal(pages.last, "Message 249");

  // Typed fast: one load 300 ms after the last key.
  await session.run(() => {
    window.__loads = 0;
    new MutationObserver(() => { if (document.getElementById("vprog")) window.__loads += 1; })
      .observe(document.getElementById("vrows"), { childList: true });
  });
  // Typed in the page, one input a character with no pause between them:
  // keys sent through the driver can lag past the pause on a busy machine.
  await session.run(() => {
    const q = document.getElementById("vq");
    q.focus();
    for (const ch of "message 24") {
      q.value += ch;
      q.dispatchEvent(new Event("input", { bubbles: true }));
    }
  });
  // However long the answer takes; a second load would start 300 ms after
  // the last input, well within the wait after it.
  const head = await until(() => / match$/.test(document.getElementById("vlh").textContent) &&
    document.getElementById("vlh").textContent);
  assert.equal(head, "Many11 of 250 match");
  await session.run(() => new Promise((r) => setTimeout(r, 400)));
  assert.equal(await session.run(() => window.__loads), 1);

  // The whole file: the same query over every folder, with the folder named.
  await session.click('#vscope [data-v="file"]');
  const whole = await until(() => document.querySelector("#vrows .row3") && {
    head: document.getElementById("vlh").textContent, folder: document.querySelector("#vrows .row3").textContent,
    marked: document.querySelectorAll(".vfr.on").length });
  assert.deepEqual(whole, { head: "Whole file11 of 11 match", folder: "Many", marked: 0 });
  await session.run(() => { const q = document.getElementById("vq"); q.value = "   "; q.dispatchEvent(new Event("input")); });
  const blank = await until(() => /every folder/.test(document.getElementById("vrows").textContent) && document.getElementById("vrows").textContent);
  assert.equal(blank, "Type a subject or a sender to search every folder of the file.");
  await session.run(() => { const q = document.getElementById("vq"); q.value = ""; q.dispatchEvent(new Event("input")); });
  await session.click('#vscope [data-v="folder"]');

  // A message whose subnode tree is damaged is listed as damaged.
  await session.run((p) => window.quellbox.app.go("viewer", { item: { path: p, name: "damaged.pst", kind: "pst", size: 1 } }),
    file("damaged.pst"));
  const listed = await until(() => document.querySelectorAll("#vrows .message-row").length === 2 &&
    [...document.querySelectorAll("#vrows .row2")].map((r) => r.textContent));
  assert.deepEqual(listed, ["Whole", "Damaged summary"]);
  await session.run(() => document.querySelectorAll("#vrows .message-row")[1].click());
  const note = await until(() => document.querySelector("#vr .note.bad")?.textContent);
  assert.match(note, /^This message cannot be opened/);
});

test("the reading pane: inline image, remote image blocked until asked, inert link and script", async () => {
  await session.run((p) => window.quellbox.app.go("viewer", { item: { path: p, name: "sound.pst", kind: "pst", size: 1 } }),
    file("sound.pst"));
  await until(() => document.querySelectorAll("#vrows .message-row").length === 4).catch(async (e) => {
    throw new Error(`${e.message}: ${await session.run(() => document.querySelector(".vw").textContent)}`);
  });
  await session.run(() => document.querySelector("#vrows .message-row").click());
  const pane = await until(() => document.querySelector("#rbody iframe") && {
    subject: document.querySelector(".rhead h3").textContent,
    who: document.querySelector(".rwho").textContent,
    chips: [...document.querySelectorAll(".achip")].map((c) => `${c.querySelector(".ft").textContent}:${c.title}`),
    bar: document.querySelector(".rbar")?.textContent,
    sandbox: document.querySelector("#rbody iframe").getAttribute("sandbox"),
    referrer: document.querySelector("#rbody iframe").getAttribute("referrerpolicy"),
    src: document.querySelector("#rbody iframe").src,
  });
  assert.equal(pane.subject, "Newsletter with pictures High importance");
  assert.equal(pane.who, "Ada Lovelace <sender@example.org>To: Reader");
  assert.deepEqual(pane.chips, ["PNG:Save logo.png", "PDF:Save report.pdf"]);
  assert.equal(pane.bar, "Remote images are blocked to protect your privacy.Show images");
  assert.equal(pane.sandbox, "");
  assert.equal(pane.referrer, "no-referrer");
  assert.match(pane.src, /^mailview:\/\/localhost\/\?n=\d+-\d+$/);
  // The frame's document as the application serves it: the image inlined.
  await session.run(() => new Promise((r) => setTimeout(r, 500)));
  assert.equal(hits.pixel, 0, "no remote fetch before Show images");
  await shot("viewer-message");

  const frame = await session.find("#rbody iframe");
  await session.frame(frame);
  let framed;
  try {
    framed = await session.run(() => ({ logo: document.getElementById("logo").src.slice(0, 22), top: document.getElementById("top").textContent }));
    await session.click("#link");
  } finally {
    await session.parentFrame();
  }
  assert.deepEqual(framed, { logo: "data:image/png;base64,", top: "Hello reader" });
  await session.run(() => new Promise((r) => setTimeout(r, 300)));
  assert.equal(hits.link, 0, "the link leads nowhere");
  const refused = await session.run(() => window.__QUELLBOX_VIOLATIONS__.map((v) => v.directive));
  assert.deepEqual(refused, ["frame-src"], "the page's policy refused the link's navigation");
  assert.equal(await session.run(() => window.__pwned ?? null), null, "the message's script never ran");

  await session.click("[data-remote]");
  await until(() => document.querySelector("#rbody iframe") && !document.querySelector(".rbar"));
  for (let i = 0; i < 100 && hits.pixel === 0; i++) await new Promise((r) => setTimeout(r, 20));
  assert.equal(hits.pixel, 1, "one fetch after Show images");

  // The next message blocks again; windows-1252 bytes read as that code page.
  await session.run(() => document.querySelectorAll("#vrows .message-row")[2].click());
  await until(() => document.querySelector("#rbody iframe"));
  assert.equal(await session.run(() => !!document.querySelector(".rbar")), false);
  // The hostile message is text everywhere.
  await session.run(() => document.querySelectorAll("#vrows .message-row")[1].click());
  const hostile = await until(() => document.querySelector("#rbody .txt")?.textContent &&
    { h: document.querySelector(".rhead h3").textContent, body: document.querySelector("#rbody .txt").textContent });
  assert.equal(hostile.h, HOSTILE);
  assert.equal(hostile.body, `Body ${HOSTILE}`);
  await session.run(() => document.querySelectorAll("#vrows .message-row")[3].click());
  const empty = await until(() => document.querySelector("#rbody .txt")?.textContent);
  assert.equal(empty, "(This message has no text.)");
  assert.equal(await session.run(() => window.__pwned ?? null), null);
});

test("an attachment is saved through the real save dialog", async () => {
  await session.run(() => document.querySelector("#vrows .message-row").click());
  await until(() => document.querySelector('.achip[data-att="1"]'));
  const target = file("saved-report.pdf");
  await session.run(() => { document.querySelector('.achip[data-att="1"]').click(); });
  const rect = await session.rect();
  const centre = [rect.x + Math.round(rect.width / 2), rect.y + Math.round(rect.height / 2)].map(String);
  const child = spawn(process.env.QUELLBOX_XTEST, ["type", ...centre, "<ctrl+a>", target, "<Return>"], { stdio: "inherit" });
  assert.equal(await new Promise((resolve) => child.once("exit", resolve)), 0, "the dialog took the keys");
  const said = await until(() => document.querySelector(".toast")?.textContent);
  assert.equal(said, `Saved to ${target}`);
  assert.equal(fs.readFileSync(target, "utf8"), "%PDF-1.4 a small report");
});

test("one pane at a time at 860 px; screenshots at each width", async () => {
  const rect = await session.rect();
  const seen = {};
  for (const width of [1101, 1100, 861, 860]) {
    await session.setRect({ width, height: 820 });
    await painted(session);
    seen[width] = await session.run(() => ["vf", "vl", "vr"].map((c) => getComputedStyle(document.querySelector(`.vw > .${c}`)).display !== "none"));
    await shot(`viewer-${width}`);
  }
  assert.deepEqual(seen[1101], [true, true, true]);
  assert.deepEqual(seen[861], [true, true, true]);
  assert.deepEqual(seen[860], [false, false, true], "the reading pane of the open message");
  await session.run(() => document.querySelector(".rhead .back").click());
  assert.deepEqual(await session.run(() => ["vf", "vl", "vr"].map((c) => getComputedStyle(document.querySelector(`.vw > .${c}`)).display !== "none")),
    [false, true, false]);
  await session.click("#vfbtn");
  assert.deepEqual(await session.run(() => ["vf", "vl", "vr"].map((c) => getComputedStyle(document.querySelector(`.vw > .${c}`)).display !== "none")),
    [true, false, false]);
  await shot("viewer-860-folders");
  // Opening another file in one-pane mode: the password form is the pane shown.
  await session.run((p) => window.quellbox.app.go("viewer", { item: { path: p, name: "locked.pst", kind: "pst", size: 1 } }),
    file("locked.pst"));
  assert.equal(await until(() => document.getElementById("vpwin")?.getClientRects().length), 1);
  await shot("viewer-860-password");
  for (const width of [1101, 1100, 861, 860]) {
    await session.setRect({ width, height: 820 });
    await session.run(() => window.quellbox.app.go("home"));
    await painted(session);
    await shot(`home-${width}`);
    await fileScreen("sound.pst");
    await painted(session);
    await shot(`file-${width}`);
  }
  await session.setRect({ width: rect.width, height: rect.height, x: rect.x, y: rect.y });
  assert.deepEqual(await session.run(() => window.__QUELLBOX_VIOLATIONS__.map((v) => v.directive)), ["frame-src"],
    "nothing refused but the message's link");
});
