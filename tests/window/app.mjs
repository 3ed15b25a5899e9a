// The real application under WebKitWebDriver, with folders of its own for
// everything it and its dialogs write (data directory, GTK's recent files,
// caches, settings), so a test run leaves nothing behind and reads nothing
// of the machine's user.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { startDriver } from "./webdriver.mjs";

export const application = process.env.QUELLBOX_BIN;
export const artifacts = process.env.QUELLBOX_ARTIFACTS ?? os.tmpdir();
fs.mkdirSync(artifacts, { recursive: true });

/**
 * Starts the driver and a session of the application. `env` adds to the
 * environment; `prepare(homeDir)` may write settings before the start;
 * `application` runs another copy of the program.
 */
export async function startApp({ env = {}, prepare = () => {}, application: program = application } = {}) {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), "quellbox-data-"));
  const homeDir = fs.mkdtempSync(path.join(os.tmpdir(), "quellbox-home-"));
  const environment = {
    QUELLBOX_DATA_DIR: dataDir,
    XDG_DATA_HOME: path.join(homeDir, "data"),
    XDG_CONFIG_HOME: path.join(homeDir, "config"),
    XDG_CACHE_HOME: path.join(homeDir, "cache"),
    NO_AT_BRIDGE: "1",
    ...env,
  };
  for (const dir of ["data", "config", "cache"]) fs.mkdirSync(path.join(homeDir, dir), { recursive: true });
  prepare(homeDir);
  const driver = await startDriver({ binary: process.env.WEBKIT_WEBDRIVER, env: environment });
  const session = await driver.session(program);
  await ready(session);
  return {
    driver,
    session,
    dataDir,
    homeDir,
    environment,
    async stop() {
      await session.close().catch(() => {});
      await driver.stop();
      // The web view's helper processes may still be finishing their writes.
      for (const folder of [dataDir, homeDir]) {
        fs.rmSync(folder, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
      }
    },
  };
}

/** Waits until the page's start module has finished its start-up and the fonts are in. */
export async function ready(session) {
  await session.run(async () => {
    for (let i = 0; i < 200 && !window.quellbox; i++) await new Promise((resolve) => setTimeout(resolve, 20));
    await document.fonts.ready;
  });
}

/** Two frames later: what the page changed is laid out and painted. */
export function painted(session) {
  return session.run(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

/** Reads with `read()` until `ok` holds of what was read; fails with the last reading. */
export async function poll(read, ok, what, ms = 30000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    last = await read();
    if (ok(last)) return last;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`${what}: not reached; last seen ${JSON.stringify(last)}`);
}

/**
 * Presses the tool screen's main button until a job starts. On a loaded
 * machine a press can land on a footer the page is drawing again (the
 * button found, then replaced) and be lost; it is pressed again only while
 * no job has started, so a job never starts twice.
 */
export async function pressRun(session, ms = 30000) {
  const jobs = () => session.run(() => window.quellbox.bridge.jobs().then((all) => all.length));
  const before = await jobs();
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const enabled = await session.run(() => document.querySelector("#run")?.disabled === false);
    if (enabled) {
      try {
        await session.click("#run");
      } catch {
        // The button was drawn again under the press: pressed again below.
      }
    }
    for (let i = 0; i < 40; i++) {
      if ((await jobs()) > before) return;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }
  throw new Error("the main button started no job");
}

/** Shows the tool `id` with `paths` classified by the application, as the File screen hands them over. */
export function openTool(session, id, paths = []) {
  return session.run(async (id, paths) => {
    const items = paths.length ? await window.quellbox.bridge.classify(paths) : [];
    window.quellbox.app.go("tool", { id, items });
  }, id, paths);
}

/**
 * Waits in the page until `probe` (a function of `arg`) gives a truthy value,
 * and returns it. The probe's source goes into the driver's own script: the
 * page's policy refuses eval.
 */
export function until(session, probe, arg, tries = 500) {
  return session.run(`async (arg) => {
    const probe = ${probe};
    for (let i = 0; i < ${tries}; i++) {
      const value = probe(arg);
      if (value) return value;
      await new Promise((r) => setTimeout(r, 20));
    }
    throw new Error("never: " + ${JSON.stringify(String(probe))});
  }`, arg);
}

/** Screenshots `<prefix>-<name>-<width>.png` at each width, then the window as it was (`home`, a rect). */
export async function shotsAt(session, prefix, name, home, widths = [1280, 1000, 860]) {
  for (const width of widths) {
    await session.setRect({ width, height: 820 });
    await painted(session);
    fs.writeFileSync(path.join(artifacts, `${prefix}-${name}-${width}.png`), await session.screenshot());
  }
  await session.setRect({ width: home.width, height: home.height, x: home.x, y: home.y });
}

