// The resumable client's decisions on a fake server and a fake clock: resuming after a cut, a
// 409, a forgotten upload, a server that goes quiet, when it gives up, what wakes it, and the
// uploads it remembers in storage.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { loadParts } from "./load.mjs";
import { MiB, fakeClock, fakeServer, memoryStorage, pickedFile } from "./fakes.mjs";

const { safeStorage, resumableClient } = loadParts(["storage.js", "transfers.js", "resumable.js"]);

const DAY = 24 * 3600 * 1000;
const PAGE = "http://192.168.1.9:9460/";
const INTO = { key: "path:photos", meta: [["path", "photos"]] };
const savedKey = (file, target = INTO) => JSON.stringify([file.name, file.size, file.lastModified, target.key]);

/**
 * Sends `files` to `target` on a fresh client; `fault` answers requests in the server's stead (see
 * fakeServer), `at` lists [ms, (client) => ...] to do meanwhile. Runs the clock until `until`.
 */
async function send({
  files = [pickedFile("film.mov", 40 * MiB)],
  target = INTO,
  fault,
  storage,
  at = [],
  until = 600000,
  start = 5 * DAY,
} = {}) {
  const clock = fakeClock(start);
  const server = fakeServer(clock, fault);
  const store = storage ?? memoryStorage();
  const client = resumableClient({
    newRequest: server.newRequest,
    clock,
    storage: safeStorage(() => store),
    here: () => PAGE,
  });
  const shown = [];
  const record =
    (kind) =>
    (...args) =>
      shown.push({ kind, args, t: clock.now() - start });
  const show = {
    begin: record("begin"),
    progress: record("progress"),
    done: record("done"),
    failed: record("failed"),
    lost: record("lost"),
  };
  for (const [ms, act] of at) clock.setTimeout(() => act(client, server), ms);
  client.sendPick(files, target, show, "after");
  await clock.run(until);
  const end = shown.filter((e) => ["done", "failed", "lost"].includes(e.kind));
  assert.equal(end.length, 1, "one outcome");
  const outcome = end[0].kind === "failed" ? `failed ${end[0].args[0]}` : end[0].kind;
  const patches = server.log.filter((r) => r.method === "PATCH");
  return { outcome, t: end[0].t, shown, server, store, clock, patches, requests: server.summary() };
}

// Fails the `n`th request (1-based) of `method` with `answer`; with `times`, that many in a row.
const nth =
  (method, n, answer, times = 1) =>
  (request, log) => {
    if (request.method !== method) return null;
    const index = log.filter((r) => r.method === method).length;
    return index >= n && index < n + times ? answer : null;
  };

const times = (count, text) => Array(count).fill(text);

