// Folders dropped or picked, gathered into files with their places, and a tree sent a few files at
// a time under the top names the server gives.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { loadParts } from "./load.mjs";
import { pickedFile } from "./fakes.mjs";

const { DONE, LOST, TREE_AT_ONCE, gatherEntries, gatherPicked, treeLine, sendTree } = loadParts([
  "transfers.js",
  "resumable.js",
  "folders.js",
]);

// Dropped entries as the browser gives them: a folder's reader hands out at most 100 a call, then
// an empty batch; `broken` entries fail to read.
function fileEntry(fullPath, size = 1, { broken = false } = {}) {
  const name = fullPath.split("/").pop();
  return {
    isFile: true,
    isDirectory: false,
    name,
    fullPath,
    file: (ok, fail) => queueMicrotask(() => (broken ? fail(new Error("NotFoundError")) : ok(pickedFile(name, size)))),
  };
}
function folderEntry(fullPath, children, { broken = false } = {}) {
  return {
    isFile: false,
    isDirectory: true,
    name: fullPath.split("/").pop(),
    fullPath,
    createReader() {
      let at = 0;
      return {
        readEntries: (ok, fail) =>
          queueMicrotask(() => {
            if (broken) return fail(new Error("NotReadableError"));
            const batch = children.slice(at, at + 100);
            at += batch.length;
            ok(batch);
          }),
      };
    },
  };
}

describe("gathering a drop", () => {
  const many = Array.from({ length: 150 }, (_, i) => fileEntry(`/Album/many/p${i}.jpg`));
  const drop = [
    folderEntry("/Album", [
      fileEntry("/Album/.hidden"),
      fileEntry("/Album/zero.txt", 0),
      fileEntry("/Album/日本語.txt", 3),
      folderEntry("/Album/empty", []),
      folderEntry("/Album/many", many),
      fileEntry("/Album/dangling", 1, { broken: true }),
      folderEntry("/Album/locked", [], { broken: true }),
    ]),
    fileEntry("/loose.txt", 5),
    null, // an item that is no entry (a dragged text)
  ];

  it("finds every file with its place, past the reader's 100-entry batches", async () => {
    const got = await gatherEntries(drop);
    const paths = got.files.map((f) => f.path);
    assert.equal(paths.length, 3 + 150 + 1);
    assert.deepEqual(paths.slice(0, 3), ["Album/.hidden", "Album/zero.txt", "Album/日本語.txt"]);
    assert.equal(paths[3 + 149], "Album/many/p149.jpg");
    assert.equal(paths.at(-1), "", "a loose file of the drop has no place in a tree");
    assert.equal(got.files.at(-1).file.name, "loose.txt");
  });

  it("keeps empty folders and names what it could not read", async () => {
    const got = await gatherEntries(drop);
    assert.deepEqual(got.empty, ["Album/empty"]);
    assert.deepEqual(got.unreadable, ["Album/dangling", "Album/locked"]);
    assert.equal(got.flat, false);
  });

  it("takes a dropped empty folder as a tree of its own", async () => {
    const got = await gatherEntries([folderEntry("/Nothing", [])]);
    assert.deepEqual(got, { files: [], empty: ["Nothing"], unreadable: [], flat: false });
  });
});

describe("gathering a folder pick", () => {
  const withPath = (name, path) => Object.assign(pickedFile(name, 1), { webkitRelativePath: path });

  it("takes each file's place from its relative path", () => {
    const got = gatherPicked([withPath("a.jpg", "Album/a.jpg"), withPath("b.jpg", "Album/2024/b.jpg")]);
    assert.deepEqual(
      got.files.map((f) => f.path),
      ["Album/a.jpg", "Album/2024/b.jpg"],
    );
    assert.equal(got.flat, false);
  });

  it("says flat when the browser gives no relative paths at all", () => {
    const got = gatherPicked([withPath("a.jpg", ""), pickedFile("b.jpg", 1)]);
    assert.equal(got.flat, true);
    assert.deepEqual(
      got.files.map((f) => f.path),
      ["", ""],
    );
  });
});

describe("the tree's line", () => {
  const cases = [
    [["Album"], 312, 400, "Album: 312 of 400 files"],
    [["Album (1)"], 0, 1, "Album (1): 0 of 1 file"],
    [["A", "B"], 2, 5, "2 folders: 2 of 5 files"],
  ];
  for (const [tops, done, total, text] of cases) it(text, () => assert.equal(treeLine(tops, done, total), text));
});

