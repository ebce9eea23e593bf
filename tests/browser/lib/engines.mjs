// The browsers of the page's tests, behind one small driver surface so that one set of flows runs
// in each: Chromium through playwright-core, Firefox ESR through puppeteer-core (WebDriver BiDi),
// and WebKitGTK through its W3C WebDriver server (webkit.mjs). Nothing here downloads a browser or
// a driver; every one of them comes from Debian.
//
//   const engine = await launchEngine("firefox");
//   const device = engine.device("localhost");   // own storage: another origin, another context
//   const page = await device.open(url, { phone: true });
//   await page.click("a.nm", { text: "docs" });
//   await page.waitFor((name) => document.body.textContent.includes(name), "x.txt");
//   await engine.close();
//
// The Chromium-only tests go further than that surface, into Playwright itself (routes, the fake
// clock, file choosers, network conditions): newContext() gives them a context of the same
// Chromium, which records every request, and teardown() fails a test whose page asked anything
// of another origin.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import puppeteer from "puppeteer-core";
import { DESKTOP, PHONE, PATIENCE, PageBase, appMounted, recordStatus } from "./page.mjs";
import { cleanUp } from "./program.mjs";
import { launchWebKit } from "./webkit.mjs";

export { DESKTOP, PHONE, PATIENCE, until, recordStatus, recordXhr } from "./page.mjs";

export const ENGINES = ["chromium", "firefox", "webkit"];

const CHROMIUM = process.env.HARLUME_CHROMIUM || "/usr/bin/chromium";
const FIREFOX = process.env.HARLUME_FIREFOX || "/usr/bin/firefox-esr";

// Closes every browser context in `contexts` (each kept as the promise that made it) and forgets them.
async function closeContexts(contexts) {
  const all = [...contexts.values()];
  contexts.clear();
  await Promise.all(all.map(async (c) => (await c).close().catch(() => {})));
}

// ---- Chromium (Playwright) -------------------------------------------------------------------

/** Opens `url` in a Playwright page and waits until the application has mounted. */
export async function gotoApp(page, url) {
  await page.goto(url);
  await page.waitForFunction(appMounted);
}

class ChromiumPage extends PageBase {
  constructor(page) {
    super();
    this.page = page;
  }
  async goto(url) {
    await gotoApp(this.page, url);
  }
  async evalSource(source, arg) {
    return this.page.evaluate(([s, a]) => (0, eval)(`(${s})`)(a), [source, arg]);
  }
  async click(selector, options) {
    await this.page.locator(await this.locate(selector, options)).click();
  }
  async press(selector, key, options) {
    await this.page.locator(await this.locate(selector, options)).press(key);
  }
  async setFiles(selector, paths) {
    await this.page.locator(await this.locate(selector)).setInputFiles(paths);
  }
  async download(selector, options) {
    const target = this.page.locator(await this.locate(selector, options));
    const [download] = await Promise.all([this.page.waitForEvent("download"), target.click()]);
    return { name: download.suggestedFilename(), bytes: readFileSync(await download.path()) };
  }
  async screenshot(path) {
    await this.page.screenshot({ path, fullPage: true });
  }
  async close() {
    await this.page.close().catch(() => {});
  }
}

/** Chromium; `args` are added to its command line. */
async function launchChromium({ args = [] } = {}) {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    timeout: PATIENCE,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      ...args,
    ],
  });
  const contexts = new Set();
  const devices = new Map();
  /** A Playwright context (Playwright's options, a desktop page by default) that records its requests. */
  async function newContext(options = {}) {
    const context = await browser.newContext({ viewport: DESKTOP, acceptDownloads: true, ...options });
    context.setDefaultTimeout(PATIENCE);
    context.requests = [];
    context.on("request", (r) => context.requests.push(r));
    context.on("close", () => contexts.delete(context));
    contexts.add(context);
    return context;
  }
  return {
    name: "chromium",
    newContext,
    device(host = "127.0.0.1") {
      return {
        host,
        async open(url, { phone = false } = {}) {
          const key = `${host} ${phone}`;
          if (!devices.has(key)) devices.set(key, newContext({ viewport: phone ? PHONE : DESKTOP }));
          const page = new ChromiumPage(await (await devices.get(key)).newPage());
          await page.goto(url);
          return page;
        },
      };
    },
    async reset() {
      devices.clear();
      await closeContexts(contexts);
    },
    async close() {
      await this.reset();
      await browser.close().catch(() => {});
    },
  };
}

// The Chromium of a test file's Playwright-level tests, launched on first use.
let suite = null;
const checked = new Set();

/**
 * A fresh Playwright context of Chromium (its own storage: one "device"; Playwright's context
 * options) that records every request in `context.requests`. Requests to any origin other than
 * `server`'s fail the test at teardown().
 */
export async function newContext(server, options = {}) {
  suite ??= launchEngine("chromium");
  const context = await (await suite).newContext(options);
  context.allowedOrigin = server.origin;
  checked.add(context);
  return context;
}

