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
// The rows the click is timed with (LIST_ROWS, at most the folder's 25,000).
const listRows = Math.min(25000, Number(process.env.LIST_ROWS ?? 25000));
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
  await session.run(async () => {
    [...document.querySelectorAll(".vfn")].find((b) => b.querySelector(".nm").textContent === "Folder 1").click();
    const list = document.getElementById("vrows");
    const count = () => Number(list.dataset.rows ?? 0) || list.querySelectorAll(".message-row").length;
    for (let i = 0; i < 2000 && count() < 100; i++) await new Promise((r) => setTimeout(r, 5));
  });
  // The same clicks with the first page alone: the cost the list adds is the difference.
  const first = await timeClicks(false);
  // Scrolled to the end again and again, in calls shorter than the driver's script timeout.
  const begin = Date.now();
  let rows = 0;
  for (let call = 0; call < 200 && rows < listRows; call++) {
    rows = await session.run(async (want) => {
      const list = document.getElementById("vrows");
      const count = () => Number(list.dataset.rows ?? 0) || list.querySelectorAll(".message-row").length;
      const end = performance.now() + 5000;
      while (performance.now() < end && count() < want) {
        list.scrollTop = list.scrollHeight;
        await new Promise((r) => setTimeout(r, 1));
      }
      return count();
    }, listRows);
  }
  const loaded = { rows, seconds: (Date.now() - begin) / 1000 };
  const full = await timeClicks(true);
  // And at the top of the whole list: the same messages as the first clicks.
  await session.run(() => {
    const list = document.getElementById("vrows");
    list.scrollTop = 0;
    list.dispatchEvent(new Event("scroll"));
  });
  const top = await timeClicks(false);
  return { first, loaded, top, head: full.head, paint: full.paint };
}

/**
 * Clicks on messages in view, at several depths of the list when `deep`
 * (else among the rows at its top, where no next page is asked for): the
 * medians to the head shown and to the body painted.
 */
async function timeClicks(deep) {
  const times = [];
  for (let i = 0; i < Math.max(5, runs); i++) {
    times.push(await session.run(async (i, deep) => {
      const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const rows = document.getElementById("vrows");
      if (deep) {
        rows.scrollTop = Math.floor(rows.scrollHeight * (0.2 + 0.15 * (i % 5)));
        rows.dispatchEvent(new Event("scroll"));
      }
      await frames();
      const drawn = [...rows.querySelectorAll(".message-row")];
      const row = deep ? drawn[Math.floor(drawn.length / 2)] : drawn[(i * 3) % Math.min(drawn.length, 12)];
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
    }, i, deep));
  }
  return { head: median(times.map((t) => t.head)), paint: median(times.map((t) => t.paint)) };
}

try {
  if (file !== "-") await large();
  if (folderFile) {
    const click = await clicks();
    console.log(`loaded ${click.loaded.rows} rows by scrolling in ${click.loaded.seconds.toFixed(1)} s`);
    console.log(`click with 100 rows loaded: head shown ${click.first.head.toFixed(3)} s, painted ${click.first.paint.toFixed(3)} s (median)`);
    console.log(`click with ${click.loaded.rows} rows loaded: head shown ${click.head.toFixed(3)} s, painted ${click.paint.toFixed(3)} s (median)`);
    console.log(`  the same at the list's top: head shown ${click.top.head.toFixed(3)} s, painted ${click.top.paint.toFixed(3)} s (median)`);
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
