import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { badge, concat, esc, html, icon, Markup, num, put, raw, size, when } from "../../ui/js/ui.js";

test("esc replaces the five characters of markup and nothing else", () => {
  assert.equal(esc(`Tom & "Jerry" <'x'>`), "Tom &amp; &quot;Jerry&quot; &lt;&#39;x&#39;&gt;");
  assert.equal(esc(42), "42");
  assert.equal(esc("Grüße · 日本"), "Grüße · 日本");
});

const HOSTILE = `<img src=x onerror="alert('&')">`;
const ESCAPED = "&lt;img src=x onerror=&quot;alert(&#39;&amp;&#39;)&quot;&gt;";

test("html escapes every slot unless it holds markup, and raw is the only way to mark a text as markup", () => {
  const cases = [
    ["a text", html`<b>${HOSTILE}</b>`, `<b>${ESCAPED}</b>`],
    ["a number and a boolean", html`<i data-n="${42}" aria-checked="${false}"></i>`, '<i data-n="42" aria-checked="false"></i>'],
    ["null and undefined are nothing", html`<p>${null}${undefined}</p>`, "<p></p>"],
    ["nested markup stays as it is", html`<p>${html`<b>${HOSTILE}</b>`}</p>`, `<p><b>${ESCAPED}</b></p>`],
    ["a list, piece by piece", html`<ul>${["<", html`<li>x</li>`, ["&", raw("<br>")]]}</ul>`, "<ul>&lt;<li>x</li>&amp;<br></ul>"],
    ["raw", html`<p>${raw("<br>")}</p>`, "<p><br></p>"],
    ["a joined text of markup is text again", html`${[html`<b>1</b>`].join("")}`, "&lt;b&gt;1&lt;/b&gt;"],
    ["concat keeps markup and escapes text", concat(html`<b>`, HOSTILE, raw("</b>")), `<b>${ESCAPED}</b>`],
  ];
  for (const [what, made, text] of cases) {
    assert.ok(made instanceof Markup, what);
    assert.equal(made.text, text, what);
    assert.equal(String(made), text, what);
  }
});

test("put escapes a plain text and keeps markup", () => {
  const el = { innerHTML: "" };
  put(/** @type {any} */ (el), HOSTILE);
  assert.equal(el.innerHTML, ESCAPED);
  put(/** @type {any} */ (el), html`<b>${HOSTILE}</b>`);
  assert.equal(el.innerHTML, `<b>${ESCAPED}</b>`);
});

