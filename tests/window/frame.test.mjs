// The page's frame in the real window against the real application: routing
// of dropped and picked files with their toasts, titles and the marked
// sidebar entry, the keys, the palette, the update offer against a loopback
// update service, the job watcher's toast, hostile file names, the layout at
// the window widths that change it (screenshots kept), reduced motion, and a
// console without errors at the end.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";

import { artifacts, painted, ready, shotsAt, startApp } from "./app.mjs";

const DONT_MIX = "Drop PST files on their own, or EML, MSG and MBOX files together.";
const ONLY_MAIL = "Quellbox opens PST, OST, EML, MSG and MBOX files, and folders of them.";
const HOSTILE = `<img src=x onerror="window.__pwned=1">&'q".pst`;

let run;
let session;
let files;
let opened;  // what the stand-in browser was asked to open, one address a line
const updates = { answer: { status: 200, body: "{}" }, hits: 0, server: null, base: "" };

/** Files of each kind, as classify sorts them (by name and, for extensionless ones, contents). */
function makeFiles() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "quellbox-frame-"));
  const write = (name, bytes) => {
    fs.writeFileSync(path.join(dir, name), bytes);
    return path.join(dir, name);
  };
  fs.mkdirSync(path.join(dir, "saved"));
  fs.writeFileSync(path.join(dir, "saved", "one.eml"), "Subject: a\r\n\r\nbody\r\n");
  return {
    dir,
    pst: write("Mail.pst", Buffer.alloc(2048)),
    pst2: write("Archive 2019.pst", Buffer.alloc(1024)),
    pst3: write("Old.pst", Buffer.alloc(512)),
    ost: write("Offline.ost", Buffer.alloc(4096)),
    ost2: write("Other.ost", Buffer.alloc(4096)),
    eml: write("note.eml", "Subject: a\r\n\r\nbody\r\n"),
    msg: write("memo.msg", Buffer.alloc(600)),
    mbox: write("Takeout.mbox", "From a@example.org Mon Jan  1 00:00:00 2024\n"),
    txt: write("readme.txt", "just text"),
    txt2: write("list.csv", "a,b"),
    folder: path.join(dir, "saved"),
    hostile: write(HOSTILE, Buffer.alloc(100)),
  };
}

/** A browser for https addresses that only writes down what it was given. */
function standInBrowser(homeDir) {
  const log = path.join(homeDir, "opened.txt");
  const script = path.join(homeDir, "browser.sh");
  fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`, { mode: 0o755 });
  fs.mkdirSync(path.join(homeDir, "data", "applications"), { recursive: true });
  fs.writeFileSync(path.join(homeDir, "data", "applications", "quellbox-test-browser.desktop"),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${script} %u\nMimeType=x-scheme-handler/https;\n`);
  fs.writeFileSync(path.join(homeDir, "config", "mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/https=quellbox-test-browser.desktop\n");
  return log;
}

before(async () => {
  files = makeFiles();
  updates.server = http.createServer((request, response) => {
    updates.hits += 1;
    const { status, body, reset } = updates.answer;
    if (reset) return request.socket.destroy();  // as an unreachable service: no answer at all
    response.writeHead(status, { "content-type": "application/json", "access-control-allow-origin": "*" });
    response.end(body);
  });
  await new Promise((resolve) => updates.server.listen(0, "127.0.0.1", resolve));
  updates.base = `http://127.0.0.1:${updates.server.address().port}`;
  updates.answer = { status: 200, body: JSON.stringify({ version: "0.1.3", download: "/downloads/desktop/x" }) };
  run = await startApp({
    env: { QUELLBOX_UPDATE_API: updates.base },
    prepare: (homeDir) => (opened = standInBrowser(homeDir)),
  });
  session = run.session;
  await recordTimers();
});

after(async () => {
  await run?.stop();
  updates.server?.close();
  if (files) fs.rmSync(files.dir, { recursive: true, force: true });
});

// The page's timers are watched (not changed) so a toast's time can be read
// without waiting it out: each setTimeout's delay is kept in order.
function recordTimers() {
  return session.run(() => {
    if (window.__delays) return;
    window.__delays = [];
    const original = window.setTimeout.bind(window);
    window.setTimeout = (fn, ms, ...rest) => {
      window.__delays.push(ms);
      return original(fn, ms, ...rest);
    };
  });
}

