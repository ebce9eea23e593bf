// Shared pieces of the tests of big picks: files of random bytes, choosing them, a page behind a
// link that can break, and what the page's requests to the resumable endpoint add up to.
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { PATIENCE, newContext, openPage, pauseClock, recordXhr, watchStatus } from "./engines.mjs";
import { startServer, startLink, scratch, writeTree } from "./program.mjs";

export const MiB = 1024 * 1024;
export const CHUNK = 8 * MiB; // the page's chunk: what a cut may cost at most

export const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

/** A file of random bytes in a scratch folder: its path and checksum. */
export function randomFile(name, size) {
  const path = join(scratch("harlume-pick-"), name);
  const bytes = randomBytes(size);
  writeFileSync(path, bytes);
  return { path, name, size, sum: sha256(bytes) };
}

export const xhrLog = (page) => page.evaluate(() => window.__xhr);
export const status = (page) => page.locator("#st").innerText();
export const devicesBlock = (page) => page.locator(".block", { hasText: "\uD83D\uDD01 Online devices" });

/** Chooses files on the upload chooser, or on the send chooser of the device named `to`. */
export async function choose(page, paths, to) {
  const button = to
    ? devicesBlock(page).locator("li", { hasText: to }).getByRole("button", { name: "Send file" })
    : page.getByRole("button", { name: "Choose files to upload" });
  const [chooser] = await Promise.all([page.waitForEvent("filechooser"), button.click()]);
  await chooser.setFiles(paths);
}

/**
 * A page on a server sharing a new folder, reached through a link (see startLink) and recording its
 * requests; optionally on a clock that stands still.
 */
export async function openShare(tree = {}, { pausedClock = false, bytesPerSecond = 0 } = {}) {
  const share = scratch();
  writeTree(share, tree);
  const server = await startServer({ root: share });
  const link = await startLink(server, { bytesPerSecond });
  const context = await newContext(link);
  if (pausedClock) await pauseClock(context);
  await context.addInitScript(recordXhr);
  const page = await openPage(context, link.url);
  await page.locator(".block ul.files > li").last().waitFor();
  await watchStatus(page);
  return { share, server, link, context, page };
}

/** Waits until the status line has shown `text` (a success shows only for 1500 ms). */
export async function shown(page, text, timeout = 120000) {
  await page.waitForFunction((t) => window.__status.some((e) => e.text === t), text, { timeout });
}

/** Waits until the page has seen `count` requests of `method` fail. */
export async function failed(page, method, count = 1) {
  await page.waitForFunction(
    ([m, n]) => window.__xhr.filter((r) => r.method === m && r.status === 0).length >= n,
    [method, count],
    { timeout: PATIENCE },
  );
}

/** Requests the page made to the resumable endpoint, and to the multipart ones. */
export function endpoints(log) {
  return {
    creations: log.filter((r) => r.method === "POST" && r.path === "/lanfile/uploads"),
    patches: log.filter((r) => r.method === "PATCH"),
    heads: log.filter((r) => r.method === "HEAD"),
    multipart: log.filter((r) => r.path === "/lanfile/upload" || r.path === "/lanfile/send"),
  };
}

/** The PATCH bodies add up to the file, plus at most one chunk sent again after a cut. */
export function assertResentAtMostOneChunk(patches, size) {
  const sent = patches.reduce((sum, r) => sum + r.bytes, 0);
  assert.ok(
    patches.every((r) => r.bytes > 0 && r.bytes <= CHUNK),
    "every chunk is bytes, at most one chunk long",
  );
  assert.ok(sent >= size && sent - size <= CHUNK, `${sent - size} bytes sent again`);
}
