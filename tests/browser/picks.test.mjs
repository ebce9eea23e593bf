// Which way a pick goes: one multipart request under 32 MiB, the resumable endpoint from there;
// and how a refusal of the resumable endpoint shows.
import { describe, it, afterEach, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import { teardown, closeBrowser } from "./lib/engines.mjs";
import {
  MiB,
  sha256,
  randomFile,
  xhrLog,
  choose,
  openShare,
  endpoints,
  assertResentAtMostOneChunk,
  shown,
} from "./lib/picks.mjs";

afterEach(teardown);
after(closeBrowser);

describe("choosing between one request and the resumable endpoint", () => {
  const cases = [
    {
      name: "a pick of 32 MiB less one byte goes as one multipart request",
      sizes: [16 * MiB, 16 * MiB - 1],
      multipart: 1,
    },
    { name: "a pick of 32 MiB goes file by file", sizes: [16 * MiB, 16 * MiB], multipart: 0 },
  ];
  for (const { name, sizes, multipart } of cases) {
    it(name, async () => {
      const { share, page, context } = await openShare({ in: {} });
      await page.locator("a.nm", { hasText: "in" }).click();
      await page.getByText("Up one level").waitFor();
      const files = sizes.map((size, i) => randomFile(`part ${i} \u00fc.bin`, size));
      await choose(
        page,
        files.map((f) => f.path),
      );
      await shown(page, "\u2705 Upload complete");

      const log = endpoints(await xhrLog(page));
      assert.equal(log.multipart.length, multipart);
      assert.equal(log.creations.length, multipart ? 0 : files.length);
      const posts = context.requests.filter((r) => r.method() === "POST" && /\/lanfile\/uploads?$/.test(r.url()));
      assert.deepEqual(
        posts.map((r) => new URL(r.url()).pathname),
        multipart ? ["/lanfile/upload"] : files.map(() => "/lanfile/uploads"),
      );
      if (multipart) {
        assert.match(posts[0].headers()["content-type"], /^multipart\/form-data; boundary=/);
        // The form holds the folder, then the files' bytes read into memory, not the picked files.
        assert.deepEqual(await page.evaluate(() => window.__formParts), [
          ["path", "string"],
          ["files", "Blob"],
          ["files", "Blob"],
        ]);
      } else {
        assertResentAtMostOneChunk(log.patches, sizes[0] + sizes[1]);
      }
      for (const f of files) assert.equal(sha256(readFileSync(join(share, "in", f.name))), f.sum, f.name);
      assert.equal(readdirSync(join(share, "in")).length, files.length);
    });
  }
});

describe("refusals of the resumable endpoint", () => {
  const refusals = [
    { name: "a creation the server refuses", gone: true, expect: "\u274C Upload failed: 500" },
    { name: "a chunk the server refuses", chunkStatus: 507, expect: "\u274C Upload failed: 507" },
  ];
  for (const { name, gone, chunkStatus, expect } of refusals) {
    it(`reports ${name} with its status`, async () => {
      const { share, page } = await openShare({ "a.txt": "a" });
      if (gone) {
        // The shared folder cannot be written any more: refused before a byte is sent.
        rmSync(share, { recursive: true });
      } else {
        await page.route("**/lanfile/uploads/*", (route) =>
          route.request().method() === "PATCH"
            ? route.fulfill({ status: chunkStatus, headers: { "Tus-Resumable": "1.0.0" }, body: "" })
            : route.continue(),
        );
      }
      await choose(page, [randomFile("refused.bin", 33 * MiB).path]);
      await page.getByText(expect).waitFor();
      assert.equal(await page.locator("#bar-wrap").isVisible(), true);
      const log = endpoints(await xhrLog(page));
      assert.equal(log.patches.length, gone ? 0 : 1, "no further attempt");
    });
  }
});
