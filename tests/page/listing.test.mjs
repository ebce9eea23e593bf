// The listing's drawing order on a fake document: what rows come in which order, in lists of a
// hundred, the first screen at once and the rest in slices of about 10 ms per animation frame.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { loadParts } from "./load.mjs";
import { fakeDocument } from "./fakes.mjs";

const { listingDrawer, sizeText } = loadParts(["listing.js"]);

/** A drawer on a fake document whose every element costs `costPerElement` ms of its clock. */
function setUp({ costPerElement = 0 } = {}) {
  let time = 0;
  const frames = [];
  const document = fakeDocument({ costPerElement, clock: { advance: (ms) => (time += ms) } });
  const told = [];
  const drawer = listingDrawer({
    document,
    frame: (fn) => frames.push(fn),
    now: () => time,
    selected: (count) => told.push(count),
  });
  const box = document.createBox();
  // Runs the animation frames asked for, one at a time; each returns the rows drawn by then.
  const runFrames = (limit = 1000) => {
    const counts = [];
    for (let i = 0; frames.length && i < limit; i++) {
      frames.shift()();
      counts.push(rows(box).length);
    }
    assert.equal(frames.length, 0, "drawing ends");
    return counts;
  };
  return { drawer, box, runFrames, told };
}

// Every row as "icon name | size | path or link", the lists being one column.
const rows = (box) => box.children.flatMap((ul) => ul.children.map(describeRow));
const part = (li, className) => li.children.find((c) => c.className === className);
function describeRow(li) {
  if (li.className === "empty") return `(${li.textContent})`;
  const [icon, name, size] = ["ico", "nm", "sz"].map((c) => part(li, c));
  const where = name.getAttribute("data-path") ?? name.href;
  return [`${icon.textContent} ${name.textContent}`, size?.textContent, where]
    .filter((x) => x !== undefined)
    .join(" | ");
}

const dir = (name, path = name) => ({ name, path });
const file = (name, size, path = name) => ({ name, path, size });
const many = (count, make) => Array.from({ length: count }, (_, i) => make(String(i).padStart(5, "0")));

describe("the listing", () => {
  // [what, cur, parent, dirs, files, rows]
  const cases = [
    [
      "the top: folders, then files with their sizes and download links",
      "",
      "",
      [dir("Photos"), dir("a b")],
      [file("notes.txt", 1536), file("ü&?.bin", 0)],
      [
        "📂 Photos | Photos",
        "📂 a b | a b",
        "📄 notes.txt | 1.5 KB | /lanfile/download?path=notes.txt",
        "📄 ü&?.bin | 0 B | /lanfile/download?path=%C3%BC%26%3F.bin",
      ],
    ],
    [
      "a sub-folder: first the way up to its parent",
      "a/b",
      "a",
      [dir("c", "a/b/c")],
      [file("d", 1048576, "a/b/d")],
      ["↩️ Up one level | a", "📂 c | a/b/c", "📄 d | 1.0 MB | /lanfile/download?path=a%2Fb%2Fd"],
    ],
    ["an empty top says so", "", "", [], [], ["(This folder is empty)"]],
    [
      "an empty sub-folder has the way up and says so",
      "x",
      "",
      [],
      [],
      ["↩️ Up one level | ", "(This folder is empty)"],
    ],
  ];
  for (const [what, cur, parent, dirs, files, expected] of cases) {
    it(what, () => {
      const { drawer, box, runFrames } = setUp();
      drawer.draw(box, cur, parent, dirs, files);
      assert.deepEqual(rows(box), expected);
      assert.deepEqual(runFrames(), [], "small listings need no frame");
    });
  }

  it("draws the first 120 rows at once and the rest by frames, in lists of 100 rows", () => {
    const { drawer, box, runFrames } = setUp();
    const dirs = many(30, (n) => dir(`d${n}`));
    const files = many(221, (n) => file(`f${n}`, 1));
    drawer.draw(box, "sub", "", dirs, files);
    assert.equal(rows(box).length, 1 + 120, "the way up and the first 120");
    runFrames();
    const drawn = rows(box);
    assert.equal(drawn.length, 1 + 30 + 221);
    assert.deepEqual(
      drawn.map((r) => r.split(" ")[1]),
      ["Up", ...dirs.map((d) => d.name), ...files.map((f) => f.name)],
    );
    assert.deepEqual(
      box.children.map((ul) => [ul.className, ul.children.length]),
      [
        ["files", 100],
        ["files", 100],
        ["files", 52],
      ],
    );
    assert.deepEqual(
      box.children.map((ul) => ul.style.containIntrinsicSize),
      ["auto 4400px", "auto 4400px", "auto 2288px"],
      "each list's height guessed from its rows before it is drawn",
    );
  });

  it("keeps each frame's slice near 10 ms, reading the clock every 32 rows", () => {
    // A file row makes four elements: at 0.1 ms each, 25 rows take the slice's 10 ms.
    const { drawer, box, runFrames } = setUp({ costPerElement: 0.1 });
    drawer.draw(
      box,
      "",
      "",
      [],
      many(1000, (n) => file(n, 1)),
    );
    const counts = runFrames();
    const perFrame = counts.map((n, i) => n - (i ? counts[i - 1] : 120));
    assert.equal(counts.at(-1), 1000);
    assert.ok(perFrame.length > 5, `${perFrame.length} frames`);
    // A slice goes on to the next clock reading, at a multiple of 32 rows, once its 10 ms are up.
    assert.ok(
      perFrame.every((n) => n > 0 && n <= 25 + 32),
      `rows per frame: ${perFrame}`,
    );
    assert.ok(
      counts.slice(0, -1).every((n) => n % 32 === 0),
      "each slice stops at a clock reading",
    );
  });

  it("stops drawing a listing once a newer one is drawn, and outdates marks taken before", () => {
    const { drawer, box, runFrames } = setUp();
    const mark = drawer.mark();
    assert.equal(drawer.outdated(mark), false);
    drawer.draw(
      box,
      "",
      "",
      [],
      many(500, (n) => file(`old${n}`, 1)),
    );
    assert.equal(drawer.outdated(mark), true);
    drawer.draw(box, "new", "", [dir("only", "new/only")], []);
    runFrames();
    assert.deepEqual(rows(box), ["↩️ Up one level | ", "📂 only | new/only"]);
  });
});

