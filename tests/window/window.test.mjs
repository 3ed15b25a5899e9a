// The real application, started by WebKitWebDriver under Xvfb with a data
// directory of its own: the window, the page under its policy, the command
// channel and its refusals, drags of files, and local storage across runs.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { application, artifacts, painted, ready, startApp } from "./app.mjs";
import { startDriver } from "./webdriver.mjs";

const uiFolder = process.env.QUELLBOX_UI;

let run;
let driver;
let session;
let filesDir;
const environment = () => run.environment;

before(async () => {
  assert.ok(application, "QUELLBOX_BIN names the application");
  filesDir = fs.mkdtempSync(path.join(os.tmpdir(), "quellbox-files-"));
  run = await startApp();
  ({ driver, session } = run);
});

after(async () => {
  await run?.stop();
  fs.rmSync(filesDir, { recursive: true, force: true });
});

test("the window is titled Quellbox, 1280 by 820 and centred, and no smaller than 720 by 560", async () => {
  assert.equal(await session.title(), "Quellbox");
  const rect = await session.rect();
  assert.equal(rect.width, 1280);
  assert.equal(rect.height, 820);
  const screen = await session.run(() => ({ width: screen.width, height: screen.height }));
  assert.ok(Math.abs(rect.x - (screen.width - 1280) / 2) <= 1, `x ${rect.x}`);
  assert.ok(Math.abs(rect.y - (screen.height - 820) / 2) <= 1, `y ${rect.y}`);
  const inner = await session.run(() => ({ width: innerWidth, height: innerHeight }));
  assert.deepEqual(inner, { width: 1280, height: 820 });

  const shrunk = await session.setRect({ width: 400, height: 300 });
  assert.ok(shrunk.width >= 720 && shrunk.height >= 560, JSON.stringify(shrunk));
  await session.setRect({ width: 1280, height: 820, x: rect.x, y: rect.y });
});

test("every file of the page loads under the policy without a violation", async () => {
  // Resource timing leaves custom schemes out, so each file is asked for
  // again the way the page uses it: a module is imported (it is the same
  // module the page already runs), a style sheet must be applied.
  const files = listFiles(uiFolder);
  const loaded = await session.run(async (files) => {
    await document.fonts.ready;
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const sheets = new Map([...document.styleSheets].map((sheet) => [new URL(sheet.href).pathname, sheet.cssRules.length]));
    const outcome = {};
    for (const file of files) {
      if (file.endsWith(".js")) {
        outcome[file] = await import(file).then(() => "module", (error) => `failed: ${error}`);
      } else if (file.endsWith(".css")) {
        outcome[file] = sheets.get(file) > 0 ? "applied" : "not applied";
      } else if (file.endsWith(".woff2")) {
        outcome[file] = await new FontFace("probe", `url(${file})`).load().then(() => "font", (e) => `failed: ${e}`);
      } else if (file.endsWith(".html")) {
        outcome[file] = location.pathname === file ? "page" : "not the page";
      } else {
        outcome[file] = "not used by the page";
      }
    }
    return {
      url: location.href,
      outcome,
      screen: window.quellbox.current().screen,
      entries: [...document.querySelectorAll("#side .nav")].length,
      violations: window.__QUELLBOX_VIOLATIONS__,
    };
  }, files);
  assert.equal(loaded.url, "app://localhost/index.html");
  assert.deepEqual(loaded.violations, []);
  assert.equal(loaded.screen, "home");  // the start module ran to its end
  assert.equal(loaded.entries, 10);
  for (const file of files) {
    const expected = { js: "module", css: "applied", woff2: "font", html: "page" }[file.split(".").pop()];
    assert.equal(loaded.outcome[file], expected ?? "not used by the page", file);
  }

  await painted(session);
  fs.writeFileSync(path.join(artifacts, "window-screenshot.png"), await session.screenshot());
});

test("an inline script and a style attribute have no effect, the style property does", async () => {
  const seen = await session.run(async () => {
    const before = window.__QUELLBOX_VIOLATIONS__.length;
    const box = document.createElement("div");
    box.innerHTML = '<p id="attr" style="width: 123px">styled by attribute</p>';
    document.body.append(box);
    const inline = document.createElement("script");
    inline.textContent = "window.__inlineRan = true;";
    document.body.append(inline);
    const byProperty = document.createElement("p");
    byProperty.style.width = "77px";
    document.body.append(byProperty);
    await new Promise((resolve) => setTimeout(resolve, 100));  // violations are reported as tasks
    const result = {
      attribute: getComputedStyle(document.getElementById("attr")).width,
      property: getComputedStyle(byProperty).width,
      inlineRan: window.__inlineRan === true,
      directives: window.__QUELLBOX_VIOLATIONS__.slice(before).map((v) => v.directive),
    };
    box.remove();
    inline.remove();
    byProperty.remove();
    return result;
  });
  assert.notEqual(seen.attribute, "123px");
  assert.equal(seen.property, "77px");
  assert.equal(seen.inlineRan, false);
  assert.ok(seen.directives.some((d) => d.startsWith("script-src")), seen.directives.join());
  assert.ok(seen.directives.some((d) => d.startsWith("style-src")), seen.directives.join());
});