/**
 * Opens each list of paths from Home, as a drop or a pick would, and tells
 * where the page went and what it said, with the delay of each timer the
 * page set meanwhile.
 */
function openEach(lists) {
  return session.run(async (lists) => {
    const seen = [];
    for (const paths of lists) {
      window.quellbox.app.go("home");
      document.querySelector(".toast")?.remove();
      window.__delays.length = 0;
      await window.quellbox.app.openPaths(paths);
      const current = window.quellbox.current();
      seen.push({
        screen: current.screen,
        params: JSON.parse(JSON.stringify(current.params)),
        toast: document.querySelector(".toast")?.textContent ?? null,
        toasts: document.querySelectorAll(".toast").length,
        delays: window.__delays.slice(),
      });
    }
    return seen;
  }, lists);
}

const openPaths = async (paths) => (await openEach([paths]))[0];

function goHome() {
  return session.run(() => window.quellbox.app.go("home"));
}

/** A person's drag of `paths` from a stand-in file manager onto the middle of the window. */
async function drag(...paths) {
  const rect = await session.rect();
  const target = [rect.x + Math.round(rect.width / 2), rect.y + Math.round(rect.height / 2)];
  const source = spawn(process.env.QUELLBOX_XTEST, ["drag", ...target.map(String), ...paths], { stdio: "inherit" });
  assert.equal(await new Promise((resolve) => source.once("exit", resolve)), 0, "the drag ended with a drop");
}

/** Keys typed into the dialog the page opened (GTK's file chooser). */
async function typeIntoDialog(...keys) {
  const rect = await session.rect();
  const centre = [rect.x + Math.round(rect.width / 2), rect.y + Math.round(rect.height / 2)].map(String);
  const child = spawn(process.env.QUELLBOX_XTEST, ["type", ...centre, ...keys], { stdio: "inherit" });
  assert.equal(await new Promise((resolve) => child.once("exit", resolve)), 0, "a dialog opened and took the keys");
}

const kinds = (items) => items.map((i) => `${i.name}:${i.kind}`);

