// A job queued from the real page runs to "passed" through `job` events: the
// real application, copied beside a scripted engine (tests/engine) named
// `pst`, driven by WebKitWebDriver under Xvfb. It goes through the page's
// bridge only, so it does not depend on the page's markup.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { startDriver } from "./webdriver.mjs";

// Runs the application from a folder of its own with `engine` as its `pst`:
// the engine is found beside the running executable.
async function launch(engine, script) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "quellbox-job-"));
  const bin = path.join(root, "bin");
  fs.mkdirSync(bin);
  fs.copyFileSync(process.env.QUELLBOX_BIN, path.join(bin, "quellbox"));
  fs.chmodSync(path.join(bin, "quellbox"), 0o755);
  fs.symlinkSync(engine, path.join(bin, "pst"));
  fs.writeFileSync(path.join(root, "script.json"), JSON.stringify(script ?? {}));
  const home = path.join(root, "home");
  const driver = await startDriver({
    binary: process.env.WEBKIT_WEBDRIVER,
    env: {
      QUELLBOX_DATA_DIR: path.join(root, "data"),
      QUELLBOX_TEST_ENGINE_SCRIPT: path.join(root, "script.json"),
      XDG_DATA_HOME: path.join(home, "data"),
      XDG_CONFIG_HOME: path.join(home, "config"),
      XDG_CACHE_HOME: path.join(home, "cache"),
      NO_AT_BRIDGE: "1",
    },
  });
  const session = await driver.session(path.join(bin, "quellbox"));
  await session.run(async () => {
    for (let i = 0; i < 250 && typeof window.__QUELLBOX__?.invoke !== "function"; i++) {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  });
  return {
    root,
    session,
    async close() {
      await session.close().catch(() => {});
      await driver.stop();
      fs.rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    },
  };
}

// Queues `spec` from the page and collects the job's events until it ends.
function runJob(session, spec, unlock) {
  return session.run(async (spec, unlock) => {
    const api = window.__QUELLBOX__;
    const events = [];
    const stop = await api.listen("job", (event) => events.push(event.payload));
    const queued = await api.invoke("start_job", { spec, unlock });
    const finished = ["passed", "warnings", "incomplete", "failed", "cancelled"];
    for (let i = 0; i < 3000 && !events.some((job) => job.id === queued.id && finished.includes(job.status)); i++) {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    stop();
    const listed = await api.invoke("jobs");
    // The report as text here: the driver's own serialization of the answer
    // need not keep the order of members.
    const mine = events.filter((job) => job.id === queued.id);
    return { queued, events: mine, listed, report: JSON.stringify(mine.at(-1)?.report) };
  }, spec, unlock ?? null);
}

test("a job queued from the page reaches passed through job events", async () => {
  assert.ok(process.env.QUELLBOX_TEST_ENGINE, "QUELLBOX_TEST_ENGINE names the scripted engine");
  const app = await launch(process.env.QUELLBOX_TEST_ENGINE, {
    "*": {
      record: "RECORD",
      stderr: ["pst repair: started", "pst repair: reading folders 1/4", "pst repair: copying messages 4/4",
               "pst repair: finished in 0.1 s"],
      stdout: JSON.stringify({ status: "passed", op: "repair", counts: { recovered: 4 } }),
      exit: 0,
    },
  });
  const root = app.root;
  try {
    const script = path.join(root, "script.json");
    fs.writeFileSync(script, fs.readFileSync(script, "utf8").replace("RECORD", root));
    const seen = await runJob(app.session, { op: "repair", source: "/mail/box.pst", out: path.join(root, "fixed.pst") },
      { passwords: ["page secret"], remove_password: false });

    assert.equal(seen.queued.status, "waiting");
    assert.equal(seen.queued.title, "Repair box.pst");
    const statuses = seen.events.map((job) => job.status);
    assert.deepEqual([...new Set(statuses)], ["waiting", "running", "passed"], JSON.stringify(statuses));
    const progress = seen.events.filter((job) => job.stage !== null).map((job) => `${job.stage} ${job.done}/${job.total}`);
    assert.deepEqual([...new Set(progress)], ["reading folders 1/4", "copying messages 4/4"]);
    const last = seen.events.at(-1);
    assert.equal(seen.report, '{"counts":{"recovered":4},"op":"repair","status":"passed"}');
    assert.equal(last.error, null);
    assert.ok(seen.listed.some((job) => job.id === seen.queued.id && job.status === "passed"));

    // The engine read its password from standard input; nothing else kept it.
    assert.equal(fs.readFileSync(path.join(root, "stdin"), "utf8"), "page secret\n");
    const argv = JSON.parse(fs.readFileSync(path.join(root, "argv.json"), "utf8"));
    assert.deepEqual(argv, ["repair", "--json", "--progress", "--out", path.join(root, "fixed.pst"),
                            "--password-file", "-", "--", "/mail/box.pst"]);
    // The job file is written right after the job's last event.
    const file = path.join(root, "data", "jobs.json");
    for (let i = 0; i < 250 && !fs.existsSync(file); i++) await new Promise((resolve) => setTimeout(resolve, 20));
    const stored = fs.readFileSync(file, "utf8");
    assert.ok(JSON.parse(stored).some((job) => job.id === seen.queued.id && job.status === "passed"));
    assert.ok(!stored.includes("page secret") && !JSON.stringify(seen).includes("page secret"));
  } finally {
    await app.close();
  }
});

// The real engine, once the build has one beside the application.
const realEngine = process.env.QUELLBOX_ENGINE ?? path.join(path.dirname(process.env.QUELLBOX_BIN ?? "."), "pst");
const ost = path.join(process.env.QUELLBOX_FIXTURES ?? "", "ost", "personal-storage.ost");
test("an OST converted by the real engine from the page", { skip: !(fs.existsSync(realEngine) && fs.existsSync(ost)) },
  async () => {
    const app = await launch(fs.realpathSync(realEngine));
    try {
      const out = path.join(app.root, "converted.pst");
      const seen = await runJob(app.session, { op: "convert", source: ost, out });
      const last = seen.events.at(-1);
      assert.ok(["passed", "warnings"].includes(last.status), JSON.stringify(last));
      assert.equal(last.title, "Convert personal-storage.ost to PST");
      assert.ok(fs.statSync(out).size > 0);
      assert.ok(!fs.existsSync(out + ".partial"));
      assert.equal(typeof last.report, "object");
    } finally {
      await app.close();
    }
  });