test("app_info and classify answer the page, keys in their order", async () => {
  const mbox = "From someone@example.org Mon Jan  1 00:00:00 2024\n";
  const eml = "Subject: a\r\n\r\nbody\r\n";
  fs.writeFileSync(path.join(filesDir, "Mail.PST"), Buffer.alloc(1000));
  fs.writeFileSync(path.join(filesDir, "inbox"), mbox);
  fs.mkdirSync(path.join(filesDir, "eml"));
  fs.writeFileSync(path.join(filesDir, "eml", "a.eml"), eml);
  const paths = ["Mail.PST", "inbox", "eml", "missing.msg"].map((name) => path.join(filesDir, name));
  const answers = await session.run(async (paths) => ({
    info: JSON.stringify(await window.__QUELLBOX__.invoke("app_info")),
    classified: JSON.stringify(await window.__QUELLBOX__.invoke("classify", { paths })),
  }), paths);
  assert.equal(answers.info, `{"version":"0.1.3","api":"${run.environment.QUELLBOX_UPDATE_API ?? "https://quellbox.app"}","store":false}`);
  assert.deepEqual(JSON.parse(answers.classified), [
    { path: paths[0], name: "Mail.PST", kind: "pst", size: 1000 },
    { path: paths[1], name: "inbox", kind: "mbox", size: mbox.length },
    { path: paths[2], name: "eml", kind: "folder", size: eml.length },
    { path: paths[3], name: "missing.msg", kind: "msg", size: 0 },
  ]);
  assert.ok(answers.classified.startsWith('[{"path":'), "path, name, kind, size in that order");
});

test("calls without the run's key, or from a message frame or a null origin, are refused", async () => {
  const fromPage = await session.run(async () => {
    const post = (init) =>
      fetch("ipc://localhost/app_info", { method: "POST", ...init }).then(async (r) => [r.status, await r.text()]);
    return {
      noKey: await post({ body: "{}" }),
      wrongKey: await post({ body: "{}", headers: { "Quellbox-Key": "00000000000000000000" } }),
      // Bodies that are no text are refused before anything reads them.
      blob: await post({ body: new Blob(["{}"]), headers: { "Quellbox-Key": window.__QUELLBOX_RUN_KEY__ } }),
      form: await post({ body: new FormData(), headers: { "Quellbox-Key": window.__QUELLBOX_RUN_KEY__ } }),
      get: await fetch("ipc://localhost/app_info").then((r) => r.status),
    };
  });
  assert.deepEqual(fromPage.noKey, [403, "refused: the call does not carry the key of this run"]);
  assert.deepEqual(fromPage.wrongKey, [403, "refused: the call does not carry the key of this run"]);
  assert.deepEqual(fromPage.blob, [415, "refused: the arguments of a call travel as JSON text"]);
  assert.deepEqual(fromPage.form, [415, "refused: the arguments of a call travel as JSON text"]);
  assert.equal(fromPage.get, 405);

  // Inside the message frame: no page API, and no call leaves it.
  await addFrame({ id: "mail-frame", src: "mailview://localhost/" });
  await enterFrame("mail-frame");
  const inFrame = await session.run(async () => ({
    api: typeof window.__QUELLBOX__,
    call: await fetch("ipc://localhost/app_info", { method: "POST", body: "{}" }).then(
      (r) => `answered ${r.status}`,
      () => "refused",
    ),
  }));
  await leaveFrame("mail-frame");
  assert.deepEqual(inFrame, { api: "undefined", call: "refused" });

  // A sandboxed frame that may run script has the origin "null"; its call
  // reaches the shell, which answers 403, and the frame reads nothing.
  await addFrame({ id: "null-frame", sandbox: "allow-scripts", srcdoc: "<p>null origin</p>" });
  await enterFrame("null-frame");
  const nullFrame = await session.run(async () => ({
    origin: String(self.origin),
    api: typeof window.__QUELLBOX__,
    call: await fetch("ipc://localhost/app_info", { method: "POST", body: "{}" }).then(
      (r) => `answered ${r.status}`,
      () => "refused",
    ),
  }));
  await leaveFrame("null-frame");
  assert.deepEqual(nullFrame, { origin: "null", api: "undefined", call: "refused" });
  assert.match(driver.output(), /Origin null is not allowed by Access-Control-Allow-Origin\. Status code: 403/);
});