test("dragged files are routed by kind, with the overlay shown while they hover", async () => {
  await goHome();
  await session.run(() => {
    const over = document.getElementById("over");
    window.__overlay = [];
    new MutationObserver(() => window.__overlay.push(over.hidden)).observe(over, { attributes: true, attributeFilter: ["hidden"] });
  });
  const waitFor = (screen) => session.run(async (screen) => {
    for (let i = 0; i < 200 && window.quellbox.current().screen !== screen && !document.querySelector(".toast"); i++) {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    const current = window.quellbox.current();
    return { screen: current.screen, params: JSON.parse(JSON.stringify(current.params)),
      toast: document.querySelector(".toast")?.textContent ?? null, overlay: window.__overlay,
      hidden: document.getElementById("over").hidden };
  }, screen);

  await drag(files.ost);
  let seen = await waitFor("file");
  assert.equal(seen.screen, "file");
  assert.equal(seen.params.item.path, files.ost);
  assert.equal(seen.params.item.kind, "ost");
  assert.equal(seen.overlay[0], false, "shown on enter");
  assert.equal(seen.overlay.at(-1), true, "hidden on the drop");
  assert.equal(seen.hidden, true);

  await goHome();
  await drag(files.eml, files.txt);
  seen = await waitFor("tool");
  assert.deepEqual([seen.screen, seen.params.id, kinds(seen.params.items)], ["tool", "topst", ["note.eml:eml"]]);

});

test("every way of combining kinds reaches its screen or its toast, toasts for 3200 ms", async () => {
  const f = files;
  const cases = [
    ["one pst", [f.pst], "file", (p) => p.item.name === "Mail.pst" && p.item.size === 2048],
    ["one ost", [f.ost], "file", (p) => p.item.kind === "ost"],
    ["three psts", [f.pst, f.pst2, f.pst3], "tool",
      (p) => p.id === "merge" && kinds(p.items).join() === "Mail.pst:pst,Archive 2019.pst:pst,Old.pst:pst"],
    ["two osts", [f.ost, f.ost2], DONT_MIX],
    ["pst and ost", [f.pst, f.ost], DONT_MIX],
    ["pst and eml", [f.pst, f.eml], DONT_MIX],
    ["pst and text", [f.pst, f.txt], DONT_MIX],
    ["one folder", [f.folder], "tool", (p) => p.id === "topst" && kinds(p.items).join() === "saved:folder"],
    ["mail of every kind with text", [f.txt, f.mbox, f.msg, f.eml], "tool",
      (p) => p.id === "topst" && kinds(p.items).join() === "Takeout.mbox:mbox,memo.msg:msg,note.eml:eml"],
    ["text only", [f.txt, f.txt2], ONLY_MAIL],
  ];
  const answers = await openEach(cases.map(([, paths]) => paths));
  for (const [i, [name, , expected, check]] of cases.entries()) {
    const seen = answers[i];
    if (check) {
      assert.equal(seen.screen, expected, name);
      assert.ok(check(seen.params), `${name}: ${JSON.stringify(seen.params)}`);
      assert.equal(seen.toast, null, name);
    } else {
      assert.equal(seen.screen, "home", `${name} stays`);
      assert.equal(seen.toast, expected, name);
      assert.equal(seen.toasts, 1, name);
      assert.deepEqual(seen.delays, [3200], name);
    }
  }
  // A second toast replaces the first at once.
  const twice = await session.run(async (paths) => {
    await window.quellbox.app.openPaths(paths[0]);
    await window.quellbox.app.openPaths(paths[1]);
    return [...document.querySelectorAll(".toast")].map((t) => t.textContent);
  }, [[f.txt], [f.pst, f.ost]]);
  assert.deepEqual(twice, [DONT_MIX]);
  assert.deepEqual((await openPaths([])).toast, null, "an empty list does nothing");
});

test("a screen's drop handler takes the files first, and a false answer lets them through", async () => {
  const seen = await session.run(async (paths) => {
    const app = window.quellbox.app;
    const results = [];
    for (const answer of [true, false]) {
      app.go("jobs");
      const given = [];
      app.dropHandler = (items) => (given.push(...items.map((i) => i.kind)), answer);
      document.querySelector(".toast")?.remove();
      await app.openPaths(paths);
      results.push({ answer, given, screen: window.quellbox.current().screen, toast: !!document.querySelector(".toast") });
    }
    return results;
  }, [files.pst]);
  assert.deepEqual(seen, [
    { answer: true, given: ["pst"], screen: "jobs", toast: false },
    { answer: false, given: ["pst"], screen: "file", toast: false },
  ]);
});

test("each sidebar entry shows its screen, titles the document and is the one marked", async () => {
  const before = await session.run(() => window.__QUELLBOX_VIOLATIONS__.length);
  const entries = [
    ["home", null, "Quellbox", "Home", ""],
    ["viewer", null, "Viewer - Quellbox", "Viewer", "Read mail and save attachments"],
    ["jobs", null, "Jobs - Quellbox", "Jobs", ""],
    ["tool", "repair", "Repair - Quellbox", "Repair", "Recover mail from a damaged PST into a new file"],
    ["tool", "split", "Split - Quellbox", "Split", "Cut a big PST into smaller files"],
    ["tool", "merge", "Merge - Quellbox", "Merge", "Join several PST files into one"],
    ["tool", "dedup", "Remove duplicates - Quellbox", "Remove duplicates", "Save a copy without repeated messages"],
    ["tool", "convert", "OST to PST - Quellbox", "OST to PST", "Turn an Outlook offline file into a PST any Outlook opens"],
    ["tool", "topst", "EML, MSG, MBOX to PST - Quellbox", "EML, MSG, MBOX to PST", "Make a PST for Outlook from saved emails or a mail export"],
    ["tool", "frompst", "PST to EML, MBOX, MSG - Quellbox", "PST to EML, MBOX, MSG", "Save a PST's mail as EML, MBOX or MSG files, in one ZIP"],
  ];
  const selector = (go, id) => (id ? `#side .nav[data-tool="${id}"]` : `#side .nav[data-go="${go}"]`);
  // A person's clicks on two entries; the others clicked from the page.
  for (const [go, id, title] of [entries[4], entries[1]]) {
    await session.click(selector(go, id));
    assert.equal(await session.title(), title);
  }
  const shown = await session.run((selectors) => selectors.map((css) => {
    document.querySelector(css).click();
    return {
      current: window.quellbox.current(),
      title: document.title,
      ttl: document.getElementById("ttl").textContent,
      crumb: document.getElementById("crumb").textContent,
      marked: [...document.querySelectorAll("#side .nav.on")].map((n) => n.getAttribute("data-tool") ?? n.getAttribute("data-go")),
      current_attr: [...document.querySelectorAll('#side [aria-current="page"]')].length,
      flush: document.getElementById("view").classList.contains("flush"),
    };
  }), entries.map(([go, id]) => selector(go, id)));
  for (const [i, [go, id, title, heading, crumb]] of entries.entries()) {
    const seen = shown[i];
    assert.equal(seen.title, title);
    assert.deepEqual(seen.current, { screen: go, params: id ? { id } : {} });
    assert.deepEqual([seen.ttl, seen.crumb], [heading, crumb]);
    assert.deepEqual(seen.marked, [id ?? go]);
    assert.equal(seen.current_attr, 1);
    assert.equal(seen.flush, go === "viewer", "only the viewer's view is flush");
  }
  const file = await openPaths([files.pst]);
  assert.equal(file.screen, "file");
  assert.equal(await session.title(), "File - Quellbox");
  assert.equal(await session.run(() => document.querySelectorAll("#side .nav.on, #side [aria-current]").length), 0);
  assert.equal(await session.run(() => window.__QUELLBOX_VIOLATIONS__.length), before, "no policy violation on any screen");

  // Leaving a screen calls its leave hook once, also for the same screen again.
  const left = await session.run(() => {
    const app = window.quellbox.app;
    let calls = 0;
    app.go("jobs");
    app.onLeave = () => calls++;
    app.go("jobs");
    app.go("home");
    return calls;
  });
  assert.equal(left, 1);
});

test("Ctrl+K, Ctrl+Shift+K, Meta+K and the search button open one palette", async () => {
  await goHome();
  const state = () => session.run(() => ({
    palettes: document.querySelectorAll(".pal").length,
    focused: document.activeElement?.getAttribute("aria-label"),
  }));
  for (const chord of [["Control", "k"], ["Control", "Shift", "K"], ["Meta", "k"]]) {
    await session.keys(chord);
    assert.deepEqual(await state(), { palettes: 1, focused: "Search tools, files and actions" }, chord.join("+"));
    await session.keys(chord);
    assert.equal((await state()).palettes, 1, "no second palette");
    await session.keys(["Escape"]);
    assert.equal((await state()).palettes, 0);
  }
  await session.click("#kbtn");
  assert.equal((await state()).palettes, 1);
  // A click on the backdrop outside the box closes it; one inside does not.
  await session.click(".pal .q");
  assert.equal((await state()).palettes, 1);
  await session.run(() => document.querySelector(".pal").dispatchEvent(new MouseEvent("click", { bubbles: true })));
  assert.equal((await state()).palettes, 0);
});

test("the palette is worked with the keyboard: typing, arrows, Enter and Escape", async () => {
  await goHome();
  await session.run(() => localStorage.removeItem("quellbox.recent"));
  const shown = () => session.run(() => ({
    labels: [...document.querySelectorAll(".pal .it")].map((b) => b.querySelector("span").textContent),
    on: [...document.querySelectorAll(".pal .it")].findIndex((b) => b.classList.contains("on")),
    none: document.querySelector(".pal .none")?.textContent ?? null,
    open: !!document.querySelector(".pal"),
  }));
  await session.keys(["Control", "k"]);
  let seen = await shown();
  assert.deepEqual(seen.labels, ["Repair", "Split", "Merge", "Remove duplicates", "OST to PST", "EML, MSG, MBOX to PST",
    "PST to EML, MBOX, MSG", "Open a file", "Home", "Viewer", "Jobs"]);
  assert.equal(seen.on, 0);
  await session.keys(["ArrowUp"]);
  assert.equal((await shown()).on, 0, "ArrowUp on the first keeps it");
  await session.keys("eml  TO pst");
  seen = await shown();
  assert.deepEqual(seen.labels, ["EML, MSG, MBOX to PST", "PST to EML, MBOX, MSG"]);
  await session.keys(["ArrowDown"], ["ArrowDown"], ["ArrowDown"]);
  assert.equal((await shown()).on, 1, "ArrowDown on the last keeps it");
  await session.keys(["Enter"]);
  assert.equal((await shown()).open, false);
  assert.deepEqual(await session.run(() => window.quellbox.current()), { screen: "tool", params: { id: "frompst" } });
  assert.equal(await session.title(), "PST to EML, MBOX, MSG - Quellbox");

  await session.keys(["Control", "k"], "zebra");
  seen = await shown();
  assert.deepEqual(seen.labels, []);
  assert.equal(seen.none, "Nothing matches. Try a file type (pst, ost, eml) or a word like damaged, split or duplicates.");
  await session.keys(["Enter"]);
  assert.equal((await shown()).open, false);
  assert.equal(await session.run(() => window.quellbox.current().params.id), "frompst", "nothing ran");

  await session.keys(["Control", "k"], "jobs");
  await session.keys(["Escape"]);
  assert.equal(await session.run(() => window.quellbox.current().params.id), "frompst", "Escape runs nothing");
  await session.keys(["Control", "k"], "viewer", ["Enter"]);
  assert.equal(await session.title(), "Viewer - Quellbox");
});

test("recent files are offered by the palette and open through the routing", async () => {
  const records = [
    { path: files.pst2, name: "Archive 2019.pst", kind: "pst", size: 1024, at: 2 },
    { path: "/mail/damaged/old.pst", name: "old.pst", kind: "pst", size: 1, at: 1 },
  ];
  // From Home: the viewer's start view would take the opened file for itself.
  await goHome();
  await session.run((records) => localStorage.setItem("quellbox.recent", JSON.stringify(records)), records);
  await session.keys(["Control", "k"], "damaged");
  const labels = await session.run(() => [...document.querySelectorAll(".pal .it span")].map((s) => s.textContent));
  assert.deepEqual(labels, ["Repair", "Open recent: old.pst"]);
  await session.keys(["Escape"], ["Control", "k"], "2019", ["Enter"]);
  const current = await session.run(async () => {
    for (let i = 0; i < 100 && window.quellbox.current().screen !== "file"; i++) await new Promise((r) => setTimeout(r, 20));
    return window.quellbox.current();
  });
  assert.equal(current.screen, "file");
  assert.equal(current.params.item.path, files.pst2);
  // A stored value that is no JSON reads as no recent files.
  await session.run(() => localStorage.setItem("quellbox.recent", "{not json"));
  await session.keys(["Control", "k"], "recent");
  assert.equal(await session.run(() => document.querySelectorAll(".pal .it").length), 0);
  await session.keys(["Escape"]);
  await session.run(() => localStorage.removeItem("quellbox.recent"));
});

test("Ctrl+O opens the dialog for mail files, also from a text field, and routes the choice", async () => {
  await goHome();
  await session.run(() => {
    const field = document.createElement("input");
    field.id = "field";
    document.getElementById("view").append(field);
    field.focus();
  });
  await session.keys(["Control", "o"]);
  await typeIntoDialog("<ctrl+l>", files.ost, "<Return>");
  const current = await session.run(async () => {
    for (let i = 0; i < 200 && window.quellbox.current().screen !== "file"; i++) await new Promise((r) => setTimeout(r, 20));
    return window.quellbox.current();
  });
  assert.equal(current.screen, "file");
  assert.equal(current.params.item.path, files.ost);

  // A cancelled dialog changes nothing.
  await session.keys(["Control", "o"]);
  await typeIntoDialog("<Escape>");
  await painted(session);
  assert.equal(await session.run(() => window.quellbox.current().screen), "file");
});

/** Reloads the page with the service answering `answer`; gives the banner's state once the page has its answer. */
async function offerWith(answer) {
  updates.answer = answer;
  const hits = updates.hits;
  await noViolations();  // what this page saw is gone with the reload
  await session.navigate("app://localhost/index.html");
  await ready(session);
  await recordTimers();
  for (let i = 0; i < 200 && updates.hits === hits; i++) await new Promise((r) => setTimeout(r, 20));
  assert.ok(updates.hits > hits, "the page asked the service");
  // The page's own request was answered (or failed) before this one of the
  // same address; once this one settles, so has the page's.
  return session.run(async (url) => {
    await fetch(url, { cache: "no-store" }).then((r) => r.text(), () => null);
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const banner = document.querySelector(".upd");
    return banner && {
      text: banner.querySelector("span").textContent,
      buttons: [...banner.querySelectorAll("button")].map((b) => `${b.textContent}:${b.className}`),
      role: banner.getAttribute("role"),
      first: document.querySelector(".main").firstElementChild === banner,
    };
  }, `${updates.base}/downloads/desktop/latest.json`);
}

test("the update banner offers a newer version from the service, and only that", async () => {
  const json = (body) => ({ status: 200, body: JSON.stringify(body) });
  const notes = "Faster splits & <b>fixes</b> ".repeat(15);  // 300 characters
  const banner = await offerWith(json({ version: "0.1.10", download: "/downloads/desktop/quellbox-0.1.10", notes }));
  assert.deepEqual(banner, {
    text: `Quellbox 0.1.10 is available: ${notes.slice(0, 200)}`,
    buttons: ["Download:btn sun small", "Later:btn ghost small"],
    role: "status",
    first: true,
  });
  await painted(session);
  fs.writeFileSync(path.join(artifacts, "frame-update-banner.png"), await session.screenshot());

  // Download opens the site's page in the browser and leaves the banner.
  await session.click(".upd .btn.sun");
  for (let i = 0; i < 200 && !fs.existsSync(opened); i++) await new Promise((r) => setTimeout(r, 25));
  assert.equal(fs.readFileSync(opened, "utf8"), "https://quellbox.app/downloads/desktop/quellbox-0.1.10\n");
  assert.equal(await session.run(() => document.querySelectorAll(".upd").length), 1);
  // The banner stays over every screen; Later removes it.
  await session.run(() => window.quellbox.app.go("jobs"));
  assert.equal(await session.run(() => document.querySelectorAll(".upd").length), 1);
  await session.click(".upd .btn.ghost");
  assert.equal(await session.run(() => document.querySelectorAll(".upd").length), 0);

  const noNotes = await offerWith(json({ version: "1.0.0", download: "/downloads/desktop/x" }));
  assert.equal(noNotes.text, "Quellbox 1.0.0 is available.");

  const none = [
    ["the same version", json({ version: "0.1.3", download: "/downloads/desktop/x" })],
    ["a letter before", json({ version: "v0.2.0", download: "/downloads/desktop/x" })],
    ["a whole address to download", json({ version: "0.2.0", download: "https://evil.example/downloads/desktop/x" })],
    ["a path off the download pages", json({ version: "0.2.0", download: "/downloads/desktop/../../login" })],
    ["a body that is no JSON", { status: 200, body: "<html>maintenance</html>" }],
    ["a failure status", { status: 404, body: JSON.stringify({ version: "9.9.9", download: "/downloads/desktop/x" }) }],
    ["no answer at all", { reset: true }],
  ];
  for (const [name, answer] of none) assert.equal(await offerWith(answer), null, name);
  updates.answer = json({ version: "0.1.3", download: "/downloads/desktop/x" });
});

test("a job that ends elsewhere is told once per status, never on the Jobs screen nor when stopped", async () => {
  // The application's own event entry, as the shell calls it for every job change.
  // Gives the delays of the timers the page set while it took the event.
  const send = (job) => session.run((json) => {
    window.__delays.length = 0;
    window.__QUELLBOX_EVENT__("job", json);
    return window.__delays.slice();
  }, JSON.stringify(job));
  const state = () => session.run(() => {
    const nav = document.querySelector('#side .nav[data-go="jobs"]');
    const toast = document.querySelector(".toast");
    toast?.remove();
    return {
      badge: nav.querySelector(".badge")?.textContent ?? null,
      dots: nav.querySelectorAll(".dot").length,
      toast: toast?.textContent ?? null,
    };
  });
  const job = (id, status, title = `Repair ${HOSTILE}`) => ({ id, op: "repair", title, outputs: [], status, stage: null,
    done: 0, total: 0, queued_at: 1, started_at: null, finished_at: null, report: null, error: null });

  await session.run(() => window.quellbox.app.go("viewer"));
  await send(job(1, "waiting"));
  assert.deepEqual(await state(), { badge: "1", dots: 1, toast: null });
  await send(job(2, "running"));
  assert.deepEqual(await state(), { badge: "2", dots: 1, toast: null });
  assert.deepEqual(await send(job(1, "passed")), [5000], "the finish toast stays 5000 ms");
  assert.deepEqual(await state(), { badge: "1", dots: 1, toast: `Repair ${HOSTILE}: passed. See Jobs for the result.` });
  await send(job(1, "passed"));
  assert.equal((await state()).toast, null, "the same status again is not told again");
  await send(job(1, "warnings"));
  assert.equal((await state()).toast, `Repair ${HOSTILE}: done, with notes. See Jobs for the result.`);
  await send(job(2, "cancelled"));
  assert.deepEqual(await state(), { badge: null, dots: 0, toast: null });

  await session.run(() => window.quellbox.app.go("jobs"));
  await send(job(3, "running", "Split big.pst"));
  await send(job(3, "failed", "Split big.pst"));
  assert.equal((await state()).toast, null, "nothing while the Jobs screen shows");
  await session.run(() => window.quellbox.app.go("home"));
  await send(job(3, "failed", "Split big.pst"));
  assert.equal((await state()).toast, null, "nor later for the status seen there");
  await send(job(4, "incomplete", "Merge"));
  assert.equal((await state()).toast, "Merge: not fully checked. See Jobs for the result.");
  assert.equal(await session.run(() => window.__pwned ?? null), null);

  // Clearing finished jobs keeps the unfinished ones counted.
  await send(job(5, "running", "Dedup"));
  await session.run(() => window.__QUELLBOX_EVENT__("jobs-cleared", ""));
  assert.equal((await state()).badge, "1");
  await send(job(5, "passed", "Dedup"));
});

test("hostile file names are shown as text on every screen, in titles, lists, the palette and toasts", async () => {
  const name = path.basename(files.hostile);
  const file = await openPaths([files.hostile]);
  assert.equal(file.screen, "file");
  const shownFile = await session.run(() => ({
    names: [...document.querySelectorAll("#view .fhead h3")].map((b) => b.textContent),
    images: document.querySelectorAll("#view img, #side img, .top img").length,
  }));
  assert.deepEqual(shownFile, { names: [name], images: 0 });

  const merge = await openPaths([files.hostile, files.pst]);
  assert.equal(merge.params.id, "merge");
  assert.deepEqual(await session.run(() => [...document.querySelectorAll("#view .fi b")].map((b) => b.textContent)), [name, "Mail.pst"]);

  await session.run((name) => window.quellbox.app.go("viewer", { item: { path: `/m/${name}`, name, kind: "pst", size: 1 } }), name);
  assert.equal(await session.run(() => document.getElementById("crumb").textContent), name);

  await session.run((record) => localStorage.setItem("quellbox.recent", JSON.stringify([record])),
    { path: `/m/${name}`, name, kind: "pst", size: 1, at: 1 });
  await session.keys(["Control", "k"], "onerror");
  assert.deepEqual(await session.run(() => [...document.querySelectorAll(".pal .it span")].map((s) => s.textContent)),
    [`Open recent: ${name}`]);
  await painted(session);
  fs.writeFileSync(path.join(artifacts, "frame-palette-hostile.png"), await session.screenshot());
  await shotsAt(session, "frame", "palette-hostile", await session.rect());
  await session.keys(["Escape"]);
  await session.run(() => localStorage.removeItem("quellbox.recent"));
  assert.equal(await session.run(() => window.__pwned ?? null), null, "no markup of a name ran");
  assert.equal(await session.run(() => document.querySelectorAll("img").length), 0);
});

test("the layout follows the window width; screenshots at each step", async () => {
  const layout = () => session.run(() => {
    const box = (css) => {
      const el = document.querySelector(css);
      return el && el.getBoundingClientRect().width;
    };
    const shown = (css) => {
      const el = document.querySelector(css);
      return !!el && getComputedStyle(el).display !== "none";
    };
    return {
      width: innerWidth,
      side: box("#side"),
      labels: shown("#side .nav .lbl"),
      dot: shown('#side .nav[data-go="jobs"] .dot'),
      badge: shown('#side .nav[data-go="jobs"] .badge'),
      crumb: shown("#crumb"),
      kbtnLabel: shown("#kbtn > span"),
      steps: getComputedStyle(document.querySelector(".steps")).gridTemplateColumns.split(" ").length,
      padding: getComputedStyle(document.getElementById("view")).paddingLeft,
      overflow: document.documentElement.scrollWidth > innerWidth,
    };
  });
  // The screen's fade is run to its end, so the picture shows the screen as it stays.
  const settled = () => session.run(() => {
    for (const animation of document.getAnimations()) animation.finish();
    return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  });
  const rect = await session.rect();
  // One running job, so the count and the dot can be seen.
  await session.run(() => window.__QUELLBOX_EVENT__("job", JSON.stringify({ id: 90, op: "split", title: "Split", status: "running" })));
  const cases = [
    [1280, { side: 256, labels: true, dot: false, badge: true, crumb: true, kbtnLabel: true, steps: 3, padding: "26px" }],
    [1500, { side: 256, labels: true, dot: false, badge: true, crumb: true, kbtnLabel: true, steps: 3, padding: "36px" }],
    [1101, { side: 256, labels: true, dot: false, badge: true, crumb: true, kbtnLabel: true, steps: 3, padding: "26px" }],
    [1100, { side: 68, labels: false, dot: true, badge: false, crumb: true, kbtnLabel: true, steps: 3, padding: "26px" }],
    [861, { side: 68, labels: false, dot: true, badge: false, crumb: true, kbtnLabel: true, steps: 3, padding: "26px" }],
    [860, { side: 68, labels: false, dot: true, badge: false, crumb: false, kbtnLabel: false, steps: 1, padding: "26px" }],
  ];
  for (const [width, expected] of cases) {
    await session.setRect({ width, height: 820 });
    await session.run(() => window.quellbox.app.go("tool", { id: "split" }));
    await painted(session);
    const seen = await layout();
    assert.equal(seen.width, width);
    assert.equal(seen.overflow, false, `${width}: nothing wider than the window`);
    const { width: _w, overflow: _o, ...rest } = seen;
    assert.deepEqual(rest, expected, String(width));
    await settled();
    fs.writeFileSync(path.join(artifacts, `frame-split-${width}.png`), await session.screenshot());
    await session.run(() => window.quellbox.app.go("home"));
    await settled();
    fs.writeFileSync(path.join(artifacts, `frame-home-${width}.png`), await session.screenshot());
  }
  await session.setRect({ width: 1280, height: 820, x: rect.x, y: rect.y });
  await session.run(() => window.__QUELLBOX_EVENT__("job", JSON.stringify({ id: 90, op: "split", title: "Split", status: "cancelled" })));
});

test("with reduced motion asked for by the desktop, nothing moves", async () => {
  // GTK's animations setting is what the web view reads for the media query.
  const still = await startApp({
    prepare: (homeDir) => {
      fs.mkdirSync(path.join(homeDir, "config", "gtk-3.0"), { recursive: true });
      fs.writeFileSync(path.join(homeDir, "config", "gtk-3.0", "settings.ini"), "[Settings]\ngtk-enable-animations=0\n");
    },
  });
  try {
    const seen = await still.session.run(() => {
      window.quellbox.app.go("tool", { id: "repair" });
      const spin = document.createElement("div");
      spin.className = "spin";
      document.getElementById("view").append(spin);
      const toast = document.createElement("div");
      toast.className = "toast";
      toast.textContent = "A toast";
      document.body.append(toast);
      return {
        reduced: matchMedia("(prefers-reduced-motion: reduce)").matches,
        screen: getComputedStyle(document.querySelector(".screen")).animationName,
        spin: getComputedStyle(spin).animationName,
        toast: getComputedStyle(toast).animationName,
        button: getComputedStyle(document.querySelector(".btn")).transitionDuration,
      };
    });
    assert.deepEqual(seen, { reduced: true, screen: "none", spin: "none", toast: "none", button: "0s" });
    await painted(still.session);
    fs.writeFileSync(path.join(artifacts, "frame-reduced-motion.png"), await still.session.screenshot());
  } finally {
    await still.stop();
  }
  // And the first window, which did not ask, does move.
  assert.equal(await session.run(() => getComputedStyle(document.querySelector(".screen")).animationName), "fade");
});

/** No request or markup of the page was refused by its policy. */
async function noViolations() {
  assert.deepEqual(await session.run(() => window.__QUELLBOX_VIOLATIONS__), []);
}

test("the console holds no error of the page and no uncaught rejection, and the policy refused nothing", async () => {
  await noViolations();
  const output = run.driver.output();
  const errors = output.split("\n").filter((line) => /CONSOLE (JS )?ERROR|Unhandled Promise Rejection/.test(line));
  assert.deepEqual(errors, []);
});
