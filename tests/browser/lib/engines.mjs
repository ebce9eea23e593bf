// One small driver surface over three browser engines, so that one set of flows runs in each:
// Chromium through playwright-core, Firefox ESR through puppeteer-core (WebDriver BiDi), and
// WebKitGTK through its W3C WebDriver server (WebKitWebDriver, under an Xvfb of our own).
// Nothing here downloads a browser or a driver; every one of them comes from Debian.
//
//   const engine = await launchEngine("firefox");
//   const device = engine.device("localhost");   // own storage: another origin, another context
//   const page = await device.open(url, { phone: true });
//   await page.click("a.nm", { text: "docs" });
//   await page.waitFor((name) => document.body.textContent.includes(name), "x.txt");
//   await engine.close();
import { spawn } from "node:child_process";
import { once } from "node:events";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { createServer } from "node:net";
import { join } from "node:path";
import { chromium } from "playwright-core";
import puppeteer from "puppeteer-core";

export const ENGINES = ["chromium", "firefox", "webkit"];
export const DESKTOP = { width: 1280, height: 900 };
export const PHONE = { width: 390, height: 844 };

const CHROMIUM = process.env.HARLUME_CHROMIUM || "/usr/bin/chromium";
const FIREFOX = process.env.HARLUME_FIREFOX || "/usr/bin/firefox-esr";
const WEBKIT_DRIVER = process.env.HARLUME_WEBKIT_DRIVER || "/usr/bin/WebKitWebDriver";
const WEBKIT_BROWSER = process.env.HARLUME_WEBKIT_BROWSER || "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

/** A folder for one browser's profile or downloads; removed when that browser closes. */
function browserDir(prefix) {
  return mkdtempSync(join(tmpdir(), prefix));
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

/** Polls `probe` until it returns a truthy value or the time is up. */
async function poll(probe, timeout, what) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) {
      const detail = last instanceof Error ? `: ${last.message}` : "";
      throw new Error(`${what} not met within ${timeout} ms${detail}`);
    }
    await pause(50);
  }
}

let marks = 0;
/** Finds the first element for `selector` (whose trimmed text is `text`, when given) and tags it. */
function markScript({ selector, text, mark }) {
  const found = [...document.querySelectorAll(selector)]
    .find((e) => text === undefined || e.textContent.trim() === text);
  if (!found) return false;
  found.setAttribute("data-drive", mark);
  // Drivers scroll an element into view themselves, but not all of them inside a frame.
  found.scrollIntoView({ block: "center" });
  return true;
}

/** A file that the browser has finished saving in `dir`: its name and bytes. */
// Closes every browser context in `contexts` (each kept as the promise that made it) and forgets them.
async function closeContexts(contexts) {
  const all = [...contexts.values()];
  contexts.clear();
  await Promise.all(all.map(async (c) => (await c).close().catch(() => {})));
}

async function savedFile(dir, timeout) {
  let seen = "";
  return poll(() => {
    const names = readdirSync(dir);
    // Browsers write under a temporary name first and rename when done.
    if (names.length !== 1 || /\.(part|download|wkdownload|crdownload)$/.test(names[0])) return null;
    const path = join(dir, names[0]);
    const now = `${names[0]}:${statSync(path).size}`;
    const stable = now === seen;
    seen = now;
    return stable ? { name: names[0], bytes: readFileSync(path) } : null;
  }, timeout, `a finished download in ${dir}`);
}

/** Shared behaviour of a page on every engine; adapters supply the primitives. */
class PageBase {
  /** Evaluates `fn(arg)` in the page (fn is sent as source: no closures). May return a promise. */
  async eval(fn, arg) { return this.evalSource(fn.toString(), arg === undefined ? null : arg); }

  /** Polls `fn(arg)` in the page until it is truthy; returns that value. */
  async waitFor(fn, arg, { timeout = 10000, what } = {}) {
    return poll(() => this.eval(fn, arg), timeout, what || `page condition ${fn.toString().slice(0, 80)}`);
  }

  /** Waits for an element and returns a selector that names exactly it. */
  async locate(selector, { text, timeout = 10000 } = {}) {
    const mark = `m${++marks}`;
    await this.waitFor(markScript, { selector, text, mark }, {
      timeout, what: `element ${selector}${text === undefined ? "" : ` with text "${text}"`}`,
    });
    return `[data-drive="${mark}"]`;
  }

  /** The application has mounted. */
  async mounted() {
    await this.waitFor(() => {
      const app = document.getElementById("app");
      return !!app && !app.hasAttribute("v-cloak");
    }, null, { what: "the application to mount" });
  }
}

