// Browsing the shared folder and uploading into it.
import { describe, it, afterEach, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import {
  newContext,
  openPage,
  teardown,
  closeBrowser,
  text,
  watchStatus,
  statusLog,
  throttleUploads,
  pauseClock,
  PHONE,
} from "./lib/engines.mjs";
import { startServer, scratch, writeTree } from "./lib/program.mjs";

afterEach(teardown);
after(closeBrowser);

/** Rows of the listing as [icon, name, size text]. */
async function rows(page) {
  return page
    .locator(".block")
    .last()
    .locator("ul.files > li")
    .evaluateAll((lis) =>
      lis.map((li) =>
        li.classList.contains("empty")
          ? ["", li.textContent.trim(), ""]
          : [
              li.querySelector(".ico").textContent,
              li.querySelector(".nm").textContent.trim(),
              li.querySelector(".sz")?.textContent ?? "",
            ],
      ),
    );
}
const crumbs = (page) => text(page.locator(".crumbs"));
const zoneTarget = (page) => text(page.locator("#zone .muted"));

async function openShare(tree, options = {}, { pausedClock = false } = {}) {
  const share = scratch();
  writeTree(share, tree);
  const server = await startServer({ root: share });
  const context = await newContext(server, options);
  if (pausedClock) await pauseClock(context);
  const page = await openPage(context, server.url);
  await page.locator(".block ul.files > li").last().waitFor();
  return { share, server, context, page };
}

describe("listing and navigation", () => {
  it("lists folders then files with their size texts", async () => {
    const { page } = await openShare({
      "zero.bin": "",
      "k1023.bin": Buffer.alloc(1023),
      "k1024.bin": Buffer.alloc(1024),
      "k1536.bin": Buffer.alloc(1536),
      "m1.bin": Buffer.alloc(1048576),
      "Beta": {},
      "alpha": { "x.txt": "x" },
      ".hidden": "h",
    });
    await page.getByText("m1.bin").waitFor();
    assert.deepEqual(await rows(page), [
      ["\uD83D\uDCC2", "alpha", ""],
      ["\uD83D\uDCC2", "Beta", ""],
      ["\uD83D\uDCC4", "k1023.bin", "1023 B"],
      ["\uD83D\uDCC4", "k1024.bin", "1.0 KB"],
      ["\uD83D\uDCC4", "k1536.bin", "1.5 KB"],
      ["\uD83D\uDCC4", "m1.bin", "1.0 MB"],
      ["\uD83D\uDCC4", "zero.bin", "0 B"],
    ]);
  });

  it("shows size texts of the larger units", async () => {
    const { page } = await openShare({});
    const sizes = [1.5 * 1024 ** 3, 1024 ** 4, 1024 ** 5];
    await page.route("**/lanfile/list?*", (route) =>
      route.fulfill({
        json: {
          atRoot: true,
          cur: "",
          dirs: null,
          ok: true,
          parent: "..",
          files: sizes.map((size, i) => ({ name: `f${i}`, path: `f${i}`, dir: false, size })),
        },
      }),
    );
    await page.locator(".crumbs a").first().click();
    await page.getByText("f2").waitFor();
    assert.deepEqual(await rows(page), [
      ["\uD83D\uDCC4", "f0", "1.5 GB"],
      ["\uD83D\uDCC4", "f1", "1.0 TB"],
      ["\uD83D\uDCC4", "f2", "1024.0 TB"],
    ]);
  });

  it("walks down by folder names and back by breadcrumbs and Up one level", async () => {
    const { page } = await openShare({ "top.txt": "t", "a": { b: { c: { "deep.txt": "d" } }, empty: {} } });
    const nameLink = (name) => page.locator("ul.files a.nm", { hasText: name });

    await nameLink("a").click();
    await page.getByText("Up one level").waitFor();
    assert.equal(await crumbs(page), "\uD83C\uDFE0 Root/a");
    assert.equal(await zoneTarget(page), "Uploading to: /a");
    assert.deepEqual(await rows(page), [
      ["\u21A9\uFE0F", "Up one level", ""],
      ["\uD83D\uDCC2", "b", ""],
      ["\uD83D\uDCC2", "empty", ""],
    ]);

    await nameLink("b").click();
    await nameLink("c").waitFor();
    await nameLink("c").click();
    await nameLink("deep.txt").waitFor();
    assert.equal(await crumbs(page), "\uD83C\uDFE0 Root/a/b/c");
    assert.equal(await zoneTarget(page), "Uploading to: /a/b/c");
    assert.equal(
      await nameLink("deep.txt").getAttribute("href"),
      "/lanfile/download?path=" + encodeURIComponent("a/b/c/deep.txt"),
    );

    // A middle breadcrumb lists that folder; the page's address does not change.
    const address = page.url();
    await page.locator(".crumbs a", { hasText: /^b$/ }).click();
    await nameLink("c").waitFor();
    assert.equal(await crumbs(page), "\uD83C\uDFE0 Root/a/b");
    assert.equal(page.url(), address, "the page stays where it is");

    await nameLink("Up one level").click();
    await nameLink("empty").waitFor();
    await nameLink("empty").click();
    await page.getByText("This folder is empty").waitFor();
    assert.deepEqual(await rows(page), [
      ["\u21A9\uFE0F", "Up one level", ""],
      ["", "This folder is empty", ""],
    ]);

    await page.locator(".crumbs a").first().click();
    await nameLink("top.txt").waitFor();
    assert.equal(await crumbs(page), "\uD83C\uDFE0 Root");
    assert.equal(await nameLink("Up one level").count(), 0);
    assert.equal(await zoneTarget(page), "Uploading to: /");
  });

  it("reaches folder links, Up one level and breadcrumbs with Tab and opens them with Enter", async () => {
    const { page } = await openShare({ "a": { b: { "in-b.txt": "b" } }, "top.txt": "t" });
    /** Presses Tab (at most 60 times) until the focused element's text is `name`. */
    async function tabTo(name) {
      for (let i = 0; i < 60; i++) {
        await page.keyboard.press("Tab");
        const focused = await page.evaluate(() => document.activeElement.textContent.trim());
        if (focused === name) return;
      }
      assert.fail(`Tab never reached "${name}"`);
    }
    await page.locator("body").focus();
    await tabTo("a");
    await page.keyboard.press("Enter");
    await page.getByText("Up one level").waitFor();
    assert.equal(await crumbs(page), "\uD83C\uDFE0 Root/a");
    await tabTo("b");
    await page.keyboard.press("Enter");
    await page.getByText("in-b.txt").waitFor();
    await page.locator("body").focus();
    await tabTo("Up one level");
    await page.keyboard.press("Enter");
    await page.locator("a.nm", { hasText: /^b$/ }).waitFor();
    assert.equal(await crumbs(page), "\uD83C\uDFE0 Root/a");
    await page.locator("body").focus();
    await tabTo("\uD83C\uDFE0 Root");
    await page.keyboard.press("Enter");
    await page.getByText("top.txt").waitFor();
    assert.equal(await crumbs(page), "\uD83C\uDFE0 Root");
    assert.equal(new URL(page.url()).hash, "", "the address stays as it was");
  });

  it("keeps the listing when a folder has vanished", async () => {
    const { page, share } = await openShare({ a: { "gone": {}, "keep.txt": "k" } });
    await page.locator("a.nm", { hasText: "a" }).click();
    await page.getByText("keep.txt").waitFor();
    rmSync(join(share, "a", "gone"), { recursive: true });
    const listed = page.waitForResponse((r) => r.url().includes("/lanfile/list?path=a%2Fgone"));
    await page.locator("a.nm", { hasText: "gone" }).click();
    assert.equal((await listed).status(), 404);
    assert.equal(await crumbs(page), "\uD83C\uDFE0 Root/a");
    assert.equal(await zoneTarget(page), "Uploading to: /a");
    assert.equal(await page.locator("a.nm", { hasText: "gone" }).count(), 1);
  });

  it("downloads a file through its link", async () => {
    const name = "r\u00e9sum\u00e9 & notes #1.txt";
    const { page } = await openShare({ docs: { [name]: "caf\u00e9 bytes" } });
    await page.locator("a.nm", { hasText: "docs" }).click();
    const link = page.locator("a.nm", { hasText: name });
    const [download] = await Promise.all([page.waitForEvent("download"), link.click()]);
    assert.equal(download.suggestedFilename(), name);
    assert.equal(readFileSync(await download.path(), "utf8"), "caf\u00e9 bytes");
    assert.equal(await text(page.locator(".crumbs")), "\uD83C\uDFE0 Root/docs", "the page stays");
  });

  it("wraps long names on a phone instead of widening the page", async () => {
    const long = "x".repeat(160) + ".txt";
    const deep = "folder-with-a-rather-long-name-" + "y".repeat(60);
    const { page } = await openShare({ [long]: "l", [deep]: { [deep]: { "f.txt": "f" } } }, { viewport: PHONE });
    await page.locator("a.nm", { hasText: deep }).click();
    await page.getByText("Up one level").waitFor();
    await page.locator("a.nm", { hasText: deep }).click();
    await page.getByText("f.txt").waitFor();
    await page.locator(".crumbs a").first().click();
    await page.getByText(long).waitFor();
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `page is ${overflow}px wider than the phone`);
    const nameBox = await page.locator("a.nm", { hasText: long }).boundingBox();
    assert.ok(nameBox.height > 40, "the long name wraps onto several lines");
  });
});

