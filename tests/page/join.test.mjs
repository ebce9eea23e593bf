// Joining the page's parts into one document: each part in place of its join comment, indented as
// the comment is; a missing, repeated or forgotten part stops the build. And the page the build
// embedded is the one the parts make now.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { joinPage } from "../../scripts/join-page.mjs";

const WEB = fileURLToPath(new URL("../../web/", import.meta.url));

/** Joins `files` ({ name: text }) in a scratch folder. */
function joinFiles(files) {
  const dir = mkdtempSync(join(tmpdir(), "harlume-join-"));
  try {
    for (const [name, text] of Object.entries(files)) writeFileSync(join(dir, name), text);
    return joinPage(dir);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

describe("joining the page", () => {
  it("puts each part in place of its comment, indented as the comment is", () => {
    const page = joinFiles({
      "page.html":
        "<style>\n  /* join a.css */\n</style>\n<div>\n    <!-- join b.html -->\n</div>\n<script>\n  /* join c.js */\n</script>\n",
      "a.css": "p {\n  margin: 0;\n}\n",
      "b.html": "<p>one</p>\n\n<p>two</p>\n",
      "c.js": "var x = 1; /* join d.js */\n",
      "theme.css": ":root {}\n",
    });
    assert.equal(
      page,
      "<style>\n  p {\n    margin: 0;\n  }\n</style>\n<div>\n    <p>one</p>\n\n    <p>two</p>\n</div>\n<script>\n  var x = 1; /* join d.js */\n</script>\n",
    );
  });

  // [what, files besides page.html, its body, error]
  const cases = [
    ["a part that is missing", {}, "/* join gone.js */", /gone\.js/],
    ["a part joined twice", { "a.js": "1" }, "/* join a.js */\n/* join a.js */", /page\.html:2: a\.js is joined twice/],
    ["a part nobody joins", { "a.js": "1", "b.js": "2" }, "/* join a.js */", /b\.js: not joined by page\.html/],
    ["a name that leaves the folder", {}, "/* join ../x.js */", /"\.\.\/x\.js" is not a part/],
    ["the stylesheet served apart", { "theme.css": "" }, "<!-- join theme.css -->", /"theme\.css" is not a part/],
  ];
  for (const [what, files, body, error] of cases) {
    it(`refuses ${what}`, () => assert.throws(() => joinFiles({ "page.html": body, ...files }), error));
  }

  it("joins web/ into one document that the build embedded as it is now", (t) => {
    const page = joinPage(WEB);
    assert.doesNotMatch(page, /\/\* join |<!-- join /);
    assert.equal(page.match(/<html/g).length, 1);
    assert.equal(page.match(/<style>/g).length, 1);
    assert.equal(page.match(/<script>/g).length, 2, "the theme start-up and the application, inline");
    const built = process.env.HARLUME_JOINED_PAGE;
    if (!built) return t.skip("HARLUME_JOINED_PAGE names no build's page");
    assert.equal(readFileSync(built, "utf8"), page, `${built} is out of date: build again`);
  });
});
