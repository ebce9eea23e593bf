// A standard resumable-upload client (tus-js-client's Node build) against the real server: an
// upload into the share that is interrupted and resumed from the server's offset, a send that the
// recipient then finds in its inbox and receives, and a termination.
// Usage: HARLUME_BINARY=<path to harlume> node --test tests/protocol/tus-client.test.mjs
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { createReadStream, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import http from "node:http";
import { join } from "node:path";
import { Transform } from "node:stream";
import { setTimeout as delay } from "node:timers/promises";
import { DefaultHttpStack, FileUrlStorage, Upload } from "tus-js-client";
import { cleanUp, scratch as newScratch, startServer } from "../browser/lib/program.mjs";

const MiB = 1024 * 1024;
const ID_URL = /\/lanfile\/uploads\/[0-9a-f]{32}$/;

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

let scratch;
let share;
let server;

/** One plain request on loopback; resolves with status, headers and the whole body. */
function request(method, path, { headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(`${server.origin}${path}`, { method, headers, timeout: 30000 }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      res.on("error", reject);
    });
    req.on("timeout", () => req.destroy(new Error(`${method} ${path}: no answer within 30 s`)));
    req.on("error", reject);
    req.end(body);
  });
}

const poll = async (id, name) => {
  const reply = await request("POST", "/lanfile/poll", {
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ id, name }),
  });
  assert.equal(reply.status, 200);
  return JSON.parse(reply.body.toString("utf8"));
};

/** A file of random bytes in the scratch folder (outside the share). */
function sourceFile(name, size) {
  const path = join(scratch, "src", name);
  const bytes = randomBytes(size);
  writeFileSync(path, bytes);
  return { path, bytes };
}

/** Runs an upload to its end; rejects on the client's error. */
function finish(upload) {
  return new Promise((resolve, reject) => {
    upload.options.onSuccess = resolve;
    upload.options.onError = reject;
    upload.start();
  });
}

/** The client's options, with every request and every answer written to `log`. */
function options(log, extra) {
  return {
    endpoint: `${server.origin}/lanfile/uploads`,
    chunkSize: MiB,
    retryDelays: null,
    onBeforeRequest(req) {
      log.push({ method: req.getMethod(), url: req.getURL(), offset: req.getHeader("Upload-Offset") });
    },
    onAfterResponse(req, res) {
      const entry = log.findLast((e) => e.method === req.getMethod() && e.status === undefined);
      entry.status = res.getStatus();
      entry.newOffset = res.getHeader("Upload-Offset");
    },
    ...extra,
  };
}

/** Hidden entries at the top of the share: where partial uploads wait. */
const hiddenInShare = () => readdirSync(share).filter((n) => n.startsWith("."));

/**
 * The client's own HTTP stack, except that the body of PATCH number `patch` (from 1) stops after
 * `limit` bytes and hangs there, as a link that goes dead in the middle of a chunk.
 */
class StallingStack extends DefaultHttpStack {
  constructor(patch, limit) {
    super();
    this.patches = 0;
    this.patch = patch;
    this.limit = limit;
    this.stalled = null;
  }

  createRequest(method, url) {
    const req = super.createRequest(method, url);
    if (method !== "PATCH" || ++this.patches !== this.patch) return req;
    const send = req.send.bind(req);
    req.send = (body) => {
      let passed = 0;
      const limit = this.limit;
      this.stalled = body.pipe(
        new Transform({
          transform(piece, _encoding, done) {
            const room = limit - passed;
            if (room <= 0) return; // never called back: the body hangs
            passed += Math.min(room, piece.length);
            if (piece.length > room) this.push(piece.subarray(0, room));
            else done(null, piece);
          },
        }),
      );
      this.stalled.size = body.size; // the announced Content-Length stays the whole chunk's
      return send(this.stalled);
    };
    return req;
  }
}

/** Waits until the one partial upload in the share holds `size` bytes (60 s at most: a busy machine). */
async function partialReaches(size) {
  const deadline = Date.now() + 60000;
  let seen = [];
  while (Date.now() < deadline) {
    // The data file alone: its record ("….info") is rewritten through a temporary name
    // ("….info.tmp-…") that can vanish between the listing and a look at it.
    const data = hiddenInShare().filter((n) => !n.includes(".info"));
    seen = data.map((n) => statSync(join(share, n), { throwIfNoEntry: false })?.size);
    if (seen.length === 1 && seen[0] === size) return;
    await delay(20);
  }
  assert.fail(`the partial upload did not reach ${size} bytes within 60 s (sizes seen: ${seen})`);
}

before(async () => {
  scratch = newScratch("harlume-tus-");
  share = join(scratch, "share");
  mkdirSync(join(share, "clips"), { recursive: true });
  mkdirSync(join(scratch, "src"));
  server = await startServer({ root: share });
});

after(cleanUp);

