// WebKitGTK for engines.mjs: MiniBrowser driven by Debian's WebKitWebDriver (W3C WebDriver over
// HTTP), under an Xvfb of our own.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { DESKTOP, PATIENCE, PageBase, PHONE, until } from "./page.mjs";
import { stopProcess } from "./program.mjs";

const WEBKIT_DRIVER = process.env.HARLUME_WEBKIT_DRIVER || "/usr/bin/WebKitWebDriver";
const WEBKIT_BROWSER = process.env.HARLUME_WEBKIT_BROWSER || "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
const ELEMENT = "element-6066-11e4-a52f-4a5b0b4ecc2b";
const KEYS = { Enter: "\uE007", Tab: "\uE004" };

/** A process of ours that is stopped by its id, whatever happens to the test. */
function ownProcess(command, args, options) {
  const child = spawn(command, args, options);
  let stderr = "";
  child.stderr?.on("data", (d) => {
    stderr = (stderr + d).slice(-4000);
  });
  return { child, stderr: () => stderr, stop: () => stopProcess(child) };
}

/** Starts Xvfb on the first free display; the server itself names it on a pipe. */
async function startXvfb() {
  const xvfb = ownProcess("Xvfb", ["-displayfd", "3", "-screen", "0", "1600x3200x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  try {
    const display = await new Promise((resolve, reject) => {
      let text = "";
      const timer = setTimeout(() => reject(new Error(`Xvfb named no display within 15 s: ${xvfb.stderr()}`)), 15000);
      xvfb.child.stdio[3].on("data", (d) => {
        text += d;
        if (text.includes("\n")) {
          clearTimeout(timer);
          resolve(`:${text.trim()}`);
        }
      });
      xvfb.child.on("error", (e) => {
        clearTimeout(timer);
        reject(new Error(`Xvfb did not start: ${e.message}`));
      });
      xvfb.child.on("exit", (code) => {
        clearTimeout(timer);
        reject(new Error(`Xvfb exited with ${code}: ${xvfb.stderr()}`));
      });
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
  constructor(base) {
    this.base = base;
    this.current = null;
  }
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
  s(path) {
    return `/session/${this.id}${path}`;
  }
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
    const frame = await this.session.send("POST", this.session.s("/element"), {
      using: "css selector",
      value: "iframe",
    });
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
      await this.evalSource(
        `(src) => {
        document.documentElement.innerHTML = "<body style='margin:0;background:#888'></body>";
        const frame = document.createElement("iframe");
        frame.style.cssText = "width:${PHONE.width}px;height:${PHONE.height}px;border:0;display:block;background:#fff";
        frame.src = src;
        document.body.appendChild(frame);
      }`,
        url,
      );
      await this.enterFrame();
    }
    await this.mounted();
  }
  async evalSource(source, arg) {
    await this.focus();
    return this.session.send("POST", this.session.s("/execute/sync"), {
      script: `return (${source}).apply(null, arguments);`,
      args: [arg],
    });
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
  async screenshot(path) {
    await this.focus();
    // The document's root element: inside the frame for a phone page.
    const root = await this.session.send("POST", this.session.s("/element"), { using: "css selector", value: "html" });
    const shot = await this.session.send(
      "GET",
      this.session.s(`/element/${root[ELEMENT] ?? Object.values(root)[0]}/screenshot`),
    );
    writeFileSync(path, Buffer.from(shot, "base64"));
  }
  async close() {
    await this.focus().catch(() => {});
    await this.session.send("DELETE", this.session.s("/window")).catch(() => {});
    this.session.current = null;
  }
}

export async function launchWebKit() {
  // A home of its own: profile, caches and downloads, removed when the browser closes.
  const home = mkdtempSync(join(tmpdir(), "harlume-webkit-"));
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
      env: {
        ...process.env,
        DISPLAY: xvfb.display,
        HOME: home,
        XDG_CONFIG_HOME: join(home, ".config"),
        XDG_CACHE_HOME: join(home, ".cache"),
        XDG_DATA_HOME: join(home, ".local", "share"),
      },
      stdio: ["ignore", "ignore", "pipe"],
    });
    const spawned = new Promise((_, reject) =>
      driver.child.on("error", (e) => reject(new Error(`${WEBKIT_DRIVER} did not start: ${e.message}`))),
    );
    session.base = `http://127.0.0.1:${port}`;
    await Promise.race([
      spawned,
      until(
        async () => {
          if (driver.child.exitCode !== null) throw new Error(`WebKitWebDriver exited: ${driver.stderr()}`);
          const r = await fetch(`${session.base}/status`, { signal: AbortSignal.timeout(2000) });
          return r.ok && (await r.json()).value.ready;
        },
        PATIENCE,
        "WebKitWebDriver to answer",
      ),
    ]);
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
