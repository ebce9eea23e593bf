#!/usr/bin/env node
// Screenshots of both layouts, light and dark, at desktop and phone sizes, for a person to look at.
// Usage: node tests/browser/shots.mjs <path to harlume> [output folder, default /tmp/harlume-shots] [engine ...]
// Without engines, Chromium through Playwright (with two LAN addresses faked); with engines
// (chromium, firefox, webkit), each through the cross-engine driver with the real connection info.
import { mkdirSync } from "node:fs";
import { resolve, join } from "node:path";
import { launchEngine, newContext, openPage, gotoApp, teardown, closeBrowser, DESKTOP, PHONE } from "./lib/engines.mjs";
import { scratch, startServer, writeTree } from "./lib/program.mjs";

const [binary, out = "/tmp/harlume-shots", ...engines] = process.argv.slice(2);
if (!binary) {
  console.error("usage: node tests/browser/shots.mjs <path to harlume> [output folder]");
  process.exit(2);
}
process.env.HARLUME_BINARY = resolve(binary);
mkdirSync(out, { recursive: true });

const share = scratch();
writeTree(share, {
  "Photos": { "beach.jpg": Buffer.alloc(2_400_000) },
  "Documents": {},
  ["a-very-long-file-name-that-goes-on-and-on-without-any-breaks-" + "x".repeat(60) + ".pdf"]: Buffer.alloc(1536),
  "notes.txt": "hello",
  "empty.bin": "",
});

if (engines.length) {
  const bare = await startServer();
  const full = await startServer({ root: share });
  try {
    for (const name of engines) {
      const engine = await launchEngine(name);
      try {
        for (const dark of [false, true]) {
          for (const phone of [false, true]) {
            for (const [layout, server] of [
              ["nofolder", bare],
              ["folder", full],
            ]) {
              const page = await engine.device().open(`http://127.0.0.1:${server.port}/`, { phone });
              if (dark) {
                await page.eval(() => localStorage.setItem("theme", "dark"));
              } else {
                await page.eval(() => localStorage.removeItem("theme"));
              }
              await page.goto(`http://127.0.0.1:${server.port}/`);
              if (layout === "folder") {
                await page.waitFor(() => document.body.textContent.includes("notes.txt"));
                // A file from another device, so that the received-files block shows too.
                const id = await page.eval(() => localStorage.getItem("lanfx_id"));
                const form = new FormData();
                form.append("files", new Blob(["holiday"]), "from-the-phone.jpg");
                await fetch(`${server.origin}/lanfile/send?to=${encodeURIComponent(id)}&from=Pixel%208`, {
                  method: "POST",
                  body: form,
                });
                await page.waitFor(() => document.body.textContent.includes("from-the-phone.jpg"));
              }
              const file = join(out, `${name}-${layout}-${dark ? "dark" : "light"}-${phone ? "phone" : "desktop"}.png`);
              await page.screenshot(file);
              console.log(file);
              await engine.reset();
            }
          }
        }
      } finally {
        await engine.close();
      }
    }
  } finally {
    await teardown();
  }
  process.exit(0);
}

try {
  const bare = await startServer();
  const full = await startServer({ root: share });
  // A second device that sent this one a file, so the received-files block shows too.
  const peer = await openPage(await newContext(full), full.url);

  for (const dark of [false, true]) {
    for (const [size, viewport] of [
      ["desktop", DESKTOP],
      ["phone", PHONE],
    ]) {
      for (const [layout, server] of [
        ["nofolder", bare],
        ["folder", full],
      ]) {
        const context = await newContext(server, { viewport, deviceScaleFactor: 1 });
        if (dark) await context.addInitScript(() => localStorage.setItem("theme", "dark"));
        const page = await context.newPage();
        await page.route("**/lanfile/info", async (route) => {
          const response = await route.fetch();
          const info = await response.json();
          await route.fulfill({ response, json: { ...info, ips: ["192.168.1.20", "10.0.0.5"] } });
        });
        await gotoApp(page, server.url);
        if (layout === "folder") {
          await page.getByText("notes.txt").waitFor();
          const id = await page.evaluate(() => localStorage.getItem("lanfx_id"));
          await peer.evaluate(async (to) => {
            const form = new FormData();
            form.append("files", new File(["holiday"], "from-the-phone.jpg"));
            await fetch(`/lanfile/send?to=${encodeURIComponent(to)}&from=Pixel%208`, { method: "POST", body: form });
          }, id);
          await page.getByText("from-the-phone.jpg").waitFor();
          await page.locator(".block", { hasText: "Online devices" }).locator("li:not(.empty)").first().waitFor();
          await page.waitForFunction(() => document.querySelector("img.qr")?.complete);
        }
        const file = join(out, `${layout}-${dark ? "dark" : "light"}-${size}.png`);
        await page.screenshot({ path: file, fullPage: true });
        console.log(file);
        await context.close();
      }
    }
  }
  await teardown();
} finally {
  await closeBrowser();
}
