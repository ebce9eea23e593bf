#!/usr/bin/env node
// A tree of many small files through the page, next to one file of the same bytes, both over a
// link that delays each direction by half the round trip (a Wi-Fi's latency, not its bandwidth).
// Run by bench/sections/75-tree-upload.sh; prints one JSON line per run: { tree, file } in MB/s.
// Usage: node bench/tree-upload.mjs <harlume URL> <share> <files> <KiB per file> <rtt ms> <runs>
import { createServer, connect } from "node:net";
import { mkdirSync, mkdtempSync, openSync, rmSync, writeSync, closeSync } from "node:fs";
import { randomBytes } from "node:crypto";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { DESKTOP, launchEngine } from "../tests/browser/lib/engines.mjs";

const [base, share, filesArg, kibArg, rttArg, runsArg] = process.argv.slice(2);
if (!base || !share || !runsArg) {
  console.error("usage: node bench/tree-upload.mjs <harlume URL> <share> <files> <KiB per file> <rtt ms> <runs>");
  process.exit(2);
}
const count = Number(filesArg);
const fileBytes = Number(kibArg) * 1024;
const halfTrip = Number(rttArg) / 2;
const runs = Number(runsArg);

// Forwards every connection to the program, each chunk `halfTrip` ms late in each direction, in
// order. A sender that gets far ahead is paused until the late writes catch up.
function delayingLink(target) {
  const { hostname, port } = new URL(target);
  const sockets = new Set();
  const pipe = (from, to) => {
    let queued = 0;
    from.on("data", (chunk) => {
      queued += chunk.length;
      if (queued > 8 << 20) from.pause();
      setTimeout(() => {
        queued -= chunk.length;
        if (!to.destroyed) to.write(chunk);
        if (queued <= 8 << 20) from.resume();
      }, halfTrip);
    });
    from.on("end", () => setTimeout(() => to.end(), halfTrip));
    from.on("error", () => to.destroy());
  };
  const server = createServer((client) => {
    const upstream = connect(Number(port), hostname);
    for (const s of [client, upstream]) {
      sockets.add(s);
      s.on("close", () => sockets.delete(s));
    }
    pipe(client, upstream);
    pipe(upstream, client);
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () =>
      resolve({
        url: `http://127.0.0.1:${server.address().port}/`,
        close: () => {
          for (const s of sockets) s.destroy();
          server.close();
        },
      }),
    ),
  );
}

// The sources, outside the share: a folder "Tree" of `count` files, and one file of their bytes.
const source = mkdtempSync(join(tmpdir(), "harlume-tree-bench-"));
const tree = join(source, "Tree");
mkdirSync(tree);
const one = join(source, "one.bin");
const whole = openSync(one, "w");
for (let i = 0; i < count; i++) {
  const bytes = randomBytes(fileBytes);
  const fd = openSync(join(tree, `IMG_${String(i).padStart(5, "0")}.JPG`), "w");
  writeSync(fd, bytes);
  closeSync(fd);
  writeSync(whole, bytes);
}
closeSync(whole);
const total = count * fileBytes;

const link = await delayingLink(base);
const chromium = await launchEngine("chromium");
try {
  for (let run = 0; run < runs; run++) {
    const result = {};
    for (const [kind, button, path] of [
      ["tree", "Choose a folder to upload", tree],
      ["file", "Choose files to upload", one],
    ]) {
      const context = await chromium.newContext({ viewport: DESKTOP });
      const page = await context.newPage();
      await page.goto(link.url);
      await page.locator("#zone").waitFor({ timeout: 30000 });
      const [chooser] = await Promise.all([
        page.waitForEvent("filechooser"),
        page.getByRole("button", { name: button }).click(),
      ]);
      const started = Date.now();
      await chooser.setFiles(path);
      // The status line's end, taken as it shows: a success is cleared 1500 ms later.
      const ended = await page.waitForFunction(
        () => {
          const text = document.querySelector("#st").textContent;
          return /complete|failed|error/.test(text) && text;
        },
        null,
        { timeout: 900000, polling: 50 },
      );
      const seconds = (Date.now() - started) / 1000;
      const status = await ended.jsonValue();
      if (!status.includes("complete")) throw new Error(`${kind}: ${status}`);
      result[kind] = total / seconds / 1e6;
      await context.close();
      for (const name of ["Tree", "Tree (1)", "one.bin", "one (1).bin"])
        rmSync(join(share, name), { recursive: true, force: true });
    }
    console.log(JSON.stringify(result));
  }
} finally {
  await chromium.close();
  link.close();
  rmSync(source, { recursive: true, force: true });
}
