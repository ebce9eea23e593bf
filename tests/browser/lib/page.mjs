// What every engine's page shares (engines.mjs and webkit.mjs supply the primitives), the one
// polling helper of the browser tests, and the scripts that tests run inside the page to record
// what it does.
import { mkdirSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { join } from "node:path";

/** The two page sizes the tests use. */
export const DESKTOP = { width: 1280, height: 900 };
export const PHONE = { width: 390, height: 844 };

/**
 * How long a wait for something the test expects to happen may take before the test fails. Waits
 * end with their event, so this costs a passing run nothing; it is long enough for a machine that
 * runs other work beside the tests (a shared CI runner with two busy cores).
 */
export const PATIENCE = 60000;

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * Polls `probe` (it may return a promise) until it returns a truthy value, and resolves with that
 * value. Fails after `timeout` ms, with the probe's last error if it threw.
 */
export async function until(probe, timeout = PATIENCE, what = "condition") {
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

/** A file that the browser has finished saving in `dir`, alone there: its name and bytes. */
export async function savedFile(dir, timeout) {
  let seen = "";
  return until(
    () => {
      const names = readdirSync(dir);
      // Browsers write under a temporary name first and rename when done.
      if (names.length !== 1 || /\.(part|download|wkdownload|crdownload)$/.test(names[0])) return null;
      const path = join(dir, names[0]);
      const now = `${names[0]}:${statSync(path).size}`;
      const stable = now === seen;
      seen = now;
      return stable ? { name: names[0], bytes: readFileSync(path) } : null;
    },
    timeout,
    `a finished download in ${dir}`,
  );
}

// ---- page-side scripts: sent as source, so self-contained ------------------------------------

/** The application has mounted. */
export function appMounted() {
  const app = document.getElementById("app");
  return !!app && !app.hasAttribute("v-cloak");
}

/** Records in window.__status every text that the status line shows, with the fill's width then. */
export function recordStatus() {
  const st = document.getElementById("st");
  const fill = document.getElementById("bar");
  window.__status = [];
  const note = () => window.__status.push({ text: st.textContent, width: fill.style.width });
  new MutationObserver(note).observe(st, { childList: true, characterData: true, subtree: true });
}

/**
 * Records every XMLHttpRequest the page sends in window.__xhr as { method, path, headers, bytes (of
 * an ArrayBuffer body), status, offset (the reply's Upload-Offset) }; status is null while under way
 * and 0 when the request failed. Parts added to forms go to window.__formParts as
 * [name, "string" | "File" | "Blob"].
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

/** Finds the first element for `selector` (whose trimmed text is `text`, when given) and tags it. */
function markScript({ selector, text, mark }) {
  const found = [...document.querySelectorAll(selector)].find(
    (e) => text === undefined || e.textContent.trim() === text,
  );
  if (!found) return false;
  found.setAttribute("data-drive", mark);
  // Drivers scroll an element into view themselves, but not all of them inside a frame.
  found.scrollIntoView({ block: "center" });
  return true;
}

// ---- the page surface ----------------------------------------------------------------------

let marks = 0;

/** Shared behaviour of a page on every engine; adapters supply evalSource and the input primitives. */
export class PageBase {
  /** Evaluates `fn(arg)` in the page (fn is sent as source: no closures). May return a promise. */
  async eval(fn, arg) {
    return this.evalSource(fn.toString(), arg === undefined ? null : arg);
  }

  /** Polls `fn(arg)` in the page until it is truthy; returns that value. */
  async waitFor(fn, arg, { timeout = PATIENCE, what } = {}) {
    return until(() => this.eval(fn, arg), timeout, what || `page condition ${fn.toString().slice(0, 80)}`);
  }

  /** Waits for an element and returns a selector that names exactly it. */
  async locate(selector, { text, timeout = PATIENCE } = {}) {
    const mark = `m${++marks}`;
    await this.waitFor(
      markScript,
      { selector, text, mark },
      { timeout, what: `element ${selector}${text === undefined ? "" : ` with text "${text}"`}` },
    );
    return `[data-drive="${mark}"]`;
  }

  /**
   * Clicks `selector` and returns the file the browser saved. This is for engines whose downloads
   * land in the page's `downloads` folder; an engine that hands downloads over otherwise overrides it.
   */
  async download(selector, options) {
    rmSync(this.downloads, { recursive: true, force: true });
    mkdirSync(this.downloads, { recursive: true });
    await this.click(selector, options);
    return savedFile(this.downloads, PATIENCE);
  }

  /** The application has mounted. */
  async mounted() {
    await this.waitFor(appMounted, null, { what: "the application to mount" });
  }
}