// A tree sender over fakes: `reserve` names tops as the server would, `send` finishes each file
// when the test says so and records the target it was given.
function harness({ taken = [], refuse = {}, lose = null } = {}) {
  const log = { reserved: [], sent: [], inFlight: 0, most: 0, progress: [] };
  const pending = [];
  const env = {
    reserve: async (name, empty) => {
      log.reserved.push([name, empty]);
      if (refuse[name]) return refuse[name];
      return { name: taken.includes(name) ? `${name} (1)` : name };
    },
    send: (file, target, sent) =>
      new Promise((resolve) => {
        log.sent.push({ name: file.name, meta: Object.fromEntries(target.meta), key: target.key });
        log.most = Math.max(log.most, ++log.inFlight);
        pending.push(() => {
          log.inFlight--;
          sent(file.size);
          resolve(file.name === lose ? LOST : (refuse[file.name] ?? DONE));
        });
      }),
    progress: (bytes, total, done, files) => log.progress.push([bytes, total, done, files]),
  };
  // Finishes the sends one by one, oldest first, until none is left.
  const drain = async () => {
    for (let turns = 0; turns < 10000; turns++) {
      await new Promise((r) => setImmediate(r));
      const next = pending.shift();
      if (!next) return;
      next();
    }
  };
  return { env, log, drain };
}

const tree = (paths, { empty = [] } = {}) => ({
  files: paths.map((p) => ({ file: pickedFile(p.split("/").pop() || "loose", 10), path: p })),
  empty,
  unreadable: [],
  flat: false,
});

describe("sending a tree", () => {
  it("puts every file under the name the server gave its top folder", async () => {
    const { env, log, drain } = harness({ taken: ["Album"] });
    const done = sendTree(tree(["Album/a.jpg", "Album/2024/b.jpg", ""]), "Trips", env);
    await drain();
    const outcome = await done;
    assert.deepEqual(log.reserved, [["Album", []]]);
    assert.deepEqual(
      log.sent.map((s) => s.meta),
      [
        { path: "Trips", relativePath: "Album (1)/a.jpg" },
        { path: "Trips", relativePath: "Album (1)/2024/b.jpg" },
        { path: "Trips" },
      ],
    );
    assert.notEqual(log.sent[0].key, log.sent[1].key, "each file of the tree is remembered apart");
    assert.deepEqual(outcome, { lost: false, tops: ["Album (1)"], refused: [] });
  });

  it("asks once per top folder, with the empty folders under it", async () => {
    const { env, log, drain } = harness();
    const done = sendTree(tree(["A/x.txt", "B/y.txt"], { empty: ["A/e", "A/f/g", "C"] }), "", env);
    await drain();
    await done;
    assert.deepEqual(log.reserved, [
      ["A", ["A/e", "A/f/g"]],
      ["B", []],
      ["C", []],
    ]);
  });

  it(`keeps at most ${TREE_AT_ONCE} files in flight and counts every byte once`, async () => {
    const { env, log, drain } = harness();
    const paths = Array.from({ length: 10 }, (_, i) => `T/f${i}`);
    const done = sendTree(tree(paths), "", env);
    await drain();
    await done;
    assert.equal(log.most, TREE_AT_ONCE);
    assert.deepEqual(log.progress.at(-1), [100, 100, 10, 10]);
    for (const [bytes, total] of log.progress) assert.ok(bytes <= total);
  });

  it("names refused files and folders at the end and goes on with the rest", async () => {
    const { env, drain } = harness({
      refuse: { "b.jpg": { status: 409, message: "not a folder: 2024" }, "Bad": { status: 400, message: "bad" } },
    });
    const done = sendTree(tree(["Album/a.jpg", "Album/2024/b.jpg", "Bad/c.jpg"]), "", env);
    await drain();
    const outcome = await done;
    assert.deepEqual(outcome.refused, [
      { path: "Bad", status: 400, message: "bad" },
      { path: "Bad/c.jpg", status: 0, message: "its folder was refused" },
      { path: "Album/2024/b.jpg", status: 409, message: "not a folder: 2024" },
    ]);
    assert.equal(outcome.lost, false);
  });

  it("stops starting files once the link is lost", async () => {
    const { env, log, drain } = harness({ lose: "f0" });
    const done = sendTree(tree(Array.from({ length: 10 }, (_, i) => `T/f${i}`)), "", env);
    await drain();
    const outcome = await done;
    assert.equal(outcome.lost, true);
    assert.equal(log.sent.length, TREE_AT_ONCE, "only the files already in flight were started");
  });
});
