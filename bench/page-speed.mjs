// The viewer in the real window on a folder of 100,000 messages (run by
// bench/page-speed, which makes the file and times lspst): the first page
// on screen from the click on the folder, the first whole-file search, and
// the page requests while 1,000 rows are scrolled through. Each run opens
// the file afresh, so nothing comes from the listing cache.
//
//   node bench/page-speed.mjs FILE LSPST_SECONDS RUNS
import { startApp } from "../tests/window/app.mjs";

const [file, lspstText, runsText] = process.argv.slice(2);
const lspst = Number(lspstText);
const runs = Number(runsText ?? 3);
const item = { path: file, name: "large.pst", kind: "pst", size: 0 };
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const run = await startApp();
const { session } = run;

/** Opens the file anew in the viewer and waits for its first folder's rows. */
async function reopen() {
  await session.run(async (item) => {
    const wait = async (test) => { for (let i = 0; i < 6000 && !test(); i++) await new Promise((r) => setTimeout(r, 5)); };
    const close = document.getElementById("vclose");
    if (close) {
      close.click();
      await wait(() => document.getElementById("vpick"));
    }
    window.quellbox.app.go("viewer", { item });
    await wait(() => document.querySelector(".vfr.on") && document.querySelectorAll("#vrows .message-row").length === 1);
  }, item);
}

try {
  const first = [];
  const search = [];
  let scroll = null;
  for (let i = 0; i < runs; i++) {
    await reopen();
    // From the click on the folder to its first 100 rows painted.
    first.push(await session.run(async () => {
      const rows = document.getElementById("vrows");
      const archive = [...document.querySelectorAll(".vfn")].find((b) => b.querySelector(".nm").textContent === "Archive");
      const start = performance.now();
      archive.click();
      for (let n = 0; n < 120000 && rows.querySelectorAll(".message-row").length < 100; n++) await new Promise((r) => setTimeout(r, 1));
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return (performance.now() - start) / 1000;
    }));
    if (i === 0) {
      // Scrolling down to 1,000 rows: how many pages were asked for.
      scroll = await session.run(async () => {
        const rows = document.getElementById("vrows");
        let pages = 0;
        new MutationObserver((records) => {
          if (records.some((r) => [...r.addedNodes].some((x) => x.classList?.contains("message-row")))) pages += 1;
        }).observe(rows, { childList: true });
        for (let n = 0; n < 20000 && rows.querySelectorAll(".message-row").length < 1000; n++) {
          rows.scrollTop += 400;
          await new Promise((r) => setTimeout(r, 2));
        }
        await new Promise((r) => setTimeout(r, 300));
        return { rows: rows.querySelectorAll(".message-row").length, pages };
      });
    }
    await reopen();
    // A whole-file search on a fresh open: every folder is read for it.
    search.push(await session.run(async () => {
      document.querySelector('#vscope [data-v="file"]').click();
      const q = document.getElementById("vq");
      q.value = "message 4242";
      const start = performance.now();
      q.dispatchEvent(new Event("input"));
      const head = document.getElementById("vlh");
      for (let n = 0; n < 120000 && !/match$/.test(head.textContent); n++) await new Promise((r) => setTimeout(r, 1));
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const seconds = (performance.now() - start) / 1000;
      q.value = "";
      q.dispatchEvent(new Event("input"));
      document.querySelector('#vscope [data-v="folder"]').click();
      return seconds;
    }));
  }
  const page = median(first);
  const found = median(search);
  const net = found - 0.3;
  console.log(`first page on screen (median of ${runs}): ${page.toFixed(3)} s`);
  console.log(`whole-file search on screen, from the keystroke (300 ms quiet included): ${found.toFixed(3)} s`);
  console.log(`scrolled to ${scroll.rows} rows: ${scroll.pages + 1} page requests in all`);
  console.log(`lspst on the same file: ${lspst.toFixed(3)} s`);
  console.log(`first page/lspst ratio: ${(page / lspst).toFixed(3)}`);
  console.log(`search (less the 300 ms quiet)/lspst ratio: ${(net / lspst).toFixed(3)}`);
} finally {
  await run.stop();
}
