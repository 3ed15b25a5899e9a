// The viewer in the real window on a folder of 100,000 messages (run by
// bench/page-speed, which makes the file and times lspst): the first page
// on screen from the click on the folder, the first whole-file search, and
// the page requests while 1,000 rows are scrolled through. Each run opens
// the file afresh, so nothing comes from the listing cache. With FOLDER (a
// file of one folder of 25,000 messages), the whole folder is loaded into
// the list and a click on a message is timed to its head shown and to its
// body painted. FILE "-" skips the first three.
//
//   node bench/page-speed.mjs FILE LSPST_SECONDS RUNS [FOLDER LSPST_FOLDER_SECONDS]
import { startApp } from "../tests/window/app.mjs";

const [file, lspstText, runsText, folderFile, lspstFolderText] = process.argv.slice(2);
const lspst = Number(lspstText);
const runs = Number(runsText ?? 3);
const item = { path: file, name: "large.pst", kind: "pst", size: 0 };
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const run = await startApp();
const { session } = run;

/** Opens the file anew in the viewer and waits for its first folder's rows. */
async function reopen(what = item, rows = 1) {
  await session.run(async (item, rows) => {
    const wait = async (test) => { for (let i = 0; i < 6000 && !test(); i++) await new Promise((r) => setTimeout(r, 5)); };
    const close = document.getElementById("vclose");
    if (close) {
      close.click();
      await wait(() => document.getElementById("vpick"));
    }
    window.quellbox.app.go("viewer", { item });
    await wait(() => document.querySelector(".vfr.on") && (rows === 0 || document.querySelectorAll("#vrows .message-row").length === rows));
  }, what, rows);
}

/**
 * The folder of 25,000 messages loaded whole into the list, then clicks on
 * messages in view: from the click to the head shown, and to the body
 * painted. The page before the list drew only the rows in view counted its
 * rows in the page; the list now tells how many it has loaded.
 */
async function clicks() {
  await reopen({ path: folderFile, name: "folder-25000.pst", kind: "pst", size: 0 }, 0);
  const loaded = await session.run(async () => {
    const folder = [...document.querySelectorAll(".vfn")].find((b) => b.querySelector(".nm").textContent === "Folder 1");
    folder.click();
    const rows = document.getElementById("vrows");
    const count = () => Number(rows.dataset.rows ?? 0) || rows.querySelectorAll(".message-row").length;
    const start = performance.now();
    for (let n = 0; n < 600000 && count() < 25000; n++) {
      rows.scrollTop = rows.scrollHeight;
      await new Promise((r) => setTimeout(r, 1));
    }
    return { rows: count(), seconds: (performance.now() - start) / 1000 };
  });
  const times = [];
  for (let i = 0; i < Math.max(5, runs); i++) {
    times.push(await session.run(async (i) => {
      const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const rows = document.getElementById("vrows");
      rows.scrollTop = Math.floor(rows.scrollHeight * (0.2 + 0.15 * i));
      rows.dispatchEvent(new Event("scroll"));
      await frames();
      const drawn = [...rows.querySelectorAll(".message-row")];
      const row = drawn[Math.floor(drawn.length / 2)];
      const start = performance.now();
      row.click();
      let head = null;
      for (let n = 0; n < 100000; n++) {
        const h3 = document.querySelector(".rhead h3");
        if (head === null && h3) head = performance.now() - start;
        if (h3 && document.querySelector("#rbody > *")) break;
        await new Promise((r) => setTimeout(r, 0));
      }
      await frames();
      return { head: head / 1000, paint: (performance.now() - start) / 1000 };
    }, i));
  }
  return { loaded, head: median(times.map((t) => t.head)), paint: median(times.map((t) => t.paint)) };
}

try {
  if (file !== "-") await large();
  if (folderFile) {
    const click = await clicks();
    console.log(`loaded ${click.loaded.rows} rows by scrolling in ${click.loaded.seconds.toFixed(1)} s`);
    console.log(`click with ${click.loaded.rows} rows loaded: head shown ${click.head.toFixed(3)} s, painted ${click.paint.toFixed(3)} s (median)`);
    console.log(`lspst on the 25,000-message file: ${Number(lspstFolderText).toFixed(3)} s`);
  }
} finally {
  await run.stop();
}

/** The first page, the first whole-file search and the scroll on the 100,000-message folder. */
async function large() {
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
      // The list tells how many rows it has loaded; it draws only those in view.
      const count = () => Number(rows.dataset.rows ?? 0) || rows.querySelectorAll(".message-row").length;
      for (let n = 0; n < 120000 && count() < 100; n++) await new Promise((r) => setTimeout(r, 1));
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return (performance.now() - start) / 1000;
    }));
    if (i === 0) {
      // Scrolling down to 1,000 rows: how many pages were asked for.
      scroll = await session.run(async () => {
        const rows = document.getElementById("vrows");
        // The list tells how many rows it has loaded; it draws only those in view.
        const count = () => Number(rows.dataset.rows ?? 0);
        let pages = 0;
        new MutationObserver(() => {
          pages += 1;
        }).observe(rows, { attributes: true, attributeFilter: ["data-rows"] });
        for (let n = 0; n < 20000 && count() < 1000; n++) {
          rows.scrollTop += 400;
          await new Promise((r) => setTimeout(r, 2));
        }
        await new Promise((r) => setTimeout(r, 300));
        return { rows: count(), pages };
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
}
