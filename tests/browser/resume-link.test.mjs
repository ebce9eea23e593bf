// Big uploads and sends over a link that breaks in the middle: they resume and resend at most a chunk.
import { describe, it, afterEach, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { newContext, openPage, teardown, closeBrowser } from "./lib/engines.mjs";
import {
  MiB,
  sha256,
  randomFile,
  xhrLog,
  status,
  devicesBlock,
  choose,
  openShare,
  failed,
  endpoints,
  assertResentAtMostOneChunk,
  shown,
} from "./lib/picks.mjs";

afterEach(teardown);
after(closeBrowser);

describe("big picks over a link that breaks", () => {
  // The upload runs on a clock that stands still, so its backoff timer never fires: only the
  // browser's "online" event can resume it. The send runs in real time and retries on its own.
  const cases = [
    { kind: "upload", pausedClock: true, done: "\u2705 Upload complete", word: "Uploading" },
    { kind: "send", pausedClock: false, done: "\u2705 Send complete", word: "Sending" },
  ];
  for (const { kind, pausedClock, done, word } of cases) {
    it(`a 64 MiB ${kind} resumes after the network was away and resends at most one chunk`, async () => {
      const { share, server, link, context, page } = await openShare(
        { sub: {} },
        { pausedClock, bytesPerSecond: 16 * MiB },
      );
      const file = randomFile(`clip ${kind} \u00e9\u6587.bin`, 64 * MiB);
      let bob = null;
      let bobName = "";
      if (kind === "send") {
        bob = await openPage(await newContext(server), server.url);
        bobName = await devicesBlock(bob).locator("input[type=text]").inputValue();
        await devicesBlock(page).locator("li", { hasText: bobName }).waitFor();
      } else {
        await page.locator("a.nm", { hasText: "sub" }).click();
        await page.getByText("Up one level").waitFor();
      }

      // The network goes away in the middle of the third chunk.
      const broken = link.downAfter(20 * MiB);
      await choose(page, [file.path], bobName);
      await broken;
      if (pausedClock) await context.setOffline(true);
      await failed(page, "PATCH");
      // While it is away, asking for the offset fails too.
      if (pausedClock) await page.clock.runFor(1000);
      await failed(page, "HEAD", pausedClock ? 1 : 2);
      assert.notEqual(await status(page), "\u274C Network error");
      link.up();
      if (pausedClock) await context.setOffline(false);
      await shown(page, done);

      const { creations, patches, heads, multipart } = endpoints(await xhrLog(page));
      assert.equal(creations.length, 1);
      assert.equal(multipart.length, 0);
      assertResentAtMostOneChunk(patches, file.size);
      const cut = patches.findIndex((r) => r.status === 0);
      const resumedAt = Number(heads.find((r) => r.status === 200).offset);
      assert.ok(resumedAt > 0, "the server kept what arrived before the cut");
      const next = patches.slice(cut).find((r) => r.status !== 0);
      assert.equal(next.headers["upload-offset"], String(resumedAt), "the page went on where the server stood");
      assert.equal(await page.evaluate(() => localStorage.getItem("lanfx_uploads")), "{}", "nothing left to resume");
      const texts = await page.evaluate(() => window.__status);
      assert.equal(texts.find((e) => e.text === done).width, "100%");
      for (const { text } of texts.slice(
        0,
        texts.findIndex((e) => e.text === done),
      )) {
        assert.match(text, new RegExp(`^${word}\u2026 (\\d|[1-9]\\d|100)%$`));
      }

      if (kind === "upload") {
        await page.locator("a.nm", { hasText: file.name }).waitFor();
        assert.deepEqual(readdirSync(join(share, "sub")), [file.name]);
        assert.equal(sha256(readFileSync(join(share, "sub", file.name))), file.sum);
      } else {
        const row = bob.locator(".block", { hasText: "Received files" }).locator("li");
        await row.waitFor();
        assert.match((await row.innerText()).replace(/\s+/g, " "), /64\.0 MB/);
        const [download] = await Promise.all([
          bob.waitForEvent("download"),
          row.getByRole("link", { name: "Download" }).click(),
        ]);
        assert.equal(download.suggestedFilename(), file.name);
        assert.equal(sha256(readFileSync(await download.path())), file.sum);
      }
    });
  }
});