// ---- Chromium (Playwright) -------------------------------------------------------------------

class ChromiumPage extends PageBase {
  constructor(page, downloads) { super(); this.page = page; this.downloads = downloads; }
  async goto(url) { await this.page.goto(url); await this.mounted(); }
  async evalSource(source, arg) {
    return this.page.evaluate(([s, a]) => (0, eval)(`(${s})`)(a), [source, arg]);
  }
  async click(selector, options) { await this.page.locator(await this.locate(selector, options)).click(); }
  async press(selector, key, options) { await this.page.locator(await this.locate(selector, options)).press(key); }
  async setFiles(selector, paths) { await this.page.locator(await this.locate(selector)).setInputFiles(paths); }
  async download(selector, options) {
    const target = this.page.locator(await this.locate(selector, options));
    const [download] = await Promise.all([this.page.waitForEvent("download", { timeout: 30000 }), target.click()]);
    return { name: download.suggestedFilename(), bytes: readFileSync(await download.path()) };
  }
  async screenshot(path) { await this.page.screenshot({ path, fullPage: true }); }
  async close() { await this.page.close().catch(() => {}); }
}

async function launchChromium() {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    timeout: 30000,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  const contexts = new Map();
  return {
    name: "chromium",
    device(host = "127.0.0.1") {
      return {
        host,
        async open(url, { phone = false } = {}) {
          const key = `${host} ${phone}`;
          if (!contexts.has(key)) {
            contexts.set(key, browser.newContext({ viewport: phone ? PHONE : DESKTOP, acceptDownloads: true }));
          }
          const context = await contexts.get(key);
          context.setDefaultTimeout(15000);
          const page = new ChromiumPage(await context.newPage());
          await page.goto(url);
          return page;
        },
      };
    },
    async reset() { await closeContexts(contexts); },
    async close() { await this.reset(); await browser.close().catch(() => {}); },
  };
}

// ---- Firefox ESR (puppeteer-core over WebDriver BiDi) -----------------------------------------

class FirefoxPage extends PageBase {
  constructor(page, downloads) { super(); this.page = page; this.downloads = downloads; }
  async goto(url) { await this.page.goto(url); await this.mounted(); }
  async evalSource(source, arg) {
    return this.page.evaluate((s, a) => (0, eval)(`(${s})`)(a), source, arg);
  }
  async handle(selector, options) {
    const handle = await this.page.$(await this.locate(selector, options));
    if (!handle) throw new Error(`element ${selector} vanished`);
    return handle;
  }
  async click(selector, options) { await (await this.handle(selector, options)).click(); }
  async press(selector, key, options) { await (await this.handle(selector, options)).press(key); }
  async setFiles(selector, paths) { await (await this.handle(selector)).uploadFile(...paths); }
  async download(selector, options) {
    rmSync(this.downloads, { recursive: true, force: true });
    mkdirSync(this.downloads, { recursive: true });
    await this.click(selector, options);
    return savedFile(this.downloads, 30000);
  }
  async screenshot(path) { await this.page.screenshot({ path, fullPage: true }); }
  async close() { await this.page.close().catch(() => {}); }
}

async function launchFirefox() {
  const own = browserDir("harlume-firefox-");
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
          raw.setDefaultTimeout(15000);
          await raw.setViewport(phone ? PHONE : DESKTOP);
          const page = new FirefoxPage(raw, downloads);
          await page.goto(url);
          return page;
        },
      };
    },
    async reset() { await closeContexts(contexts); },
    async close() {
      await this.reset();
      await browser.close().catch(() => {});
      rmSync(own, { recursive: true, force: true });
    },
  };
}

// ---- WebKitGTK (WebKitWebDriver, W3C WebDriver over HTTP) ------------------------------------

const ELEMENT = "element-6066-11e4-a52f-4a5b0b4ecc2b";
const KEYS = { Enter: "\uE007", Tab: "\uE004" };

/** Stops a child process of ours by its id: SIGTERM, then SIGKILL if it is still there after 5 s. */
export async function stopProcess(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = once(child, "exit");
  child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
  await exited;
  clearTimeout(timer);
}

/** A process of ours that is stopped by its id, whatever happens to the test. */
function ownProcess(command, args, options) {
  const child = spawn(command, args, options);
  let stderr = "";
  child.stderr?.on("data", (d) => { stderr = (stderr + d).slice(-4000); });
  return { child, stderr: () => stderr, stop: () => stopProcess(child) };
}

