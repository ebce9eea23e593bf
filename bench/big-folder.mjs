#!/usr/bin/env node
// How fast the page shows a big folder in headless Chromium, next to a static HTML page of the
// same rows. Run by bench/sections/70-big-folder.sh; prints one JSON line per measurement.
// Usage: node bench/big-folder.mjs <harlume URL> <folder> <runs>
//
// The page: the time from the listing's last byte (its resource timing's responseEnd) to the
// first animation frame with 50 file rows in the list, and to the first frame with all of them.
// The static page: the same, from the document's first byte (it shows rows while still
// arriving). Also the longest gap between two frames in that span (how long the page stood
// still) and the JavaScript heap at the end.
import { createServer } from "node:http";
import { DESKTOP, launchEngine } from "../tests/browser/lib/engines.mjs";

const [base, folder, runsArg = "3"] = process.argv.slice(2);
if (!base || !folder) {
  console.error("usage: node bench/big-folder.mjs <harlume URL> <folder> <runs>");
  process.exit(2);
}
const runs = Number(runsArg);

// In both pages: every animation frame notes its time and the listing's row count, which each
// page defines as window.__rows.
const PROBE = `(() => {
  window.__frames = [];
  const tick = (t) => {
    window.__frames.push([t, window.__rows ? window.__rows() : 0]);
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
})();`;

/** A function's source that counts the rows in the lists under `box`: their children, not a
 * selector over the whole document, so that the probe stays light beside 100,000 rows. */
const countRows = (box) => `() => {
  const rows = document.querySelector(${JSON.stringify(box)});
  let n = 0;
  for (const ul of rows ? rows.children : []) n += ul.children.length;
  return n;
}`;

/** Times from `start` to the first frame with `first` rows and with `all` rows; the longest gap. */
function summarise(frames, start, first, all) {
  const at = (n) => frames.find(([, count]) => count >= n)?.[0];
  const firstAt = at(first);
  const allAt = at(all);
  let gap = 0;
  let previous = start;
  for (const [t] of frames) {
    if (t < start) continue;
    if (t > allAt) break;
    gap = Math.max(gap, t - previous);
    previous = t;
  }
  return { first: firstAt - start, all: allAt - start, gap };
}

// The tests' Chromium, with the heap figure in whole bytes rather than rounded.
const chromium = await launchEngine("chromium", { args: ["--enable-precise-memory-info"] });
let staticServer = null;
try {
  const listing = await (await fetch(`${base}/lanfile/list?path=${encodeURIComponent(folder)}`)).json();
  const files = listing.files || [];
  const dirs = listing.dirs || [];
  if (!listing.ok || !files.length) throw new Error(`listing ${folder} gave no files`);
  const total = dirs.length + files.length;

  // The static page: the page's own style rules and the same rows in the same lists of
  // RUN_ROWS rows, as a server would write them.
  const page = await (await fetch(`${base}/`)).text();
  const style = /<style>[\s\S]*?<\/style>/.exec(page)[0];
  const runRows = Number(/var RUN_ROWS = (\d+);/.exec(page)?.[1]);
  const rowPx = Number(/var ROW_PX = (\d+);/.exec(page)?.[1]);
  if (!runRows || !rowPx) throw new Error("the page names no RUN_ROWS or ROW_PX");
  const esc = (t) => String(t).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/"/g, "&quot;");
  const size = (b) => {
    const units = ["B", "KB", "MB", "GB", "TB"];
    let n = b;
    let i = 0;
    while (n >= 1024 && i < units.length - 1) {
      n /= 1024;
      i++;
    }
    return (i === 0 ? String(n) : n.toFixed(1)) + " " + units[i];
  };
  const rows = [
    `<li><span class="ico">↩️</span><a class="nm" href="#">Up one level</a></li>`,
    ...dirs.map((d) => `<li><span class="ico">📂</span><a class="nm" href="#">${esc(d.name)}</a></li>`),
    ...files.map(
      (f) =>
        `<li><span class="ico">📄</span><a class="nm" href="/lanfile/download?path=${encodeURIComponent(
          f.path,
        )}">${esc(f.name)}</a><span class="sz">${size(f.size)}</span></li>`,
    ),
  ];
  const lists = [];
  for (let i = 0; i < rows.length; i += runRows) {
    const run = rows.slice(i, i + runRows);
    lists.push(
      `<ul class="files" style="contain-intrinsic-size: auto ${run.length * rowPx}px">\n${run.join("\n")}\n</ul>`,
    );
  }
  const html = `<!DOCTYPE html><html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<link rel="stylesheet" href="${base}/theme.css">${style}
<script>window.__rows = ${countRows(".rows")};${PROBE}</script></head>
<body><div class="block"><div class="bd"><div class="rows" style="margin-top: 14px">
${lists.join("\n")}
</div></div></div></body></html>`;
  staticServer = createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" });
    res.end(html);
  });
  await new Promise((r) => staticServer.listen(0, "127.0.0.1", r));
  const staticURL = `http://127.0.0.1:${staticServer.address().port}/`;

  for (let run = 0; run < runs; run++) {
    // Harlume's page: open the top of the share, then the big folder by its link.
    {
      const context = await chromium.newContext({ viewport: DESKTOP });
      const tab = await context.newPage();
      await tab.addInitScript(`window.__rows = ${countRows(".block:last-child .rows")};${PROBE}`);
      await tab.goto(`${base}/`);
      const link = tab.locator("a.nm", { hasText: new RegExp(`^${folder}$`) });
      await link.waitFor({ timeout: 30000 });
      await link.click();
      await tab.waitForFunction((n) => window.__rows() >= n, total + 1, { timeout: 300000, polling: 500 });
      await tab.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const result = await tab.evaluate(
        ({ folder: name }) => {
          const entry = performance
            .getEntriesByType("resource")
            .filter((e) => e.name.includes("/lanfile/list?path=" + encodeURIComponent(name)))
            .at(-1);
          return { start: entry.responseEnd, frames: window.__frames, heap: performance.memory?.usedJSHeapSize };
        },
        { folder },
      );
      const times = summarise(result.frames, result.start, 1 + 50, 1 + total);
      console.log(JSON.stringify({ kind: "harlume", files: files.length, ...times, heapMiB: result.heap / 1048576 }));
      await context.close();
    }
    // The static page of the same rows.
    {
      const context = await chromium.newContext({ viewport: DESKTOP });
      const tab = await context.newPage();
      await tab.goto(staticURL, { waitUntil: "load", timeout: 300000 });
      await tab.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const result = await tab.evaluate(() => ({
        start: performance.getEntriesByType("navigation")[0].responseStart,
        frames: window.__frames,
        heap: performance.memory?.usedJSHeapSize,
      }));
      const times = summarise(result.frames, result.start, 1 + 50, 1 + total);
      console.log(JSON.stringify({ kind: "static", files: files.length, ...times, heapMiB: result.heap / 1048576 }));
      await context.close();
    }
  }
} finally {
  if (staticServer) staticServer.close();
  await chromium.close();
}