test("size counts in steps of 1024, the unit chosen before rounding", () => {
  const cases = [
    [0, ""],
    [undefined, ""],
    [null, ""],
    [NaN, ""],
    [1, "1 bytes"],
    [1023, "1023 bytes"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [10239, "10.0 KB"],
    [10240, "10 KB"],
    [1048576, "1.0 MB"],
    [1048000, "1023 KB"],
    [1048500, "1024 KB"],
    [1048575, "1024 KB"],
    [5 * 1024 ** 3, "5.0 GB"],
    [2 * 1024 ** 5, "2048 TB"],
  ];
  for (const [bytes, text] of cases) assert.equal(size(bytes), text, String(bytes));
});

test("num groups by three with commas and keeps at most three decimals", () => {
  const cases = [
    [0, "0"],
    [999, "999"],
    [1234567, "1,234,567"],
    [1234.5, "1,234.5"],
    [3.14159, "3.142"],
    [-2001, "-2,001"],
  ];
  for (const [n, text] of cases) assert.equal(num(n), text, String(n));
});

test("badge names the kind, with MBX, DIR and ? for the three that are not shown as they are", () => {
  const cases = [
    ["pst", "", '<span class="ft pst">pst</span>'],
    ["ost", "lg", '<span class="ft ost lg">ost</span>'],
    ["mbox", "sm", '<span class="ft mbox sm">MBX</span>'],
    ["folder", "", '<span class="ft folder">DIR</span>'],
    ["other", "", '<span class="ft other">?</span>'],
    ['x"><b>', "", '<span class="ft x&quot;&gt;&lt;b&gt;">x&quot;&gt;&lt;b&gt;</span>'],
  ];
  for (const [kind, cls, markup] of cases) assert.equal(String(badge(kind, cls)), markup, kind);
});

test("icon refers to the sprite's symbol with the standard class unless told otherwise", () => {
  assert.equal(String(icon("i-home")), '<svg class="ic" aria-hidden="true"><use href="#i-home"/></svg>');
  assert.match(String(icon("i-x", "ic big")), /^<svg class="ic big"/);
});

test("when says Today, Yesterday or the month and day, by the local calendar", () => {
  const now = new Date(2026, 2, 10, 0, 30).getTime();  // shortly after midnight, Mar 10
  const at = (y, m, d, h = 12) => new Date(y, m, d, h).getTime();
  const cases = [
    [now, "Today"],
    [at(2026, 2, 10, 23), "Today"],
    [at(2026, 2, 9, 0), "Yesterday"],
    [at(2026, 2, 9, 23), "Yesterday"],
    [at(2026, 2, 8, 23), "Mar 8"],
    [at(2019, 2, 5), "Mar 5"],
    [at(2026, 11, 24), "Dec 24"],
    [at(2027, 2, 10), "Mar 10"],  // the same day of another year is not today
  ];
  for (const [t, text] of cases) assert.equal(when(t, now), text, new Date(t).toString());
  assert.equal(when(at(2026, 0, 31), at(2026, 1, 1, 8)), "Yesterday");  // across a month
  assert.equal(when(Date.now()), "Today");
});

// Every way a script can turn a text into markup in the page. `put` is the
// one place allowed to: a screen that wrote markup itself would decide on
// its own what to escape.
const WRITES_MARKUP = [
  /\.\s*(?:inner|outer)HTML\s*\+?=(?!=)/,
  /\[\s*["'`](?:inner|outer)HTML["'`]\s*\]\s*\+?=(?!=)/,
  /\binsertAdjacentHTML\b/,
  /\bdocument\s*\.\s*write(?:ln)?\s*\(/,
  /\bcreateContextualFragment\b/,
  /\b(?:setHTMLUnsafe|parseHTMLUnsafe)\b/,
];

/** The lines of `source` that write markup, as "line: text". */
function markupWrites(source) {
  return source.split("\n").flatMap((line, i) =>
    WRITES_MARKUP.some((re) => re.test(line)) ? [`${i + 1}: ${line.trim()}`] : []);
}

/** `put`'s own body is the one allowed writer; it is cut out of ui.js before the scan. */
function withoutPut(source) {
  const start = source.indexOf("export function put(");
  assert.ok(start >= 0, "ui.js defines put");
  const end = source.indexOf("\n}\n", start);
  const body = source.slice(start, end);
  assert.equal(markupWrites(body).length, 1, "put writes innerHTML once");
  return source.slice(0, start) + source.slice(end);
}

test("the scan for markup writes finds each way of writing markup, and only those", () => {
  const cases = [
    ["el.innerHTML = x;", 1],
    ["el.innerHTML+=x", 1],
    ["el . outerHTML = x", 1],
    ['el["innerHTML"] = x', 1],
    ['el.insertAdjacentHTML("beforeend", x)', 1],
    ["document.write(x)", 1],
    ["document.writeln(x)", 1],
    ["range.createContextualFragment(x)", 1],
    ["el.setHTMLUnsafe(x)", 1],
    ["if (el.innerHTML === x) y();", 0],
    ["const text = el.innerHTML;", 0],
    ["el.textContent = x;", 0],
    ["put(el, html`<b>${x}</b>`);", 0],
  ];
  for (const [line, hits] of cases) assert.equal(markupWrites(line).length, hits, line);
});

test("no page script but put writes markup, and none but ui.js escapes by hand", () => {
  const root = path.join(path.dirname(fileURLToPath(import.meta.url)), "../../ui/js");
  const files = fs.readdirSync(root, { recursive: true, encoding: "utf8" }).filter((f) => f.endsWith(".js"));
  assert.ok(files.length > 20, "the page's scripts are found");
  const found = files.flatMap((f) => {
    const source = fs.readFileSync(path.join(root, f), "utf8");
    return markupWrites(f === "ui.js" ? withoutPut(source) : source).map((hit) => `${f}:${hit}`);
  });
  assert.deepEqual(found, []);
  // A screen that calls esc itself builds markup as a text again, outside the template.
  const byHand = files.filter((f) => f !== "ui.js" && /\besc\s*\(/.test(fs.readFileSync(path.join(root, f), "utf8")));
  assert.deepEqual(byHand, []);
});