test("bad calls get their error answers and the application stays up", async () => {
  const answers = await session.run(async () => {
    const key = window.__QUELLBOX_RUN_KEY__;
    const post = (command, body) =>
      fetch(`ipc://localhost/${command}`, {
        method: "POST",
        headers: { "Quellbox-Key": key, "Content-Type": "text/plain;charset=UTF-8" },
        body,
      }).then(async (r) => [r.status, await r.text()]);
    return {
      malformed: await post("classify", '{"paths": ["/a",'),
      notObject: await post("classify", "[1, 2]"),
      wrongType: await post("classify", '{"paths": "/a"}'),
      unknown: await post("no_such_command", "{}"),
      empty: await post("", "{}"),
      huge: await post("classify", "x".repeat(64 * 1024 * 1024 + 1)),
      after: await window.__QUELLBOX__.invoke("app_info"),
    };
  });
  assert.equal(answers.malformed[0], 400);
  assert.match(answers.malformed[1], /^invalid args `paths` for command `classify`/);
  assert.equal(answers.notObject[0], 400);
  assert.equal(answers.wrongType[0], 400);
  assert.match(answers.wrongType[1], /^invalid args `paths` for command `classify`/);
  assert.deepEqual(answers.unknown, [400, "command no_such_command not found"]);
  assert.equal(answers.empty[0], 400);
  assert.deepEqual(answers.huge, [413, "refused: the arguments of a call are larger than 64 MiB"]);
  assert.equal(answers.after.version, "0.1.3");
});

test("unknown paths of the page's origin are answered with the page, and missing modules do not run", async () => {
  const missing = await session.run(async () => ({
    module: await import("/js/no-such-module.js").then(() => "ran", (e) => `refused: ${e.name}`),
    image: await new Promise((resolve) => {
      const image = new Image();
      image.onload = () => resolve("loaded");
      image.onerror = () => resolve("not an image");
      image.src = "/no-such-image.png";
    }),
  }));
  assert.match(missing.module, /^refused/);
  assert.equal(missing.image, "not an image");
  await session.navigate("app://localhost/some/screen/");
  assert.equal(await session.title(), "Quellbox");
  assert.equal(await session.run(() => typeof window.__QUELLBOX__.invoke), "function");
  await session.navigate("app://localhost/index.html");
  await ready(session);
});

test("the message frame shows what view_frame stored, and none of its script runs", async () => {
  await session.run(() => window.__QUELLBOX__.invoke("view_frame", {
    html: '<p id="m">Hello &amp; welcome</p><script>document.title = "ran";</script><img src="https://example.org/x.png">',
    remote: false,
  }));
  await addFrame({ id: "message", sandbox: "allow-same-origin", src: "mailview://localhost/?n=1-1" });
  await enterFrame("message");
  const shown = await session.run(() => ({
    text: document.getElementById("m")?.textContent,
    title: document.title,
    image: document.images[0]?.complete && document.images[0]?.naturalWidth,
  }));
  await leaveFrame("message");
  assert.equal(shown.text, "Hello & welcome");
  assert.notEqual(shown.title, "ran");
  assert.ok(!shown.image, "no remote image was loaded");
});

test("a fetch to another origin is refused by the policy", async () => {
  const seen = await session.run(async () => {
    const before = window.__QUELLBOX_VIOLATIONS__.length;
    const outcome = await fetch("http://127.0.0.1:9/elsewhere").then(() => "fetched", () => "refused");
    await new Promise((resolve) => setTimeout(resolve, 100));
    return { outcome, violations: window.__QUELLBOX_VIOLATIONS__.slice(before) };
  });
  assert.equal(seen.outcome, "refused");
  assert.equal(seen.violations.length, 1);
  assert.equal(seen.violations[0].directive, "connect-src");
});