describe("uploading", () => {
  /** Sets files on the hidden chooser as a person choosing them would. */
  async function choose(page, files) {
    const [chooser] = await Promise.all([
      page.waitForEvent("filechooser"),
      page.getByRole("button", { name: "Choose files to upload" }).click(),
    ]);
    assert.equal(chooser.isMultiple(), true);
    await chooser.setFiles(files);
  }

  it("uploads chosen files into the current folder, relists, then hides the track", async () => {
    const { page, share } = await openShare({ sub: { "old.txt": "o" } }, {}, { pausedClock: true });
    await page.locator("a.nm", { hasText: "sub" }).click();
    await page.getByText("old.txt").waitFor();
    await watchStatus(page);
    await throttleUploads(page, 4 * 1024 * 1024);

    const big = Buffer.alloc(3 * 1024 * 1024, 7);
    const uploaded = page.waitForRequest((r) => r.url().endsWith("/lanfile/upload"));
    await choose(page, [
      { name: "one.txt", mimeType: "text/plain", buffer: Buffer.from("first file") },
      { name: "big.bin", mimeType: "application/octet-stream", buffer: big },
    ]);
    const request = await uploaded;
    assert.equal(request.method(), "POST");
    assert.match(request.headers()["content-type"], /^multipart\/form-data; boundary=/);
    await page.getByText("big.bin").waitFor();
    assert.equal(await page.locator("#st").innerText(), "\u2705 Upload complete");
    assert.equal(await page.locator("#bar-wrap").isVisible(), true);
    assert.equal(await page.locator("#bar").evaluate((e) => e.style.width), "100%");
    assert.deepEqual(readdirSync(join(share, "sub")).sort(), ["big.bin", "old.txt", "one.txt"]);
    assert.equal(readFileSync(join(share, "sub", "one.txt"), "utf8"), "first file");
    assert.ok(readFileSync(join(share, "sub", "big.bin")).equals(big));

    // The page's clock has stood still since the upload ended; the track goes when it has moved 1500 ms.
    const track = page.locator("#bar-wrap");
    await page.clock.runFor(1499);
    assert.equal(await track.isVisible(), true, "1 ms before the 1500 ms are up");
    await page.clock.runFor(1);
    assert.equal(await track.isVisible(), false, "when the 1500 ms are up");
    assert.equal(await page.locator("#bar").evaluate((e) => e.style.width), "0px");
    const log = await statusLog(page);
    const texts = log.map((e) => e.text);
    assert.equal(texts.at(-1), "");
    const done = log.findIndex((e) => e.text === "\u2705 Upload complete");
    assert.ok(done >= 0, texts.join(" | "));
    const progress = log.slice(0, done);
    assert.ok(progress.length > 0, "progress was reported");
    for (const { text: t, width } of progress) {
      const m = /^Uploading\u2026 (\d|[1-9]\d|100)%$/.exec(t);
      assert.ok(m, t);
      assert.equal(width, m[1] + "%");
    }

    // The chooser was cleared: the same file again is a new upload, under a free name.
    await choose(page, [{ name: "one.txt", mimeType: "text/plain", buffer: Buffer.from("again") }]);
    await page.waitForFunction(() => document.querySelectorAll("ul.files .sz").length === 4);
    assert.equal(readdirSync(join(share, "sub")).length, 4);
  });

  it("uploads files dropped on the zone and highlights it while dragging", async () => {
    // On a clock that stands still the success stays on the status line until it is read.
    const { page, share } = await openShare({ "a.txt": "a" }, {}, { pausedClock: true });
    const zone = page.locator("#zone");
    const fire = (type, withFiles) =>
      zone.evaluate(
        (el, [eventType, files]) => {
          const dt = new DataTransfer();
          if (files) {
            dt.items.add(new File(["dropped bytes \u00e9"], "dropped.txt", { type: "text/plain" }));
            dt.items.add(new File([new Uint8Array([0, 1, 2, 255])], "raw.bin"));
          }
          const event = new DragEvent(eventType, { bubbles: true, cancelable: true, dataTransfer: dt });
          el.dispatchEvent(event);
          return event.defaultPrevented;
        },
        [type, withFiles],
      );

    assert.equal(await fire("dragenter"), true);
    assert.match(await zone.getAttribute("class"), /\bdrag\b/);
    assert.equal(await fire("dragover"), true);
    assert.equal(await fire("dragleave"), true);
    assert.doesNotMatch(await zone.getAttribute("class"), /\bdrag\b/);
    await fire("dragenter");
    assert.equal(await fire("drop", true), true);
    assert.doesNotMatch(await zone.getAttribute("class"), /\bdrag\b/);

    await page.getByText("raw.bin").waitFor();
    assert.equal(await page.locator("#st").innerText(), "\u2705 Upload complete");
    assert.equal(readFileSync(join(share, "dropped.txt"), "utf8"), "dropped bytes \u00e9");
    assert.deepEqual([...readFileSync(join(share, "raw.bin"))], [0, 1, 2, 255]);
  });

  // One track serves every transfer: a transfer that overlaps another keeps it until the last ends.
  // The page's clock stands still unless the test moves it, so the hide timer of the small
  // transfer that ends first comes due exactly while, or just after, the other one runs.
  const overlaps = [
    { name: "started while the previous one's hide timer runs", first: "small", second: "big" },
    { name: "started and ended while the previous one's hide timer runs", first: "small", second: "note" },
    { name: "that ends while a longer one still runs", first: "big", second: "small" },
  ];
  for (const { name, first, second } of overlaps) {
    it(`keeps the track for a transfer ${name}`, async () => {
      const { page, share } = await openShare({}, {}, { pausedClock: true });
      await watchStatus(page);
      await page.evaluate(() => {
        const wrap = document.getElementById("bar-wrap");
        window.__hides = 0;
        new MutationObserver(() => {
          if (wrap.style.display === "none") window.__hides++;
        }).observe(wrap, { attributes: true, attributeFilter: ["style"] });
      });
      await throttleUploads(page, 1024 * 1024);
      const files = {
        small: { name: "small.txt", mimeType: "text/plain", buffer: Buffer.from("small") },
        note: { name: "note.txt", mimeType: "text/plain", buffer: Buffer.from("note") },
        big: { name: "big.bin", mimeType: "application/octet-stream", buffer: Buffer.alloc(3 * 1024 * 1024, 1) },
      };
      const quick = (file) => file !== "big";
      const completions = () =>
        page.evaluate(() => window.__status.filter((e) => e.text === "\u2705 Upload complete").length);
      const completed = (count) =>
        page.waitForFunction(
          (n) => window.__status.filter((e) => e.text === "\u2705 Upload complete").length === n,
          count,
        );
      // Progress reported since the last completion: the big transfer is under way.
      const bigUnderWay = () =>
        page.waitForFunction(() => {
          const texts = window.__status.map((e) => e.text);
          return texts
            .slice(texts.lastIndexOf("\u2705 Upload complete") + 1)
            .some((t) => /^Uploading\u2026 [1-9]/.test(t));
        });
      const shown = () => page.locator("#bar-wrap").isVisible();

      await choose(page, [files[first]]);
      if (quick(first)) {
        await completed(1);
        await page.clock.runFor(1000);
      } else {
        await bigUnderWay();
      }
      await choose(page, [files[second]]);
      if (quick(second)) await completed(quick(first) ? 2 : 1);
      else await bigUnderWay();
      await page.clock.runFor(quick(first) ? 500 : 1500);
      if (!quick(first)) assert.equal(await completions(), 1, "the big transfer was still running");
      assert.equal(await shown(), true, "the first small transfer's hide timer left the track to the other one");

      await completed(2);
      // The clock has moved this far since the last transfer ended.
      const since = quick(first) && quick(second) ? 500 : 0;
      await page.clock.runFor(1500 - since - 1);
      assert.equal(await shown(), true, "1 ms before the last transfer's 1500 ms are up");
      await page.clock.runFor(1);
      assert.equal(await shown(), false, "when the last transfer's 1500 ms are up");
      assert.equal(await page.evaluate(() => window.__hides), 1, "the track hid once");
      assert.deepEqual(readdirSync(share).sort(), [files[first].name, files[second].name].sort());
    });
  }

  it("reports a refused upload with its status and keeps the track", async () => {
    const { page, share } = await openShare({ "a.txt": "a" }, {}, { pausedClock: true });
    // The server refuses a body that is not a multipart form.
    await page.route("**/lanfile/upload", (route) =>
      route.continue({ headers: { ...route.request().headers(), "content-type": "text/plain" } }),
    );
    const answered = page.waitForResponse((r) => r.url().endsWith("/lanfile/upload"));
    await choose(page, [{ name: "no.txt", mimeType: "text/plain", buffer: Buffer.from("no") }]);
    assert.equal((await answered).status(), 400);
    await page.getByText("\u274C Upload failed: 400").waitFor();
    assert.equal(await page.locator("#bar-wrap").isVisible(), true);
    assert.deepEqual(readdirSync(share), ["a.txt"]);
    // Not cleared later either: well past the 1500 ms that follow a success.
    await page.clock.runFor(10000);
    assert.equal(await page.locator("#st").innerText(), "\u274C Upload failed: 400");
    assert.equal(await page.locator("#bar-wrap").isVisible(), true);
  });
});