describe("selecting entries for one archive", () => {
  // Each row's box as "aria-label [x]" when ticked, or null for a row without one.
  const boxes = (box) =>
    box.children.flatMap((ul) =>
      ul.children.map((li) => {
        const pick = part(li, "pick");
        return pick ? `${pick.getAttribute("aria-label")}${pick.checked ? " [x]" : ""}` : null;
      }),
    );
  const tick = (drawer, box, name, on = true) => {
    const pick = box.children
      .flatMap((ul) => ul.children)
      .map((li) => part(li, "pick"))
      .find((p) => p?.getAttribute("data-select") === name);
    pick.checked = on;
    drawer.toggled(pick);
  };

  it("gives every folder and file row a box named after its entry, and the way up none", () => {
    const { drawer, box } = setUp();
    drawer.draw(box, "a", "", [dir("Album", "a/Album")], [file("日本.txt", 1, "a/日本.txt")]);
    assert.deepEqual(boxes(box), [null, "Select Album", "Select 日本.txt"]);
  });

  it("keeps the ticked names of a folder drawn again, in the listing's order, and drops them elsewhere", () => {
    const { drawer, box, told } = setUp();
    const listing = [
      [dir("x"), dir("y")],
      [file("b", 1), file("c", 1)],
    ];
    drawer.draw(box, "top", "", ...listing);
    tick(drawer, box, "c");
    tick(drawer, box, "x");
    tick(drawer, box, "y");
    tick(drawer, box, "y", false);
    assert.deepEqual(drawer.selection(), ["x", "c"]);
    drawer.draw(box, "top", "", [dir("x")], [file("b", 1)]); // "c" went away meanwhile
    assert.deepEqual(drawer.selection(), ["x"]);
    assert.deepEqual(boxes(box), [null, "Select x [x]", "Select b"]);
    drawer.draw(box, "other", "top", [dir("x")], []);
    assert.deepEqual(drawer.selection(), []);
    assert.deepEqual(told, [1, 2, 3, 2, 1, 0]);
  });

  it("selects all, the rows not drawn yet included", () => {
    const { drawer, box, runFrames } = setUp();
    drawer.draw(
      box,
      "",
      "",
      [],
      many(500, (n) => file(n, 1)),
    );
    drawer.selectAll(true);
    runFrames();
    assert.equal(drawer.selection().length, 500);
    assert.ok(boxes(box).every((b) => b.endsWith("[x]")));
    drawer.selectAll(false);
    assert.deepEqual(drawer.selection(), []);
  });
});

describe("size texts", () => {
  const cases = [
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1048576, "1.0 MB"],
    [5 * 1024 ** 3, "5.0 GB"],
    [1024 ** 5, "1024.0 TB"],
    [undefined, "0 B"],
  ];
  for (const [bytes, text] of cases) it(`${bytes} bytes read ${text}`, () => assert.equal(sizeText(bytes), text));
});