/** Starts Xvfb on the first free display; the server itself names it on a pipe. */
async function startXvfb() {
  const xvfb = ownProcess("Xvfb", ["-displayfd", "3", "-screen", "0", "1600x3200x24", "-nolisten", "tcp"],
    { stdio: ["ignore", "ignore", "pipe", "pipe"] });
  try {
    const display = await new Promise((resolve, reject) => {
      let text = "";
      const timer = setTimeout(() => reject(new Error(`Xvfb named no display within 15 s: ${xvfb.stderr()}`)), 15000);
      xvfb.child.stdio[3].on("data", (d) => {
        text += d;
        if (text.includes("\n")) { clearTimeout(timer); resolve(`:${text.trim()}`); }
      });
      xvfb.child.on("error", (e) => { clearTimeout(timer); reject(new Error(`Xvfb did not start: ${e.message}`)); });
      xvfb.child.on("exit", (code) => { clearTimeout(timer); reject(new Error(`Xvfb exited with ${code}: ${xvfb.stderr()}`)); });
    });
    return { display, stop: () => xvfb.stop() };
  } catch (e) {
    await xvfb.stop();
    throw e;
  }
}

/** A loopback port that is free right now (the driver takes no port 0). */
function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

class WebDriverSession {
  constructor(base) { this.base = base; this.current = null; }
  async send(method, path, body) {
    const response = await fetch(this.base + path, {
      method,
      headers: { "Content-Type": "application/json; charset=utf-8" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(60000),
    });
    const reply = await response.json();
    if (!response.ok) {
      const v = reply.value || {};
      throw new Error(`WebDriver ${method} ${path}: ${v.error || response.status}: ${v.message || ""}`);
    }
    return reply.value;
  }
  s(path) { return `/session/${this.id}${path}`; }
}

class WebKitPage extends PageBase {
  constructor(session, handle, downloads, phone) {
    super();
    this.session = session;
    this.handle = handle;
    this.downloads = downloads;
    this.phone = phone;
  }
  /** Commands go to the current window; make it ours (and our frame, for a phone page). */
  async focus() {
    if (this.session.current === this.handle) return;
    await this.session.send("POST", this.session.s("/window"), { handle: this.handle });
    this.session.current = this.handle;
    if (this.phone) await this.enterFrame();
  }
  async enterFrame() {
    const frame = await this.session.send("POST", this.session.s("/element"), { using: "css selector", value: "iframe" });
    await this.session.send("POST", this.session.s("/frame"), { id: frame });
  }
  async goto(url) {
    await this.focus();
    const { send } = this.session;
    if (!this.phone) {
      await send.call(this.session, "POST", this.session.s("/url"), { url });
    } else {
      // A WebKitGTK window is at least about 450 px wide: a phone is a 390 px frame in it, on a
      // page of the same origin (the server's plain-text 404) so that nothing else is involved.
      await send.call(this.session, "POST", this.session.s("/frame"), { id: null });
      await send.call(this.session, "POST", this.session.s("/url"), { url: new URL("/phone-frame", url).href });
      await this.evalSource(`(src) => {
        document.documentElement.innerHTML = "<body style='margin:0;background:#888'></body>";
        const frame = document.createElement("iframe");
        frame.style.cssText = "width:${PHONE.width}px;height:${PHONE.height}px;border:0;display:block;background:#fff";
        frame.src = src;
        document.body.appendChild(frame);
      }`, url);
      await this.enterFrame();
    }
    await this.mounted();
  }
  async evalSource(source, arg) {
    await this.focus();
    return this.session.send("POST", this.session.s("/execute/sync"),
      { script: `return (${source}).apply(null, arguments);`, args: [arg] });
  }
  async element(selector, options) {
    const css = await this.locate(selector, options);
    const found = await this.session.send("POST", this.session.s("/element"), { using: "css selector", value: css });
    return found[ELEMENT] ?? Object.values(found)[0];
  }
  async click(selector, options) {
    const id = await this.element(selector, options);
    await this.session.send("POST", this.session.s(`/element/${id}/click`), {});
  }
  async press(selector, key, options) {
    const id = await this.element(selector, options);
    await this.session.send("POST", this.session.s(`/element/${id}/value`), { text: KEYS[key] ?? key });
  }
  async setFiles(selector, paths) {
    const id = await this.element(selector);
    await this.session.send("POST", this.session.s(`/element/${id}/value`), { text: paths.join("\n") });
  }
  async download(selector, options) {
    rmSync(this.downloads, { recursive: true, force: true });
    mkdirSync(this.downloads, { recursive: true });
    await this.click(selector, options);
    return savedFile(this.downloads, 30000);
  }
  async screenshot(path) {
    await this.focus();
    // The document's root element: inside the frame for a phone page.
    const root = await this.session.send("POST", this.session.s("/element"), { using: "css selector", value: "html" });
    const shot = await this.session.send("GET", this.session.s(`/element/${root[ELEMENT] ?? Object.values(root)[0]}/screenshot`));
    writeFileSync(path, Buffer.from(shot, "base64"));
  }
  async close() {
    await this.focus().catch(() => {});
    await this.session.send("DELETE", this.session.s("/window")).catch(() => {});
    this.session.current = null;
  }
}

async function launchWebKit() {
  const home = browserDir("harlume-webkit-");
  const downloads = join(home, "Downloads");
  mkdirSync(join(home, ".config"), { recursive: true });
  mkdirSync(downloads, { recursive: true });
  // WebKitGTK saves downloads in the user's download folder, which this names.
  writeFileSync(join(home, ".config", "user-dirs.dirs"), `XDG_DOWNLOAD_DIR="${downloads}"\n`);

  let xvfb;
  try {
    xvfb = await startXvfb();
  } catch (e) {
    rmSync(home, { recursive: true, force: true });
    throw e;
  }
  let driver = null;
  const session = new WebDriverSession("");
  const stopAll = async () => {
    if (session.id) await session.send("DELETE", `/session/${session.id}`).catch(() => {});
    session.id = null;
    if (driver) await driver.stop();
    await xvfb.stop();
    rmSync(home, { recursive: true, force: true });
  };
  try {
    const port = await freePort();
    driver = ownProcess(WEBKIT_DRIVER, [`--port=${port}`], {
      env: { ...process.env, DISPLAY: xvfb.display, HOME: home, XDG_CONFIG_HOME: join(home, ".config"),
        XDG_CACHE_HOME: join(home, ".cache"), XDG_DATA_HOME: join(home, ".local", "share") },
      stdio: ["ignore", "ignore", "pipe"],
    });
    const spawned = new Promise((_, reject) => driver.child.on("error", (e) =>
      reject(new Error(`${WEBKIT_DRIVER} did not start: ${e.message}`))));
    session.base = `http://127.0.0.1:${port}`;
    await Promise.race([spawned, poll(async () => {
      if (driver.child.exitCode !== null) throw new Error(`WebKitWebDriver exited: ${driver.stderr()}`);
      const r = await fetch(`${session.base}/status`, { signal: AbortSignal.timeout(2000) });
      return r.ok && (await r.json()).value.ready;
    }, 20000, "WebKitWebDriver to answer")]);
    const created = await session.send("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: WEBKIT_BROWSER, args: ["--automation"] } } },
    });
    session.id = created.sessionId;
  } catch (e) {
    await stopAll();
    throw new Error(`WebKitGTK could not start: ${e.message}${driver ? `; driver: ${driver.stderr()}` : ""}`);
  }