describe("a big pick", () => {
  it("goes up in chunks, tells its progress over all its bytes and forgets the upload once through", async () => {
    const files = [pickedFile("a.bin", 20 * MiB), pickedFile("b.bin", 20 * MiB + 5)];
    const { outcome, t, requests, shown, server, store, patches } = await send({ files });
    assert.equal(outcome, "done");
    assert.equal(t, 0);
    assert.deepEqual(requests, ["POST 201", ...times(3, "PATCH 204"), "POST 201", ...times(3, "PATCH 204")]);
    assert.deepEqual(
      patches.map((r) => [r.headers["Upload-Offset"], r.body.byteLength / MiB]),
      [
        ["0", 8],
        [String(8 * MiB), 8],
        [String(16 * MiB), 4],
        ["0", 8],
        [String(8 * MiB), 8],
        [String(16 * MiB), (4 * MiB + 5) / MiB],
      ],
    );
    const post = server.log[0];
    assert.equal(post.path, "/lanfile/uploads");
    assert.equal(post.headers["Tus-Resumable"], "1.0.0");
    assert.equal(post.headers["Upload-Length"], String(20 * MiB));
    const b64 = (text) => Buffer.from(text).toString("base64");
    assert.equal(post.headers["Upload-Metadata"], `filename ${b64("a.bin")},path ${b64("photos")}`);
    assert.equal(patches[0].url, `${PAGE}lanfile/uploads/u1`, "the location resolved against the page");
    const progress = shown.filter((e) => e.kind === "progress").map((e) => e.args);
    assert.ok(progress.every(([, total]) => total === 40 * MiB + 5));
    assert.deepEqual(progress.at(-1), [40 * MiB + 5, 40 * MiB + 5]);
    assert.ok(
      progress.every(([n], i) => i === 0 || n >= progress[i - 1][0]),
      "progress never goes back",
    );
    assert.deepEqual(shown.at(-1).args, ["after"]);
    assert.equal(store.getItem("lanfx_uploads"), "{}");
  });

  // [what happens, fault, requests from the first PATCH on, outcome, ms until it, offset of the resumed PATCH]
  const cases = [
    [
      "a chunk cut after 3 MiB resumes after 1 s from what the server kept",
      nth("PATCH", 2, { cut: 3 * MiB }),
      ["PATCH 204", "PATCH 0", "HEAD 200", ...times(4, "PATCH 204")],
      "done",
      1000,
      11 * MiB,
    ],
    [
      "a 409 asks for the offset again at once",
      nth("PATCH", 2, { status: 409 }),
      ["PATCH 204", "PATCH 409", "HEAD 200", ...times(4, "PATCH 204")],
      "done",
      0,
      8 * MiB,
    ],
    [
      "a second 409 in a row waits before asking again",
      nth("PATCH", 2, { status: 409 }, 2),
      ["PATCH 204", "PATCH 409", "HEAD 200", "PATCH 409", "HEAD 200", ...times(4, "PATCH 204")],
      "done",
      1000,
      8 * MiB,
    ],
    [
      "a server that goes quiet is cut 30 s after the last byte moved, and asked again 1 s later",
      nth("PATCH", 2, { hang: 2 * MiB }),
      ["PATCH 204", "PATCH 0", "HEAD 200", ...times(4, "PATCH 204")],
      "done",
      31000,
      10 * MiB,
    ],
    [
      "a server that never answers at all is cut after 30 s",
      nth("PATCH", 2, { hang: 0 }),
      ["PATCH 204", "PATCH 0", "HEAD 200", ...times(4, "PATCH 204")],
      "done",
      31000,
      8 * MiB,
    ],
    [
      "a 404 for an upload the server forgot starts it again from zero",
      (request, log) =>
        request.method === "PATCH" && log.filter((r) => r.method === "PATCH").length === 2 ? { status: 404 } : null,
      ["PATCH 204", "PATCH 404", "POST 201", ...times(5, "PATCH 204")],
      "done",
      0,
      0,
    ],
    [
      "an upload forgotten a fourth time is refused with that 404",
      (request) => (request.method === "PATCH" ? { status: 404 } : null),
      ["PATCH 404", "POST 201", "PATCH 404", "POST 201", "PATCH 404", "POST 201", "PATCH 404"],
      "failed 404",
      0,
      null,
    ],
    [
      "a 410 counts as forgotten too",
      nth("PATCH", 1, { status: 410 }),
      ["PATCH 410", "POST 201", ...times(5, "PATCH 204")],
      "done",
      0,
      0,
    ],
    [
      "any other refusal ends the pick with its status",
      nth("PATCH", 3, { status: 507 }),
      ["PATCH 204", "PATCH 204", "PATCH 507"],
      "failed 507",
      0,
      null,
    ],
  ];
  for (const [what, fault, expected, outcome, ms, resumedAt] of cases) {
    it(what, async () => {
      const run = await send({ fault });
      const fromFirstPatch = run.requests.slice(run.requests.indexOf(expected[0]));
      assert.deepEqual(fromFirstPatch, expected);
      assert.equal(run.outcome, outcome);
      assert.equal(run.t, ms);
      if (resumedAt !== null) {
        const resumed = run.patches.findLast(
          (r) => r.status === 204 && Number(r.headers["Upload-Offset"]) <= resumedAt,
        );
        assert.equal(Number(resumed.headers["Upload-Offset"]), resumedAt);
      }
      if (outcome === "done") {
        const upload = [...run.server.uploads.values()].at(-1);
        assert.equal(upload.offset, upload.length, "the server holds the whole file");
      }
    });
  }

  it("a creation that is refused ends the pick with its status, and one without a location as well", async () => {
    for (const answer of [{ status: 413 }, { status: 201, headers: {} }]) {
      const run = await send({ fault: nth("POST", 1, answer) });
      assert.deepEqual(run.requests, [`POST ${answer.status}`]);
      assert.equal(run.outcome, `failed ${answer.status}`);
    }
  });

  it("a file that cannot be read any more is a network error at once", async () => {
    const run = await send({ files: [pickedFile("gone.bin", 40 * MiB, { unreadable: true })] });
    assert.deepEqual(run.requests, ["POST 201"]);
    assert.deepEqual([run.outcome, run.t], ["lost", 0]);
  });
});

