// Shared pieces of the browser tests: a Harlume server on loopback, Debian's Chromium through
// playwright-core, scratch folders, and a watch on every request a page makes.
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync, chmodSync } from "node:fs";
import { createServer as createTcpServer, connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";
import { stopProcess } from "./engines.mjs";

export const BINARY = process.env.HARLUME_BINARY;
if (!BINARY) throw new Error("HARLUME_BINARY is not set (run the tests through tests/browser/run.mjs)");

const CHROMIUM = process.env.HARLUME_CHROMIUM || "/usr/bin/chromium";
const CHROMIUM_ARGS = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];

export const PHONE = { width: 390, height: 844 };
export const DESKTOP = { width: 1280, height: 900 };

const scratchRoots = [];
/** A new empty folder, removed by cleanupScratch(). */
export function scratch(prefix = "harlume-browser-") {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  scratchRoots.push(dir);
  return dir;
}
export function cleanupScratch() {
  while (scratchRoots.length) rmSync(scratchRoots.pop(), { recursive: true, force: true });
}

/** Writes a tree: { "a.txt": "text" | Buffer, "sub": { ... } }. */
export function writeTree(dir, tree) {
  mkdirSync(dir, { recursive: true });
  for (const [name, value] of Object.entries(tree)) {
    const path = join(dir, name);
    if (typeof value === "string" || Buffer.isBuffer(value)) writeFileSync(path, value);
    else writeTree(path, value);
  }
}

/**
 * A fake `zenity` for the folder dialog. Whatever `answer(path)` last set is printed as the
 * chosen folder; `cancel()` makes it exit 1 as the dialog's Cancel button does.
 */
export function fakeZenity() {
  const bin = scratch("harlume-zenity-");
  const answerFile = join(bin, "answer");
  const script = join(bin, "zenity");
  writeFileSync(script,
    `#!/bin/sh\n[ -f '${answerFile}' ] || exit 1\ncat '${answerFile}'\necho\nexit 0\n`);
  chmodSync(script, 0o755);
  return {
    bin,
    answer(path) { writeFileSync(answerFile, path); },
    cancel() { rmSync(answerFile, { force: true }); },
  };
}

const servers = new Set();

/**
 * Starts the server headless on 127.0.0.1 with an OS-chosen port and scratch HOME and TMPDIR.
 * Resolves once it has printed its port line.
 */
export async function startServer({ root, pathPrepend } = {}) {
  const home = scratch("harlume-home-");
  const tmp = scratch("harlume-tmp-");
  const args = ["-headless", "-addr", "127.0.0.1:0"];
  if (root) args.push("-root", root);
  const env = { ...process.env, HOME: home, TMPDIR: tmp };
  if (pathPrepend) env.PATH = `${pathPrepend}:${process.env.PATH}`;
  const child = spawn(BINARY, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => { stderr += d; });

  const port = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`no port line within 15 s; stderr: ${stderr}`)), 15000);
    child.stdout.on("data", (d) => {
      out += d;
      const m = /^HARLUME_PORT=(\d+)\n/.exec(out);
      if (m) { clearTimeout(timer); resolve(Number(m[1])); }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`server exited with ${code} before its port line; stderr: ${stderr}`));
    });
  });

  const server = {
    port,
    home,
    origin: `http://127.0.0.1:${port}`,
    url: `http://127.0.0.1:${port}/`,
    async stop() {
      servers.delete(server);
      await stopProcess(child);
    },
  };
  servers.add(server);
  return server;
}

/**
 * A link on loopback between browsers and `server`, as a Wi-Fi link would be: pages opened at
 * `link.url` reach the server through it. Uploads through it go at `bytesPerSecond` (0: at full
 * speed). `down()` breaks it as a dropped network does: every connection through it is cut at once,
 * mid-body or not, and new ones are closed after their first bytes, until `up()`. The request lines
 * of the requests it closed so go to `link.refused`.
 */
export async function startLink(server, { bytesPerSecond = 0 } = {}) {
  const sockets = new Set();
  let isDown = false;
  const relay = createTcpServer((client) => {
    if (isDown) {
      client.on("error", () => {});
      client.once("data", (data) => {
        link.refused.push(data.toString("latin1").split("\r\n")[0]);
        client.destroy();
      });
      return;
    }
    const upstream = connect(server.port, "127.0.0.1");
    const pair = [client, upstream];
    const drop = () => pair.forEach((s) => { s.destroy(); sockets.delete(s); });
    pair.forEach((s) => { sockets.add(s); s.on("error", drop); s.on("close", drop); });
    upstream.pipe(client);
    if (!bytesPerSecond) {
      client.pipe(upstream);
      return;
    }
    client.on("data", (data) => {
      client.pause();
      upstream.write(data);
      setTimeout(() => client.resume(), data.length * 1000 / bytesPerSecond);
    });
    client.on("end", () => upstream.end());
  });
  await new Promise((resolve, reject) => {
    relay.once("error", reject);
    relay.listen(0, "127.0.0.1", resolve);
  });
  const { port } = relay.address();
  const link = {
    port,
    refused: [],
    origin: `http://127.0.0.1:${port}`,
    url: `http://127.0.0.1:${port}/`,
    down() {
      isDown = true;
      for (const s of sockets) s.destroy();
      sockets.clear();
    },
    up() { isDown = false; },
    async stop() {
      servers.delete(link);
      link.down();
      await new Promise((resolve) => relay.close(resolve));
    },
  };
  servers.add(link);
  return link;
}

