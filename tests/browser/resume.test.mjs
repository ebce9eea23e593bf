// Resuming a big upload: after a reload, when the page is shown again, after a 409; and giving up.
import { describe, it, afterEach, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { gotoApp, teardown, closeBrowser, watchStatus } from "./lib/engines.mjs";
import {
  MiB,
  sha256,
  randomFile,
  xhrLog,
  status,
  choose,
  openShare,
  failed,
  endpoints,
  assertResentAtMostOneChunk,
  shown,
} from "./lib/picks.mjs";

afterEach(teardown);
after(closeBrowser);

describe("resuming", () => {
  it("resumes an upload cut by a reload when the same file is chosen again", async () => {
    const { share, link, context, page } = await openShare({}, { bytesPerSecond: 16 * MiB });
    const file = randomFile("holiday.mov", 40 * MiB);
    // The link goes quiet in the middle of the second chunk, and the page is reloaded meanwhile.
    const stalled = link.stallAfter(12 * MiB);
    await choose(page, [file.path]);
    await stalled;
    await gotoApp(page, page.url());
    assert.equal(await status(page), "", "a new page");
    await page.locator(".block ul.files > li").last().waitFor();
    await watchStatus(page);
    await choose(page, [file.path]);
    await shown(page, "\u2705 Upload complete");

    // Across both pages: one creation; the new page asked where the server stood and went on from there.
    const requests = context.requests.filter((r) => r.url().includes("/lanfile/uploads"));
    assert.equal(requests.filter((r) => r.method() === "POST").length, 1);
    const head = requests.find((r) => r.method() === "HEAD");
    assert.ok(head, "the new page asked for the offset");
    const offset = Number((await head.response()).headers()["upload-offset"]);
    assert.ok(offset > 0, "the server kept the first page's bytes");
    const after = requests.slice(requests.indexOf(head)).filter((r) => r.method() === "PATCH");
    assert.equal(after[0].headers()["upload-offset"], String(offset));
    const log = endpoints(await xhrLog(page));
    assert.equal(log.creations.length, 0, "the new page made no upload of its own");
    assert.equal(
      log.patches.reduce((sum, r) => sum + r.bytes, 0),
      file.size - offset,
      "only the rest was sent",
    );

    assert.deepEqual(readdirSync(share), [file.name]);
    assert.equal(sha256(readFileSync(join(share, file.name))), file.sum);
    assert.equal(await page.evaluate(() => localStorage.getItem("lanfx_uploads")), "{}");
  });

  // On a clock that stands still: nothing but the wake-up under test can end the wait.
  it("tries again at once when the page is shown again, and after a 409 asks for the offset", async () => {
    const { share, link, page } = await openShare({}, { pausedClock: true, bytesPerSecond: 16 * MiB });
    const file = randomFile("shown again.bin", 40 * MiB);
    // The network goes away in the middle of the second chunk.
    const broken = link.downAfter(12 * MiB);
    await choose(page, [file.path]);
    await broken;
    await failed(page, "PATCH");
    // The page now waits for its timer. The first chunk after the resume is refused as a browser's
    // resend of a stale offset would be: the route takes the question for the offset and that chunk,
    // and no more (a chunk that passes through a route costs seconds).
    await page.route(
      "**/lanfile/uploads/*",
      (route) =>
        route.request().method() === "PATCH"
          ? route.fulfill({ status: 409, headers: { "Tus-Resumable": "1.0.0" }, body: "" })
          : route.continue(),
      { times: 2 },
    );
    link.up();
    await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
    await shown(page, "\u2705 Upload complete");

    const log = (await xhrLog(page)).filter((r) => r.path.startsWith("/lanfile/uploads"));
    const cut = log.findIndex((r) => r.status === 0);
    assert.deepEqual(
      log.slice(cut, cut + 5).map((r) => `${r.method} ${r.status}`),
      ["PATCH 0", "HEAD 200", "PATCH 409", "HEAD 200", "PATCH 204"],
    );
    assertResentAtMostOneChunk(
      endpoints(log).patches.filter((r) => r.status !== 409),
      file.size,
    );
    assert.equal(sha256(readFileSync(join(share, file.name))), file.sum);
  });

  it("shows Network error only after two minutes without progress", async () => {
    const { link, page } = await openShare({}, { pausedClock: true });
    // The network goes away once the upload has been created, in its first chunk.
    const broken = link.downAfter(MiB);
    await choose(page, [randomFile("never.bin", 32 * MiB).path]);
    await broken;
    await failed(page, "PATCH");
    const attempts = () =>
      page.evaluate(() => window.__xhr.filter((r) => r.path.startsWith("/lanfile/uploads/")).length);
    const settled = () => page.waitForFunction(() => window.__xhr.every((r) => r.status !== null));

    // A second at a time, each time once the page's attempt has failed.
    for (let second = 1; second <= 130; second++) {
      await page.clock.runFor(1000);
      await settled();
      const shownNow = await status(page);
      if (second < 120) assert.notEqual(shownNow, "\u274C Network error", `after ${second} s`);
      if (shownNow === "\u274C Network error") break;
    }
    assert.equal(await status(page), "\u274C Network error");
    // Backoff: a few attempts, not one per second.
    const made = await attempts();
    assert.ok(made >= 8 && made <= 20, `${made} attempts`);
    assert.equal(await page.locator("#bar-wrap").isVisible(), true);
    await page.clock.runFor(60000);
    await settled();
    assert.equal(await attempts(), made, "no attempt after giving up");
  });
});
