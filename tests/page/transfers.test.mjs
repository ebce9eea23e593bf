// How a pick travels (one multipart request below 32 MiB, the resumable endpoint from there on),
// and the track and status line that all transfers share.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { loadParts } from "./load.mjs";
import { MiB, fakeClock, pickedFile } from "./fakes.mjs";

const { uploadWay, sendWay, transferTrack } = loadParts(["transfers.js"]);

describe("the way of a pick", () => {
  // [what, sizes of the picked files, resumable]
  const cases = [
    ["one byte under 32 MiB: one request", [32 * MiB - 1], false],
    ["32 MiB: resumable", [32 * MiB], true],
    ["small files adding up to 32 MiB: resumable", [16 * MiB, 8 * MiB, 8 * MiB], true],
    ["small files adding up to less: one request", [16 * MiB, 16 * MiB - 1], false],
    ["empty files: one request", [0, 0], false],
  ];
  for (const [what, sizes, resumable] of cases) {
    it(what, () => {
      const files = sizes.map((size, i) => pickedFile(`f${i}`, size));
      const up = uploadWay(files, "a/b");
      const send = sendWay(files, "c1 x", "Ann & Bo");
      if (resumable) {
        assert.deepEqual(up, { resumable: { key: "path:a/b", meta: [["path", "a/b"]] } });
        assert.deepEqual(send, {
          resumable: {
            key: "to:c1 x",
            meta: [
              ["to", "c1 x"],
              ["from", "Ann & Bo"],
            ],
          },
        });
      } else {
        assert.deepEqual(up, { form: { url: "/lanfile/upload", fields: [["path", "a/b"]] } });
        assert.deepEqual(send, { form: { url: "/lanfile/send?to=c1%20x&from=Ann%20%26%20Bo", fields: [] } });
      }
    });
  }
});

describe("the transfer track", () => {
  const setUp = () => {
    const clock = fakeClock();
    const element = () => ({ style: {}, textContent: "" });
    const elements = { wrap: element(), fill: element(), status: element() };
    const display = transferTrack(clock);
    const seen = () => [elements.wrap.style.display, elements.fill.style.width, elements.status.textContent];
    return { clock, elements, display, seen };
  };

  it("shows progress in whole per cent, and hides 1500 ms after a success, not before", async () => {
    const { clock, elements, display, seen } = setUp();
    const show = display(elements, "Upload");
    show.begin();
    assert.equal(elements.wrap.style.display, "block");
    show.progress(425, 1000);
    assert.deepEqual(seen(), ["block", "43%", "Uploading… 43%"]);
    let after = 0;
    show.done(() => after++);
    assert.deepEqual([...seen(), after], ["block", "100%", "✅ Upload complete", 1]);
    await clock.run(1499);
    assert.deepEqual(seen(), ["block", "100%", "✅ Upload complete"]);
    await clock.run(1);
    assert.deepEqual(seen(), ["none", "0", ""]);
  });

  it("keeps a failure and a network error in sight", async () => {
    const { clock, elements, display, seen } = setUp();
    const send = display(elements, "Send");
    send.begin();
    send.progress(1, 3);
    send.failed(400);
    await clock.run(10000);
    assert.deepEqual(seen(), ["block", "33%", "❌ Send failed: 400"]);
    const again = display(elements, "Send");
    again.begin();
    again.lost();
    await clock.run(10000);
    assert.deepEqual(seen(), ["block", "33%", "❌ Network error"]);
  });

  it("stays while another transfer runs, or when another ended after the success", async () => {
    for (const later of ["still running", "ended since"]) {
      const { clock, elements, display, seen } = setUp();
      const first = display(elements, "Upload");
      const second = display(elements, "Send");
      first.begin();
      second.begin();
      first.done(null);
      if (later === "ended since") {
        await clock.run(1000);
        second.done(null);
      }
      await clock.run(1600 - clock.now());
      assert.equal(seen()[0], "block", later);
      // The last success hides the track 1500 ms after it, once nothing runs.
      if (later === "ended since") {
        await clock.run(2500 - clock.now());
        assert.equal(seen()[0], "none");
      }
    }
  });
});
