// A folder tree through a standard resumable-upload client (tus-js-client's Node build): the top
// folder and the empty folders asked for once at /lanfile/folders (a taken top name numbers the
// whole tree), then every file with its place in `relativePath`, three at a time; and a client that
// sends `relativePath` alone, which gets its tree with no other call.
// Usage: HARLUME_BINARY=<path to harlume> node --test tests/protocol/tus-tree.test.mjs
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { mkdirSync, readdirSync, readFileSync, statSync } from "node:fs";
import http from "node:http";
import { join } from "node:path";
import { Upload } from "tus-js-client";
import { cleanUp, scratch as newScratch, startServer } from "../browser/lib/program.mjs";

const MiB = 1024 * 1024;

let scratch;
let share;
let server;

/** One JSON request on loopback; resolves with the status and the parsed or plain body. */
function postJSON(path, value) {
  return new Promise((resolve, reject) => {
    const body = JSON.stringify(value);
    const req = http.request(
      `${server.origin}${path}`,
      { method: "POST", headers: { "Content-Type": "application/json" }, timeout: 30000 },
      (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => {
          const text = Buffer.concat(chunks).toString("utf8");
          resolve({ status: res.statusCode, body: res.statusCode === 200 ? JSON.parse(text) : text });
        });
        res.on("error", reject);
      },
    );
    req.on("timeout", () => req.destroy(new Error(`POST ${path}: no answer within 30 s`)));
    req.on("error", reject);
    req.end(body);
  });
}

/** Uploads `bytes` with `metadata` to its end; rejects with the client's error. */
function upload(bytes, metadata) {
  return new Promise((resolve, reject) => {
    new Upload(bytes, {
      endpoint: `${server.origin}/lanfile/uploads`,
      chunkSize: MiB,
      retryDelays: null,
      uploadDataDuringCreation: true,
      metadata,
      onSuccess: resolve,
      onError: reject,
    }).start();
  });
}

/** Runs `jobs` (functions returning promises) with at most `width` in flight. */
async function inFlight(jobs, width) {
  const queue = [...jobs];
  await Promise.all(
    Array.from({ length: width }, async () => {
      while (queue.length > 0) await queue.shift()();
    }),
  );
}

/** Every entry below `dir`: "path/" for a folder, "path" with its bytes for a file. */
function tree(dir, prefix = "") {
  const out = new Map();
  for (const name of readdirSync(dir)) {
    const full = join(dir, name);
    if (statSync(full).isDirectory()) {
      out.set(`${prefix}${name}/`, null);
      for (const [k, v] of tree(full, `${prefix}${name}/`)) out.set(k, v);
    } else {
      out.set(`${prefix}${name}`, readFileSync(full));
    }
  }
  return out;
}

before(async () => {
  scratch = newScratch("harlume-tus-tree-");
  share = join(scratch, "share");
  mkdirSync(join(share, "Album"), { recursive: true });
  server = await startServer({ root: share });
});

after(cleanUp);

describe("a folder tree from tus-js-client", () => {
  it("goes into a numbered top folder with its empty folders, every file in its place", async () => {
    const files = new Map([
      ["Album/2024/big.bin", randomBytes(2 * MiB + 5)],
      ["Album/zero.bin", Buffer.alloc(0)],
      ["Album/.dot", Buffer.from("dot-file")],
      ["Album/照片/写真 1.jpg", randomBytes(1000)],
    ]);
    for (let i = 0; i < 150; i++) files.set(`Album/many/${i}.txt`, Buffer.from(`file ${i}`));

    const made = await postJSON("/lanfile/folders", { name: "Album", empty: ["Album/empty", "Album/deep/er"] });
    assert.equal(made.status, 200, made.body);
    assert.deepEqual(made.body, { name: "Album (1)", ok: true });
    const top = made.body.name;

    await inFlight(
      [...files].map(
        ([path, bytes]) =>
          () =>
            upload(bytes, { filename: path.split("/").pop(), path: "", relativePath: path.replace(/^Album/, top) }),
      ),
      3,
    );

    const got = tree(join(share, top));
    // A dot-file gets the safe name every upload gets; partial uploads are all gone.
    const want = new Map([...files].map(([p, b]) => [p.replace(/^Album\//, "").replace(".dot", "dot"), b]));
    for (const folder of ["2024/", "照片/", "many/", "empty/", "deep/", "deep/er/"]) want.set(folder, null);
    assert.deepEqual([...got.keys()].sort(), [...want.keys()].sort());
    for (const [path, bytes] of want) if (bytes) assert.ok(got.get(path).equals(bytes), path);
    assert.deepEqual(tree(join(share, "Album")), new Map());
    assert.deepEqual(
      readdirSync(share).filter((n) => n.startsWith(".")),
      [],
    );
  });

  it("gets its tree from relativePath alone, and a path that climbs out is refused", async () => {
    await upload(Buffer.from("plain"), { filename: "y.txt", relativePath: "Plain/x/y.txt" });
    assert.equal(readFileSync(join(share, "Plain/x/y.txt"), "utf8"), "plain");
    await assert.rejects(upload(Buffer.from("no"), { filename: "z", relativePath: "../z" }), /400/);
  });
});
