// The counts a tool shows against the File screen's, in the real window with
// the real engine: a copy of the whole store takes Outlook's own folders
// beside the personal folders too ("Freebusy Data" holds one item of
// outlook-3mb.pst), so a preview whose figure is the engine's names the
// items the check does not count. Screenshots land in the build folder as
// counts-*.png at 1280, 1000 and 860 px.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import path from "node:path";

import { shotsAt, startApp, until as waitFor } from "./app.mjs";

const STORE = path.join(process.env.QUELLBOX_FIXTURES, "pst", "outlook-3mb.pst");

let run;
let session;
let home;

before(async () => {
  run = await startApp();
  session = run.session;
  home = await session.rect();
});

after(async () => {
  await run?.stop();
});

const until = (probe, arg) => waitFor(session, probe, arg, 1000);

test("a tool whose figure is the engine's names the items beside the personal folders", async () => {
  await session.run((p) => (window.quellbox.app.go("home"), window.quellbox.app.openPaths([p])), STORE);
  const checked = await until(() => !document.querySelector("#state .neutral") && document.querySelector(".act") &&
    [...document.querySelectorAll(".stat")].map((s) => `${s.querySelector("b").textContent} ${s.querySelector("span").textContent}`)
      .find((t) => / messages$/.test(t)));
  assert.equal(checked, "16 messages");

  const said = "17 messages: 16 in your folders, 1 in Outlook's own folders beside them (free/busy data, views), copied too.";
  for (const [id, ready] of [["split", ".parts .part"], ["repair", ".note b"], ["convert", ".stats"]]) {
    await session.run(async (p, id) => window.quellbox.app.go("tool", { id, items: await window.quellbox.bridge.classify([p]) }),
      STORE, id);
    const seen = await until((ready) => document.querySelector(ready) && document.querySelector(".hint.beside")?.textContent, ready);
    assert.equal(seen, said, id);
    if (id === "convert") {
      const items = await session.run(() => document.querySelector(".stats .stat b").textContent);
      assert.equal(items, "17", "the items the engine plans to copy");
    }
    await shotsAt(session, "counts", id, home);
  }

  // Merge: the sum of the files' checks, then the engine's plan with the same line.
  const second = path.join(process.env.QUELLBOX_FIXTURES, "pst", "outlook-4-items.pst");
  await session.run(async (a, b) => window.quellbox.app.go("tool", { id: "merge", items: await window.quellbox.bridge.classify([a, b]) }),
    STORE, second);
  const merged = await until(() => document.querySelector(".hint.beside") &&
    [document.querySelector(".stats .stat b").textContent, document.querySelector(".hint.beside").textContent]);
  assert.deepEqual(merged, ["34",
    "34 messages: 32 in your folders, 2 in Outlook's own folders beside them (free/busy data, views), copied too."]);
  await shotsAt(session, "counts", "merge", home);
});

test("a preview's figures are in view without scrolling at every width, Merge's as the single-file tools'", async () => {
  const second = path.join(process.env.QUELLBOX_FIXTURES, "pst", "outlook-4-items.pst");
  const seen = {};
  for (const [id, files] of [["convert", [STORE]], ["merge", [STORE, second]]]) {
    await session.run(async (id, paths) => window.quellbox.app.go("tool", { id, items: await window.quellbox.bridge.classify(paths) }),
      id, files);
    await until(() => document.querySelector("#right .stats"));
    for (const width of [1280, 1000, 860]) {
      await session.setRect({ width, height: 820 });
      // Above the footer, which stays over the bottom of the view.
      seen[`${id} ${width}`] = await until(() => new Promise((done) => requestAnimationFrame(() => {
        const figures = document.querySelector("#right .stats").getBoundingClientRect();
        const foot = document.querySelector(".foot").getBoundingClientRect();
        done({ inView: figures.bottom <= foot.top, scrolled: document.getElementById("view").scrollTop });
      })));
    }
    await session.setRect({ width: home.width, height: home.height, x: home.x, y: home.y });
  }
  for (const [what, where] of Object.entries(seen)) assert.deepEqual(where, { inView: true, scrolled: 0 }, what);
});