describe("tus-js-client against the server", () => {
  it("resumes an upload broken off mid-chunk from the server's offset and stores the same bytes once", async () => {
    const name = "clip été 01.bin";
    const size = 5 * MiB + 12345; // a last chunk that is not whole
    const { path, bytes } = sourceFile("clip.bin", size);
    const urlStorage = new FileUrlStorage(join(scratch, "tus-urls.json"));
    const metadata = { filename: name, path: "clips" };

    // First attempt: the link goes dead half-way through the third chunk; once the server has
    // stored what arrived, the client gives up, as a page closing would.
    const first = [];
    const kept = 2 * MiB + 512 * 1024;
    const stack = new StallingStack(3, 512 * 1024);
    let failed = null;
    const upload = new Upload(
      createReadStream(path),
      options(first, {
        metadata,
        urlStorage,
        httpStack: stack,
        onSuccess: () => {
          failed = new Error("the upload finished although its third chunk hung");
        },
        onError: (err) => {
          failed = err;
        },
      }),
    );
    upload.start();
    await partialReaches(kept);
    await upload.abort();
    stack.stalled.destroy();
    assert.equal(failed, null);
    const uploadUrl = upload.url;
    assert.match(uploadUrl, ID_URL);
    assert.deepEqual(
      first.filter((e) => e.method === "POST").map((e) => e.status),
      [201],
    );
    const acked = first.filter((e) => e.method === "PATCH" && e.status === 204).map((e) => Number(e.newOffset));
    assert.deepEqual(acked, [MiB, 2 * MiB], "two whole chunks were acknowledged before the link died");
    assert.deepEqual(readdirSync(join(share, "clips")), [], "nothing is in the folder before the last byte");

    // Second attempt: a new client finds the upload it remembered, asks the server for the offset
    // and sends only what is missing.
    const second = [];
    const resumed = new Upload(createReadStream(path), options(second, { metadata, urlStorage }));
    const previous = await resumed.findPreviousUploads();
    assert.equal(previous.length, 1);
    resumed.resumeFromPreviousUpload(previous[0]);
    await finish(resumed);

    assert.equal(resumed.url, uploadUrl);
    assert.deepEqual(
      second.map((e) => e.method).filter((m) => m !== "PATCH"),
      ["HEAD"],
      "no new upload was created",
    );
    assert.equal(Number(second[0].newOffset), kept, "HEAD reports every byte that arrived, half a chunk included");
    const patches = second.filter((e) => e.method === "PATCH");
    assert.equal(Number(patches[0].offset), kept, "the first PATCH starts where HEAD said");
    assert.ok(patches.every((e) => e.status === 204));
    assert.equal(Number(patches.at(-1).newOffset), size);
    assert.equal(patches.length, Math.ceil((size - kept) / MiB), "only the missing bytes were sent");

    assert.deepEqual(readdirSync(join(share, "clips")), [name]);
    assert.equal(sha256(readFileSync(join(share, "clips", name))), sha256(bytes));
    assert.deepEqual(hiddenInShare(), [], "no partial files are left at the top of the share");

    const done = await request("HEAD", new URL(uploadUrl).pathname, { headers: { "Tus-Resumable": "1.0.0" } });
    assert.equal(done.status, 200);
    assert.equal(done.headers["upload-offset"], String(size));
  });

  it("sends to a device that finds it in its inbox and receives the same bytes once", async () => {
    const { path, bytes } = sourceFile("send.bin", 3 * MiB + 7);
    // Both devices are online, as two pages polling would be.
    await poll("device-a", "Phone A");
    const before = await poll("device-b", "Phone B");
    assert.deepEqual(before.inbox, []);

    const log = [];
    await finish(
      new Upload(
        createReadStream(path),
        options(log, {
          metadata: { filename: "holiday.mov", to: "device-b", from: "Phone A" },
          uploadDataDuringCreation: true,
        }),
      ),
    );
    assert.equal(log[0].method, "POST");
    assert.equal(log[0].status, 201);
    assert.equal(Number(log[0].newOffset), MiB, "the creating request carried the first chunk");
    assert.deepEqual(
      log.slice(1).map((e) => [e.method, e.status]),
      [
        ["PATCH", 204],
        ["PATCH", 204],
        ["PATCH", 204],
      ],
    );

    assert.deepEqual((await poll("device-a", "Phone A")).inbox, [], "the sender's inbox stays empty");
    const { inbox } = await poll("device-b", "Phone B");
    assert.equal(inbox.length, 1);
    const { tid, ...entry } = inbox[0];
    assert.deepEqual(entry, { from: "Phone A", name: "holiday.mov", size: bytes.length });

    const got = await request("GET", `/lanfile/receive?tid=${encodeURIComponent(tid)}`);
    assert.equal(got.status, 200);
    assert.equal(sha256(got.body), sha256(bytes));
    const again = await request("GET", `/lanfile/receive?tid=${encodeURIComponent(tid)}`);
    assert.equal(again.status, 404);
    assert.deepEqual((await poll("device-b", "Phone B")).inbox, []);
  });

  it("terminates an upload: its bytes are gone and the server no longer knows it", async () => {
    const { path } = sourceFile("dropped.bin", 4 * MiB);
    const log = [];
    let url;
    await new Promise((resolve, reject) => {
      const upload = new Upload(
        createReadStream(path),
        options(log, {
          metadata: { filename: "dropped.bin", path: "" },
          onChunkComplete() {
            url = upload.url;
            upload.abort(true).then(resolve, reject);
          },
          onSuccess: () => reject(new Error("the upload finished before it could be terminated")),
          onError: reject,
        }),
      );
      upload.start();
    });
    assert.match(url, ID_URL);
    assert.deepEqual(
      log.filter((e) => e.method === "DELETE").map((e) => e.status),
      [204],
    );

    const head = await request("HEAD", new URL(url).pathname, { headers: { "Tus-Resumable": "1.0.0" } });
    assert.equal(head.status, 404);
    assert.equal(head.headers["tus-resumable"], "1.0.0");
    assert.deepEqual(hiddenInShare(), []);
    assert.ok(!readdirSync(share).includes("dropped.bin"));
  });
});