  // The session opens with one window; later pages get windows of their own.
  let spare = await session.send("GET", session.s("/window"));
  const pages = [];
  async function newWindow(size) {
    let handle = spare;
    spare = null;
    if (!handle) handle = (await session.send("POST", session.s("/window/new"), { type: "window" })).handle;
    await session.send("POST", session.s("/window"), { handle });
    session.current = handle;
    await session.send("POST", session.s("/window/rect"), size);
    return handle;
  }
  return {
    name: "webkit",
    device(host = "127.0.0.1") {
      // One browser, one storage: the devices are told apart by origin (127.0.0.1, localhost).
      return {
        host,
        async open(url, { phone = false } = {}) {
          const handle = await newWindow(phone ? { width: 600, height: PHONE.height + 120 } : DESKTOP);
          const page = new WebKitPage(session, handle, downloads, phone);
          pages.push(page);
          await page.goto(url);
          return page;
        },
      };
    },
    async reset() {
      // Keep one window: closing the last one would end the session.
      const handles = await session.send("GET", session.s("/window/handles"));
      for (const h of handles.slice(1)) {
        await session.send("POST", session.s("/window"), { handle: h });
        await session.send("DELETE", session.s("/window")).catch(() => {});
      }
      spare = handles[0];
      await session.send("POST", session.s("/window"), { handle: spare });
      session.current = spare;
      await session.send("POST", session.s("/frame"), { id: null });
      await session.send("POST", session.s("/url"), { url: "about:blank" });
      pages.length = 0;
    },
    close: stopAll,
  };
}

/** Starts an engine; fails with the reason when it cannot run here. */
export async function launchEngine(name) {
  if (name === "chromium") return launchChromium();
  if (name === "firefox") return launchFirefox();
  if (name === "webkit") return launchWebKit();
  throw new Error(`unknown engine ${name}`);
}
