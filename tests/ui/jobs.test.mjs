// The job store against a stand-in of the shell's page API: its first fill,
// the events that follow it, and clearing.
import { test } from "node:test";
import assert from "node:assert/strict";

import * as jobs from "../../ui/js/jobs.js";

test("the store fills once, follows job events and keeps unfinished jobs when cleared", async () => {
  const handlers = new Map();
  let answerJobs;
  globalThis.__QUELLBOX__ = {
    invoke: (command) => {
      assert.equal(command, "jobs");
      return new Promise((resolve) => (answerJobs = resolve));
    },
    listen: (event, handler) => {
      handlers.set(event, handler);
      return Promise.resolve(() => {});
    },
  };
  const notices = [];
  const stop = jobs.subscribe((job) => notices.push(job && `${job.id}:${job.status}`));
  const job = (id, status) => ({ id, op: "repair", title: `job ${id}`, status });
  const event = (name, payload) => handlers.get(name)({ payload });

  const started = jobs.start();
  for (let i = 0; i < 10 && !answerJobs; i++) await Promise.resolve();
  event("job", job(3, "running"));  // while the list is being fetched
  answerJobs([job(2, "passed"), job(3, "waiting"), job(1, "failed")]);
  await started;
  assert.deepEqual(jobs.list().map((j) => `${j.id}:${j.status}`), ["1:failed", "2:passed", "3:waiting"]);
  assert.deepEqual(notices, ["3:running"], "the fill itself is no notice");

  event("job", job(4, "running"));
  jobs.track(job(5, "waiting"));
  assert.deepEqual(jobs.active().map((j) => j.id), [3, 4, 5]);
  event("jobs-cleared", null);
  assert.deepEqual(jobs.list().map((j) => j.id), [3, 4, 5]);
  assert.deepEqual(notices, ["3:running", "4:running", "5:waiting", null]);

  stop();
  event("job", job(4, "passed"));
  assert.equal(notices.length, 4, "an ended subscription hears nothing");
  delete globalThis.__QUELLBOX__;
});

test("the job start_job answered never sets back a copy its own events already moved on", () => {
  globalThis.__QUELLBOX__ = { invoke: () => Promise.resolve([]), listen: () => Promise.resolve(() => {}) };
  const seen = [];
  const stop = jobs.subscribe((job) => seen.push(job && job.status));
  jobs.track({ id: 40, op: "convert", status: "failed" });  // as the job's events left it
  jobs.track({ id: 40, op: "convert", status: "waiting" }); // the later answer of start_job
  assert.equal(jobs.list().find((j) => j.id === 40).status, "failed");
  jobs.track({ id: 41, op: "convert", status: "waiting" });
  jobs.track({ id: 41, op: "convert", status: "running" });
  assert.equal(jobs.list().find((j) => j.id === 41).status, "running");
  assert.deepEqual(seen, ["failed", "failed", "waiting", "running"]);
  stop();
  delete globalThis.__QUELLBOX__;
});