let browser = null;
export async function getBrowser() {
  if (!browser) {
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: CHROMIUM_ARGS,
      timeout: 30000,
    });
  }
  return browser;
}

const contexts = new Set();
/**
 * A fresh browser context (its own storage: one "device") that records every request.
 * Requests to any origin other than `server` fail the test at teardown.
 */
export async function newContext(server, options = {}) {
  const b = await getBrowser();
  const context = await b.newContext({ viewport: DESKTOP, acceptDownloads: true, ...options });
  context.setDefaultTimeout(15000);
  context.requests = [];
  context.allowedOrigin = server.origin;
  context.on("request", (r) => context.requests.push(r));
  contexts.add(context);
  return context;
}

/** Where the browser's fake clock stands still: a fixed instant, so page times are exact offsets. */
export const CLOCK_START = Date.parse("2030-01-01T00:00:00Z");

/**
 * Installs the browser's fake clock in the context and stops it at CLOCK_START. Pages opened
 * afterwards start there, and their timers fire only when the test moves the clock on
 * (`page.clock.runFor`); the network still runs in real time.
 */
export async function pauseClock(context) {
  await context.clock.install({ time: CLOCK_START - 60000 });
  await context.clock.pauseAt(CLOCK_START);
}

/** Opens the page and waits until the application has mounted. */
export async function openPage(context, url) {
  const page = await context.newPage();
  await gotoApp(page, url);
  return page;
}
export async function gotoApp(page, url) {
  await page.goto(url);
  await page.waitForFunction(() => {
    const app = document.getElementById("app");
    return app && !app.hasAttribute("v-cloak");
  });
}

/** Per-test teardown: foreign requests are a failure, then contexts and servers go. */
export async function teardown() {
  const foreign = [];
  for (const context of contexts) {
    for (const r of context.requests) {
      const url = r.url();
      if (url.startsWith("data:") || url.startsWith("blob:")) continue;
      if (new URL(url).origin !== context.allowedOrigin) foreign.push(url);
    }
  }
  await Promise.all([...contexts].map((c) => c.close().catch(() => {})));
  contexts.clear();
  await Promise.all([...servers].map((s) => s.stop()));
  cleanupScratch();
  assert.deepEqual(foreign, [], "the page requested something from another origin");
}

export async function closeBrowser() {
  if (browser) await browser.close().catch(() => {});
  browser = null;
}

/** Waits, up to `timeout` ms, for a condition on data the test collects itself. */
export async function until(condition, timeout = 5000, what = "condition") {
  const deadline = Date.now() + timeout;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`${what} not met within ${timeout} ms`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

/** Text of an element with runs of white space collapsed, as a reader sees it. */
export async function text(locator) {
  return (await locator.innerText()).replace(/\s+/g, " ").trim();
}

/** Starts recording every text the status line shows, with the fill's width then. */
export async function watchStatus(page) {
  await page.evaluate(() => {
    const st = document.getElementById("st");
    const fill = document.getElementById("bar");
    window.__status = [];
    const note = () => window.__status.push({ text: st.textContent, width: fill.style.width });
    new MutationObserver(note).observe(st, { childList: true, characterData: true, subtree: true });
  });
}
export async function statusLog(page) {
  return page.evaluate(() => window.__status);
}

/** Slows this page's uploads so that loopback transfers report progress along the way. */
export async function throttleUploads(page, bytesPerSecond) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Network.enable");
  await cdp.send("Network.emulateNetworkConditions", {
    offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: bytesPerSecond,
  });
}

/**
 * Page-side: records every XMLHttpRequest the page sends in window.__xhr as { method, path,
 * headers, bytes (of an ArrayBuffer body), status, offset (the reply's Upload-Offset) }; status is
 * null while under way and 0 when the request failed. Parts added to forms go to window.__formParts
 * as [name, "string" | "File" | "Blob"]. Self-contained: it is sent as source.
 */
export function recordXhr() {
  if (window.__xhr) return;
  window.__xhr = [];
  window.__formParts = [];
  const append = FormData.prototype.append;
  FormData.prototype.append = function (name, value) {
    const kind = value instanceof File ? "File" : value instanceof Blob ? "Blob" : typeof value;
    window.__formParts.push([name, kind]);
    return append.apply(this, arguments);
  };
  const proto = XMLHttpRequest.prototype;
  const open = proto.open;
  const setHeader = proto.setRequestHeader;
  const send = proto.send;
  proto.open = function (method, url) {
    this.__rec = { method: String(method).toUpperCase(), path: new URL(url, location.href).pathname, headers: {} };
    return open.apply(this, arguments);
  };
  proto.setRequestHeader = function (name, value) {
    this.__rec.headers[name.toLowerCase()] = value;
    return setHeader.apply(this, arguments);
  };
  proto.send = function (body) {
    const rec = this.__rec;
    rec.bytes = body instanceof ArrayBuffer ? body.byteLength : null;
    rec.status = null;
    window.__xhr.push(rec);
    this.addEventListener("loadend", () => {
      rec.status = this.status;
      rec.offset = this.getResponseHeader("Upload-Offset");
    });
    return send.apply(this, arguments);
  };
}
