// The bridge against a stand-in of the shell's page API: what each operation
// sends, and that it hands the answer back unchanged.
import { test } from "node:test";
import assert from "node:assert/strict";

import * as bridge from "../../ui/js/bridge.js";

/** A page API that records every call and answers with `answer`. */
function fakeApi(answer = (command) => `answer of ${command}`) {
  const calls = [];
  const listeners = [];
  globalThis.__QUELLBOX__ = {
    invoke: (...call) => {
      calls.push(call);
      return Promise.resolve(answer(call[0]));
    },
    listen: (event, handler) => {
      listeners.push({ event, handler });
      return Promise.resolve(() => {});
    },
    onDragDrop: (handler) => {
      listeners.push({ event: "drag-drop", handler });
      return Promise.resolve(() => {});
    },
  };
  return { calls, listeners };
}

test("every operation calls its command with every argument key", async () => {
  const { calls } = fakeApi();
  const spec = { op: "repair" };
  const unlock = { passwords: { "/a.pst": "x" }, remove_password: false };
  const table = [
    [() => bridge.appInfo(), ["app_info"]],
    [() => bridge.classify(["/a", "/b"]), ["classify", { paths: ["/a", "/b"] }]],
    [() => bridge.inspect("/a.pst"), ["inspect", { path: "/a.pst", password: null }]],
    [() => bridge.inspect("/a.pst", "pw"), ["inspect", { path: "/a.pst", password: "pw" }]],
    [() => bridge.pick("pst"), ["pick", { what: "pst", multiple: false }]],
    [() => bridge.pick("mail", true), ["pick", { what: "mail", multiple: true }]],
    [() => bridge.startJob(spec), ["start_job", { spec, unlock: null }]],
    [() => bridge.startJob(spec, unlock), ["start_job", { spec, unlock }]],
    [() => bridge.jobs(), ["jobs"]],
    [() => bridge.cancelJob(7), ["cancel_job", { id: 7 }]],
    [() => bridge.clearJobs(), ["clear_jobs"]],
    [() => bridge.preview(spec), ["preview", { spec, unlock: null }]],
    [() => bridge.cancelPreview(), ["cancel_preview"]],
    [() => bridge.reveal("/o.pst"), ["reveal", { path: "/o.pst" }]],
    [() => bridge.openPath("/o.pst"), ["open_path", { path: "/o.pst" }]],
    [() => bridge.freePath("/o.pst"), ["free_path", { path: "/o.pst" }]],
    [() => bridge.saveAs("/o.zip", "zip"), ["save_as", { path: "/o.zip", what: "zip" }]],
    [() => bridge.viewOpen("/a.pst"), ["view_open", { path: "/a.pst", password: null }]],
    [() => bridge.viewClose(), ["view_close"]],
    [() => bridge.viewPage(290, 0, 100), ["view_page", { folder: 290, offset: 0, limit: 100, query: "" }]],
    [() => bridge.viewPage(290, 100, 50, "re"), ["view_page", { folder: 290, offset: 100, limit: 50, query: "re" }]],
    [() => bridge.viewSearch("plan"), ["view_search", { query: "plan", limit: 500 }]],
    [() => bridge.viewMessage(2097188), ["view_message", { nid: 2097188 }]],
    [() => bridge.viewAttachment(2097188, 1), ["view_attachment", { nid: 2097188, index: 1 }]],
    [() => bridge.viewSaveAttachment(2097188, 0), ["view_save_attachment", { nid: 2097188, index: 0 }]],
    [() => bridge.viewFrame("<p>hi</p>", false), ["view_frame", { html: "<p>hi</p>", remote: false }]],
    [() => bridge.saveReport(3, "a"), ["save_report", { id: 3, name: "a" }]],
    [() => bridge.openSite("/help"), ["open_site", { path: "/help" }]],
  ];
  for (const [operation, expected] of table) {
    calls.length = 0;
    assert.equal(await operation(), `answer of ${expected[0]}`);
    assert.deepEqual(calls, [expected], expected[0]);
  }
});

test("a failed command rejects with the command's own text", async () => {
  globalThis.__QUELLBOX__ = { invoke: () => Promise.reject("PST-M008: the file needs its password") };
  await assert.rejects(bridge.viewOpen("/a.pst"), (reason) => reason === "PST-M008: the file needs its password");
});

test("outside the application every operation but frameUrl throws at once", () => {
  delete globalThis.__QUELLBOX__;
  assert.throws(() => bridge.appInfo());
  assert.throws(() => bridge.on("job", () => {}));
  assert.throws(() => bridge.onDrop(() => {}));
  assert.equal(bridge.frameUrl(), "mailview://localhost/");
});

test("the API is looked up at each call, not when the module loads", async () => {
  delete globalThis.__QUELLBOX__;
  assert.throws(() => bridge.jobs());
  fakeApi(() => []);
  assert.deepEqual(await bridge.jobs(), []);
});

test("handlers get the payload, not the record around it", async () => {
  const { listeners } = fakeApi();
  const seen = [];
  const stop = await bridge.on("view", (payload) => seen.push(payload));
  assert.equal(typeof stop, "function");
  bridge.onDrop((drop) => seen.push(drop));
  assert.deepEqual(listeners.map((l) => l.event), ["view", "drag-drop"]);
  listeners[0].handler({ event: "view", id: 1, payload: [3, 10] });
  listeners[1].handler({ payload: { type: "drop", paths: ["/a.pst"] } });
  assert.deepEqual(seen, [[3, 10], { type: "drop", paths: ["/a.pst"] }]);
  assert.equal(bridge.onDrop(() => {}), undefined);
});

test("the frame address is the shell's scheme whatever the user agent says", () => {
  for (const agent of ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Edg/120", ""]) {
    Object.defineProperty(globalThis, "navigator", { value: { userAgent: agent }, configurable: true });
    assert.equal(bridge.frameUrl(), "mailview://localhost/", agent);
  }
});
