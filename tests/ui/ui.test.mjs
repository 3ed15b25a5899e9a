import { test } from "node:test";
import assert from "node:assert/strict";

import { esc, size } from "../../ui/js/ui.js";

test("esc replaces the five characters of markup and nothing else", () => {
  assert.equal(esc(`Tom & "Jerry" <'x'>`), "Tom &amp; &quot;Jerry&quot; &lt;&#39;x&#39;&gt;");
  assert.equal(esc(42), "42");
  assert.equal(esc("Grüße · 日本"), "Grüße · 日本");
});

test("size counts in steps of 1024, the unit chosen before rounding", () => {
  const cases = [
    [0, ""],
    [undefined, ""],
    [1, "1 bytes"],
    [1023, "1023 bytes"],
    [1536, "1.5 KB"],
    [10240, "10 KB"],
    [1048576, "1.0 MB"],
    [1048000, "1023 KB"],
    [1048500, "1024 KB"],
    [1024 ** 5 * 3, "3072 TB"],
  ];
  for (const [bytes, text] of cases) assert.equal(size(bytes), text, String(bytes));
});