describe("giving up", () => {
  const linkDown = (request) => (request.method === "POST" ? null : { cut: 0 });

  // [what happens, things done meanwhile, ms until "Network error"]
  const cases = [
    ["after 120 s without progress, and not before", [], 120000],
    ["time before the page was shown again does not count", [[100000, (client) => client.shown()]], 220000],
  ];
  for (const [what, at, ms] of cases) {
    it(what, async () => {
      const run = await send({ fault: linkDown, at, until: 400000 });
      assert.equal(run.outcome, "lost");
      assert.equal(run.t, ms);
      const attempts = run.server.log.length;
      await run.clock.run(600000);
      assert.equal(run.server.log.length, attempts, "no attempt after giving up");
    });
  }

  it("counts the two minutes from the last byte that moved", async () => {
    // The link comes back for a moment after 50 s: the offset is asked and 1 MiB more goes through.
    let back = false;
    const fault = (request) => {
      if (request.method === "POST") return null;
      if (back || request.sentAt < 5 * DAY + 50000) return { cut: 0 };
      if (request.method === "PATCH") back = true;
      return request.method === "PATCH" ? { cut: MiB } : null;
    };
    const run = await send({ fault, until: 400000 });
    const moved = run.patches.find((r) => r.sentAt >= 5 * DAY + 50000).sentAt - 5 * DAY;
    assert.ok(moved >= 50000 && moved < 70000, `bytes moved at ${moved} ms`);
    assert.deepEqual([run.outcome, run.t], ["lost", moved + 120000]);
  });

  it("waits 1, 2, 4, 8 and then 10 s between attempts", async () => {
    const run = await send({ fault: linkDown, until: 400000 });
    const starts = run.server.log.filter((r) => r.method !== "POST").map((r) => r.sentAt - 5 * DAY);
    const waits = starts.slice(1).map((t, i) => t - starts[i]);
    // Each failed PATCH is followed by a HEAD; both fail at once, so the waits alternate.
    assert.deepEqual(waits.slice(0, 6), [1000, 2000, 4000, 8000, 10000, 10000]);
    assert.ok(waits.every((w) => w <= 10000));
    assert.equal(starts.at(-1), 120000, "the last attempt at the deadline");
  });

  // [what happens, call, ms it comes, requests before it]
  for (const [what, call] of [
    ["the browser coming back online tries again at once", (client) => client.online()],
    ["the page being shown again tries again at once", (client) => client.shown()],
  ]) {
    it(what, async () => {
      const fault = nth("PATCH", 2, { cut: 0 }, 4);
      // The fourth failure waits 8 s from 7 s on; the wake-up comes at 9.5 s.
      const run = await send({ fault, at: [[9500, call]] });
      const starts = run.server.log.map((r) => r.sentAt - 5 * DAY);
      assert.ok(starts.includes(9500), `an attempt at 9.5 s: ${starts}`);
      assert.deepEqual([run.outcome, run.t], ["done", 9500]);
    });
  }
});