describe("big folders", () => {
  const TOTAL_DIRS = 300;
  /** A listing of `count` files (and some folders) under `cur`, as the server would send it. */
  function bigListing(cur, count) {
    const dirs = Array.from({ length: TOTAL_DIRS }, (_, i) => {
      const name = `dir ${String(i).padStart(5, "0")}`;
      return { name, path: `${cur}/${name}`, dir: true, size: 0 };
    });
    const files = Array.from({ length: count }, (_, i) => {
      const name = `IMG_${String(i).padStart(7, "0")}.JPG`;
      return { name, path: `${cur}/${name}`, dir: false, size: i * 1000 };
    });
    return { atRoot: false, cur, parent: "", ok: true, dirs, files };
  }
  const listItems = () => document.querySelectorAll(".block:last-child ul.files > li").length;

  /** Counts the listing's rows at every animation frame from now on. */
  async function countRowsPerFrame(page) {
    await page.evaluate(() => {
      window.__frames = [];
      (function tick() {
        window.__frames.push(document.querySelectorAll(".block:last-child ul.files > li").length);
        requestAnimationFrame(tick);
      })();
    });
  }

  it("shows the first rows at once and every row in the end, in the server's order", async () => {
    const { page } = await openShare({ "big": {}, "small.txt": "s" });
    const listing = bigListing("big", 30000);
    await page.route("**/lanfile/list?path=big", (route) => route.fulfill({ json: listing }));
    await countRowsPerFrame(page);
    await page.locator("a.nm", { hasText: "big" }).click();
    const total = 1 + listing.dirs.length + listing.files.length;
    await page.waitForFunction(
      (n) => document.querySelectorAll(".block:last-child ul.files > li").length === n,
      total,
      { timeout: 60000 },
    );

    const rowsNow = await rows(page);
    assert.deepEqual(rowsNow.slice(0, 3), [
      ["\u21A9\uFE0F", "Up one level", ""],
      ["\uD83D\uDCC2", "dir 00000", ""],
      ["\uD83D\uDCC2", "dir 00001", ""],
    ]);
    assert.deepEqual(
      rowsNow.map((r) => r[1]),
      ["Up one level", ...listing.dirs.map((d) => d.name), ...listing.files.map((f) => f.name)],
    );
    assert.deepEqual(rowsNow.at(-1), ["\uD83D\uDCC4", "IMG_0029999.JPG", "28.6 MB"]);
    assert.equal(
      await page.locator("a.nm", { hasText: "IMG_0012345.JPG" }).getAttribute("href"),
      "/lanfile/download?path=" + encodeURIComponent("big/IMG_0012345.JPG"),
    );

    // Counts seen frame by frame: the old listing, then a first screen at once, then the rest
    // over several frames rather than in one long task.
    const frames = await page.evaluate(() => window.__frames);
    const growing = [...new Set(frames)].filter((n) => n > 2);
    assert.ok(growing[0] >= 50 && growing[0] < total, `first frame after arrival had ${growing[0]} rows`);
    assert.ok(growing.length >= 4, `rows arrived over ${growing.length} frames`);
    assert.equal(growing.at(-1), total);

    // The rows come in several lists that read as one: no gap where one list meets the next,
    // and a border below every row but the very last.
    const seams = await page.evaluate(() => {
      const lists = [...document.querySelectorAll(".block:last-child ul.files")];
      const border = (li) => getComputedStyle(li).borderBottomWidth;
      return {
        lists: lists.length,
        gap: lists[1].getBoundingClientRect().top - lists[0].getBoundingClientRect().bottom,
        lastRows: [...new Set(lists.slice(0, -1).map((ul) => border(ul.lastElementChild)))],
        inner: border(lists[0].children[1]),
        veryLast: border(lists.at(-1).lastElementChild),
      };
    });
    const { lists, ...look } = seams;
    assert.ok(lists > 1, `the rows came in ${lists} list(s)`);
    assert.deepEqual(look, { gap: 0, lastRows: ["1px"], inner: "1px", veryLast: "0px" });

    // The folder rows open their folders.
    await page.route("**/lanfile/list?path=big%2Fdir%2000299", (route) =>
      route.fulfill({ json: { atRoot: false, cur: "big/dir 00299", parent: "big", ok: true, dirs: [], files: null } }),
    );
    await page.locator("a.nm", { hasText: "dir 00299" }).click();
    await page.getByText("This folder is empty").waitFor();
    assert.equal(await crumbs(page), "\uD83C\uDFE0 Root/big/dir 00299");
  });

  it("replaces a listing that is still being filled in by one that arrives later", async () => {
    const { page } = await openShare({ "big": {}, "small.txt": "s" });
    const listing = bigListing("big", 80000);
    const total = 1 + listing.dirs.length + listing.files.length;
    await page.route("**/lanfile/list?path=big", (route) => route.fulfill({ json: listing }));
    await page.locator("a.nm", { hasText: "big" }).click();
    await page.waitForFunction(() => document.querySelectorAll(".block:last-child ul.files > li").length > 100);
    const before = await page.evaluate(listItems);
    assert.ok(before < total / 2, `the big listing was only partly in (${before} of ${total} rows)`);
    await page.locator(".crumbs a").first().click();
    await page.waitForFunction(() => document.querySelectorAll(".block:last-child ul.files > li").length === 2);
    // Some frames later nothing of the big listing has come back.
    await page.evaluate(
      () =>
        new Promise((done) => {
          let left = 30;
          (function tick() {
            if (--left) requestAnimationFrame(tick);
            else done();
          })();
        }),
    );
    assert.deepEqual(await rows(page), [
      ["\uD83D\uDCC2", "big", ""],
      ["\uD83D\uDCC4", "small.txt", "1 B"],
    ]);
    assert.equal(await crumbs(page), "\uD83C\uDFE0 Root");
  });
});