test("files dragged onto the window reach the page, which does not navigate", async () => {
  const a = path.join(filesDir, "Mail.PST");
  const b = path.join(filesDir, "eml", "a.eml");
  await session.run(() => {
    window.__drops = [];
    window.__QUELLBOX__.onDragDrop((record) => window.__drops.push(record.payload));
    window.quellbox.app.go("home");
  });
  const rect = await session.rect();
  const target = [rect.x + Math.round(rect.width / 2), rect.y + Math.round(rect.height / 2)];
  const source = spawn(process.env.QUELLBOX_XTEST, ["drag", ...target.map(String), a, b], { stdio: "inherit" });
  const code = await new Promise((resolve) => source.once("exit", resolve));
  assert.equal(code, 0, "the drag ended with a drop");
  const seen = await session.run(async () => {
    for (let i = 0; i < 100 && !window.__drops.some((d) => d.type === "drop"); i++) {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    for (let i = 0; i < 100 && !document.querySelector(".toast"); i++) {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    return {
      types: window.__drops.map((d) => d.type),
      enter: window.__drops.find((d) => d.type === "enter"),
      drop: window.__drops.find((d) => d.type === "drop"),
      toast: document.querySelector(".toast")?.textContent,
      screen: window.quellbox.current().screen,
      url: location.href,
    };
  });
  assert.equal(seen.types[0], "enter");
  assert.ok(seen.types.includes("over"), seen.types.join());
  assert.equal(seen.types.at(-1), "drop");
  assert.ok(!seen.types.includes("leave"), "a drop is not also a leave");
  assert.deepEqual(seen.enter.paths, [a, b]);
  assert.deepEqual(seen.drop.paths, [a, b]);
  assert.equal(typeof seen.drop.position.x, "number");
  // The page classified what it was given: a PST with a mail file is not opened.
  assert.equal(seen.toast, "Drop PST files on their own, or EML, MSG and MBOX files together.");
  assert.equal(seen.screen, "home");
  assert.equal(seen.url, "app://localhost/index.html");
  fs.writeFileSync(path.join(artifacts, "window-after-drop.png"), await session.screenshot());
});

test("a second copy of the program starts while the first runs", async () => {
  const second = await startDriver({ binary: process.env.WEBKIT_WEBDRIVER, env: environment() });
  try {
    const other = await second.session(application);
    assert.equal(await other.title(), "Quellbox");
    assert.equal((await other.run(() => window.__QUELLBOX__.invoke("app_info"))).version, "0.1.3");
    await other.close();
  } finally {
    await second.stop();
  }
  assert.equal(await session.title(), "Quellbox");
});

test("pick and save_as show the desktop's file dialogs and answer what was chosen", async () => {
  const wanted = path.join(filesDir, "Mail.PST");
  const rect = await session.rect();
  const centre = [rect.x + Math.round(rect.width / 2), rect.y + Math.round(rect.height / 2)].map(String);
  const type = (...keys) => new Promise((resolve) => {
    spawn(process.env.QUELLBOX_XTEST, ["type", ...centre, ...keys], { stdio: "inherit" }).once("exit", resolve);
  });
  // Starts the command, then types the keys into the dialog it opens.
  const answer = async (command, args, ...keys) => {
    await session.run((command, args) => {
      window.__answer = window.__QUELLBOX__.invoke(command, args).then((value) => ({ value }), (error) => ({ error }));
    }, command, args);
    assert.equal(await type(...keys), 0, "a dialog opened and took the keys");
    const answered = await session.run(() => Promise.race([
      window.__answer,
      new Promise((resolve) => setTimeout(() => resolve("no answer"), 5000)),
    ]));
    if (answered === "no answer") {
      const shot = path.join(artifacts, `dialog-${command}.png`);
      spawnSync(process.env.QUELLBOX_XTEST, ["shot", shot]);
      assert.fail(`the dialog of ${command} did not answer; the screen is in ${shot}`);
    }
    return answered;
  };
  const pick = await answer("pick", { what: "pst", multiple: false }, "<ctrl+l>", wanted, "<Return>");
  assert.deepEqual(pick, { value: [wanted] });
  assert.deepEqual(await answer("pick", { what: "folder", multiple: false }, "<Escape>"), { value: [] });
  const saved = path.join(filesDir, "out.zip");
  assert.deepEqual(await answer("save_as", { path: saved, what: "zip" }, "<Return>"), { value: saved });
  assert.deepEqual(await answer("save_as", { path: saved, what: "zip" }, "<Escape>"), { value: null });
});

test("local storage written in one run is there in the next", async () => {
  await session.run(() => localStorage.setItem("quellbox.recent", JSON.stringify([{ path: "/a.pst" }])));
  await session.close();
  session = await driver.session(application);
  const kept = await session.run(() => localStorage.getItem("quellbox.recent"));
  assert.equal(kept, JSON.stringify([{ path: "/a.pst" }]));
});

// Adds an iframe with these attributes to the page and waits for it to load.
function addFrame(attributes) {
  return session.run((attributes) => new Promise((resolve) => {
    const frame = document.createElement("iframe");
    for (const [name, value] of Object.entries(attributes)) frame.setAttribute(name, value);
    frame.onload = () => resolve();
    document.body.append(frame);
  }), attributes);
}

async function enterFrame(id) {
  await session.frame(await session.run((id) => document.getElementById(id), id));
}

async function leaveFrame(id) {
  await session.parentFrame();
  await session.run((id) => document.getElementById(id).remove(), id);
}

function listFiles(folder, prefix = "") {
  return fs.readdirSync(folder, { withFileTypes: true }).flatMap((entry) =>
    entry.name.startsWith(".") || (prefix === "" && entry.name === "README.md")
      ? []
      : entry.isDirectory()
        ? listFiles(path.join(folder, entry.name), `${prefix}/${entry.name}`)
        : [`${prefix}/${entry.name}`],
  );
}