describe("remembered uploads", () => {
  const film = pickedFile("film.mov", 40 * MiB);
  // A server that holds 16 MiB of the film from an earlier page, as u7.
  const earlier = (run) => run.server.uploads.set("u7", { length: film.size, offset: 16 * MiB });
  const saved = (entries) => memoryStorage({ lanfx_uploads: JSON.stringify(entries) });
  const remembered = (t, key = savedKey(film)) =>
    saved({ [key]: { url: `${PAGE}lanfile/uploads/u7`, t: 5 * DAY - t } });

  // [what happens, storage, requests, offset of the first PATCH]
  const cases = [
    [
      "one of the same file and target is found again and resumed",
      remembered(1000),
      ["HEAD 200", ...times(3, "PATCH 204")],
      16 * MiB,
    ],
    [
      "one just under a day old is still resumed",
      remembered(DAY - 1),
      ["HEAD 200", ...times(3, "PATCH 204")],
      16 * MiB,
    ],
    ["one a day old has expired: a new upload", remembered(DAY), ["POST 201", ...times(5, "PATCH 204")], 0],
    [
      "one for another folder is not this one",
      remembered(1000, savedKey(film, { key: "path:" })),
      ["POST 201", ...times(5, "PATCH 204")],
      0,
    ],
    [
      "storage that is not JSON counts as none",
      memoryStorage({ lanfx_uploads: "{not json" }),
      ["POST 201", ...times(5, "PATCH 204")],
      0,
    ],
    [
      "storage that throws: the upload goes through all the same",
      memoryStorage({}, { throws: true }),
      ["POST 201", ...times(5, "PATCH 204")],
      0,
    ],
  ];
  for (const [what, storage, expected, offset] of cases) {
    it(what, async () => {
      const run = await send({ files: [film], storage, at: [[0, (c, server) => earlier({ server })]] });
      assert.deepEqual(run.requests, expected);
      assert.equal(Number(run.patches[0].headers["Upload-Offset"]), offset);
      assert.equal(run.outcome, "done");
    });
  }

  it("one the server no longer has, or holds with another length, starts afresh", async () => {
    for (const [server, head] of [
      [undefined, "HEAD 404"],
      [{ length: 1, offset: 0 }, "HEAD 200"],
    ]) {
      const run = await send({
        files: [film],
        storage: remembered(1000),
        at: [[0, (c, s) => server && s.uploads.set("u7", server)]],
      });
      assert.deepEqual(run.requests, [head, "POST 201", ...times(5, "PATCH 204")]);
      assert.equal(run.outcome, "done");
    }
  });

  it("a started upload is remembered until it is through", async () => {
    const storage = memoryStorage();
    const fault = (request) => {
      if (request.method === "PATCH") {
        const entry = JSON.parse(storage.getItem("lanfx_uploads"))[savedKey(film)];
        assert.deepEqual(entry, { url: `${PAGE}lanfile/uploads/u1`, t: 5 * DAY });
      }
      return null;
    };
    const run = await send({ files: [film], storage, fault });
    assert.equal(run.outcome, "done");
    assert.equal(storage.getItem("lanfx_uploads"), "{}");
  });

  it("keeps at most the 50 newest, and none older than a day", async () => {
    const entries = {};
    for (let i = 1; i <= 55; i++)
      entries[`fresh ${i}`] = { url: `${PAGE}lanfile/uploads/f${i}`, t: 5 * DAY - i * 1000 };
    for (let i = 1; i <= 5; i++) entries[`old ${i}`] = { url: `${PAGE}lanfile/uploads/o${i}`, t: 4 * DAY - i };
    const storage = saved(entries);
    let whileSending = null;
    const fault = (request) => {
      if (request.method === "PATCH") whileSending ??= Object.keys(JSON.parse(storage.getItem("lanfx_uploads")));
      return null;
    };
    const run = await send({ files: [film], storage, fault });
    assert.equal(run.outcome, "done");
    const fresh = (n) => Array.from({ length: n }, (_, i) => `fresh ${i + 1}`);
    assert.deepEqual(whileSending.sort(), [savedKey(film), ...fresh(49)].sort(), "the new one and the 49 newest");
    assert.deepEqual(Object.keys(JSON.parse(storage.getItem("lanfx_uploads"))).sort(), fresh(49).sort());
  });
});

describe("a file of at most one chunk", () => {
  const small = () => [pickedFile("a.jpg", 3 * MiB), pickedFile("b.jpg", 8 * MiB), pickedFile("c.bin", 30 * MiB)];

  it("goes whole in the request that creates its upload, and nothing is remembered for it", async () => {
    const { outcome, requests, server, store } = await send({ files: small() });
    assert.equal(outcome, "done");
    assert.deepEqual(requests, ["POST 201", "POST 201", "POST 201", ...times(4, "PATCH 204")]);
    const posts = server.log.filter((r) => r.method === "POST");
    assert.deepEqual(
      posts.map((r) => [r.body?.byteLength ?? 0, r.headers["Content-Type"] ?? null]),
      [
        [3 * MiB, "application/offset+octet-stream"],
        [8 * MiB, "application/offset+octet-stream"],
        [0, null],
      ],
    );
    assert.deepEqual(JSON.parse(store.items.get("lanfx_uploads")), {});
  });

  it("is created again when its creating request breaks off", async () => {
    const { outcome, requests } = await send({
      files: [pickedFile("a.jpg", MiB)],
      fault: nth("POST", 1, { cut: MiB / 2 }),
    });
    assert.equal(outcome, "done");
    assert.deepEqual(requests, ["POST 0", "POST 201"]);
  });

  it("is refused with the status the server gave", async () => {
    const { outcome } = await send({ files: [pickedFile("a.jpg", MiB)], fault: nth("POST", 1, { status: 409 }) });
    assert.equal(outcome, "failed 409");
  });
});