/** Per-test teardown: foreign requests are a failure, then contexts, servers and scratch folders go. */
export async function teardown() {
  const foreign = [];
  for (const context of checked) {
    for (const r of context.requests) {
      const url = r.url();
      if (url.startsWith("data:") || url.startsWith("blob:")) continue;
      if (new URL(url).origin !== context.allowedOrigin) foreign.push(url);
    }
  }
  await Promise.all([...checked].map((c) => c.close().catch(() => {})));
  checked.clear();
  await cleanUp();
  assert.deepEqual(foreign, [], "the page requested something from another origin");
}

/** Closes the Chromium of newContext(), if it was launched. */
export async function closeBrowser() {
  const launched = suite;
  suite = null;
  const engine = await launched?.catch(() => null);
  if (engine) await engine.close();
}

/** Opens the page in a new Playwright page of `context` and waits until the application has mounted. */
export async function openPage(context, url) {
  const page = await context.newPage();
  await gotoApp(page, url);
  return page;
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

/** Starts recording the status line of a Playwright page (see recordStatus). */
export async function watchStatus(page) {
  await page.evaluate(recordStatus);
}
/** What the status line of a Playwright page has shown since watchStatus(): { text, width } each. */
export async function statusLog(page) {
  return page.evaluate(() => window.__status);
}

/** Text of a Playwright locator's element with runs of white space collapsed, as a reader sees it. */
export async function text(locator) {
  return (await locator.innerText()).replace(/\s+/g, " ").trim();
}

/** Slows a Playwright page's uploads so that loopback transfers report progress along the way. */
export async function throttleUploads(page, bytesPerSecond) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Network.enable");
  await cdp.send("Network.emulateNetworkConditions", {
    offline: false,
    latency: 0,
    downloadThroughput: -1,
    uploadThroughput: bytesPerSecond,
  });
}

// ---- Firefox ESR (puppeteer-core over WebDriver BiDi) -----------------------------------------

class FirefoxPage extends PageBase {
  constructor(page, downloads) {
    super();
    this.page = page;
    this.downloads = downloads;
  }
  async goto(url) {
    await this.page.goto(url);
    await this.mounted();
  }
  async evalSource(source, arg) {
    return this.page.evaluate((s, a) => (0, eval)(`(${s})`)(a), source, arg);
  }
  async handle(selector, options) {
    const handle = await this.page.$(await this.locate(selector, options));
    if (!handle) throw new Error(`element ${selector} vanished`);
    return handle;
  }
  async click(selector, options) {
    await (await this.handle(selector, options)).click();
  }
  async press(selector, key, options) {
    await (await this.handle(selector, options)).press(key);
  }
  async setFiles(selector, paths) {
    await (await this.handle(selector)).uploadFile(...paths);
  }
  async screenshot(path) {
    await this.page.screenshot({ path, fullPage: true });
  }
  async close() {
    await this.page.close().catch(() => {});
  }
}

async function launchFirefox() {
  // A folder of its own for the profile's downloads, removed when the browser closes.
  const own = mkdtempSync(join(tmpdir(), "harlume-firefox-"));
  const downloads = join(own, "downloads");
  mkdirSync(downloads, { recursive: true });
  const browser = await puppeteer.launch({
    browser: "firefox",
    executablePath: FIREFOX,
    headless: true,
    timeout: 60000,
    protocolTimeout: 60000,
    extraPrefsFirefox: {
      // Downloads go straight to our folder, without asking.
      "browser.download.dir": downloads,
      "browser.download.folderList": 2,
      "browser.download.useDownloadDir": true,
      "browser.download.always_ask_before_handling_new_types": false,
      "browser.download.start_downloads_in_tmp_dir": false,
      "browser.download.alwaysOpenPanel": false,
      // Loopback only: no updates, telemetry or remote settings.
      "app.update.enabled": false,
      "network.captive-portal-service.enabled": false,
      "network.connectivity-service.enabled": false,
    },
  });
  const contexts = new Map();
  return {
    name: "firefox",
    device(host = "127.0.0.1") {
      return {
        host,
        async open(url, { phone = false } = {}) {
          // Each host gets its own user context: its own storage, as another device would have.
          if (!contexts.has(host)) contexts.set(host, browser.createBrowserContext());
          const context = await contexts.get(host);
          // A window of its own: a background tab is hidden, and a hidden page does not poll.
          const raw = await context.newPage({ type: "window" });
          raw.setDefaultTimeout(PATIENCE);
          await raw.setViewport(phone ? PHONE : DESKTOP);
          const page = new FirefoxPage(raw, downloads);
          await page.goto(url);
          return page;
        },
      };
    },
    async reset() {
      await closeContexts(contexts);
    },
    async close() {
      await this.reset();
      await browser.close().catch(() => {});
      rmSync(own, { recursive: true, force: true });
    },
  };
}

/**
 * Starts an engine; fails with the reason when it cannot run here. Chromium takes `args`, added
 * to its command line.
 */
export async function launchEngine(name, options) {
  if (name === "chromium") return launchChromium(options);
  if (name === "firefox") return launchFirefox();
  if (name === "webkit") return launchWebKit();
  throw new Error(`unknown engine ${name}`);
}
