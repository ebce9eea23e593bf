// Fakes for the page's logic: a clock whose time moves only when a test moves it, storage in
// memory (or storage that throws), a resumable-upload server behind a fake XMLHttpRequest, picked
// files that hold no bytes, and a document just large enough for the listing.

export const MiB = 1024 * 1024;

// Lets every pending promise callback run: they are all microtasks, which run before the next
// turn of Node's event loop.
const settle = () => new Promise((resolve) => setImmediate(resolve));

/** Time in milliseconds that moves only through `run` and `runUntil`. */
export function fakeClock(start = 0) {
  let now = start;
  let last = 0;
  const timers = new Map();
  const clock = {
    now: () => now,
    setTimeout(fn, ms) {
      const id = ++last;
      timers.set(id, { at: now + Math.max(0, Number(ms) || 0), id, fn });
      return id;
    },
    clearTimeout(id) {
      timers.delete(id);
    },
    /** Fires the timers due until `until` in time order, letting promises settle after each. */
    async runUntil(until) {
      for (let fired = 0; ; fired++) {
        if (fired > 100000) throw new Error("timers keep firing");
        await settle();
        let next = null;
        for (const t of timers.values()) {
          if (t.at <= until && (!next || t.at < next.at || (t.at === next.at && t.id < next.id))) next = t;
        }
        if (!next) break;
        timers.delete(next.id);
        now = next.at;
        next.fn();
      }
      now = Math.max(now, until);
      await settle();
    },
    run: (ms) => clock.runUntil(now + ms),
  };
  return clock;
}

/** Storage in memory with `getItem`/`setItem`, as the page's storage; `throws` makes every call fail. */
export function memoryStorage(entries = {}, { throws = false } = {}) {
  const items = new Map(Object.entries(entries));
  const check = () => {
    if (throws) throw new Error("SecurityError: storage is blocked");
  };
  return {
    items,
    getItem: (key) => (check(), items.has(key) ? items.get(key) : null),
    setItem: (key, value) => (check(), items.set(key, String(value))),
  };
}

/** A picked file of `size` bytes; its chunks are stand-ins that only know their length. */
export function pickedFile(name, size, { lastModified = 1700000000000, unreadable = false } = {}) {
  return {
    name,
    size,
    lastModified,
    type: "application/octet-stream",
    slice: (from, to) => ({
      arrayBuffer: () =>
        unreadable ? Promise.reject(new Error("NotReadableError")) : Promise.resolve({ byteLength: to - from }),
    }),
  };
}

/**
 * A resumable-upload server as the program keeps one: uploads by id, each with its length and
 * the bytes it holds; every byte that arrived stays when a PATCH breaks off. `fault(request)` may
 * answer a request in its stead: { status, headers } for a reply, { cut: n } for a link that breaks
 * after n bytes of the body went through, { hang: n } for one that goes quiet after n bytes.
 * Answers come on the fake clock, each in a timer of its own, as a browser's events do.
 */
export function fakeServer(clock, fault = () => null) {
  const uploads = new Map();
  const log = [];
  let created = 0;

  function answer(request) {
    const { method, url, headers } = request;
    if (method === "POST") {
      const id = `u${++created}`;
      // A body sent with the creation (creation-with-upload) is kept at once.
      const offset = request.body ? request.body.byteLength : 0;
      uploads.set(id, { length: Number(headers["Upload-Length"]), offset });
      return { status: 201, headers: { "Location": `/lanfile/uploads/${id}`, "Upload-Offset": String(offset) } };
    }
    const upload = uploads.get(url.split("/").pop());
    if (!upload) return { status: 404 };
    if (method === "HEAD") {
      return {
        status: 200,
        headers: { "Upload-Offset": String(upload.offset), "Upload-Length": String(upload.length) },
      };
    }
    if (Number(headers["Upload-Offset"]) !== upload.offset) return { status: 409 };
    upload.offset += request.body.byteLength;
    return { status: 204, headers: { "Upload-Offset": String(upload.offset) } };
  }

  function newRequest() {
    const xhr = {
      upload: {},
      status: 0,
      headers: {},
      replyHeaders: {},
      done: false,
      open(method, url) {
        Object.assign(xhr, { method, url, path: new URL(url, "http://page/").pathname });
      },
      setRequestHeader(name, value) {
        xhr.headers[name] = value;
      },
      getResponseHeader(name) {
        return Object.hasOwn(xhr.replyHeaders, name) ? xhr.replyHeaders[name] : null;
      },
      send(body) {
        xhr.body = body;
        xhr.sentAt = clock.now();
        log.push(xhr);
        const forced = fault(xhr, log);
        clock.setTimeout(() => {
          if (xhr.done) return;
          if (forced && (forced.cut !== undefined || forced.hang !== undefined)) {
            const through = forced.cut ?? forced.hang;
            if (through > 0) {
              keep(xhr, through);
              xhr.upload.onprogress?.({ loaded: through });
            }
            if (forced.cut !== undefined) finish(xhr, 0, {});
            return;
          }
          const reply = forced ?? answer(xhr);
          if (body && xhr.upload.onprogress && (reply.status === 204 || reply.status === 201)) {
            xhr.upload.onprogress({ loaded: body.byteLength });
          }
          finish(xhr, reply.status, reply.headers ?? {});
        }, 0);
      },
      abort() {
        if (!xhr.done) finish(xhr, 0, {}, "aborted");
      },
    };
    return xhr;
  }

  // The bytes of a PATCH that went through before its link broke stay with the upload.
  function keep(xhr, through) {
    const upload = uploads.get(xhr.url.split("/").pop());
    if (xhr.method === "PATCH" && upload && Number(xhr.headers["Upload-Offset"]) === upload.offset) {
      upload.offset += through;
    }
  }

  function finish(xhr, status, headers, how = "answered") {
    Object.assign(xhr, { done: true, status, replyHeaders: headers, how, endedAt: clock.now() });
    xhr.onloadend?.();
  }

  return {
    uploads,
    log,
    newRequest,
    /** The requests so far as "METHOD status". */
    summary: () => log.map((r) => `${r.method} ${r.status}`),
  };
}

/** A document that builds elements enough for the listing: tags, classes, texts, attributes, styles. */
export function fakeDocument({ costPerElement = 0, clock = null } = {}) {
  class Node {
    constructor(tagName) {
      Object.assign(this, { tagName, className: "", href: "", style: {}, attributes: {}, children: [], text: "" });
    }
    appendChild(child) {
      if (child.tagName === "#fragment") {
        this.children.push(...child.children);
        child.children = [];
      } else {
        this.children.push(child);
      }
      return child;
    }
    get lastChild() {
      return this.children.at(-1) ?? null;
    }
    set textContent(text) {
      this.children = [];
      this.text = text;
    }
    get textContent() {
      return this.text + this.children.map((c) => c.textContent).join("");
    }
    setAttribute(name, value) {
      this.attributes[name] = String(value);
    }
    getAttribute(name) {
      return this.attributes[name] ?? null;
    }
  }
  return {
    createElement(tagName) {
      if (clock) clock.advance(costPerElement);
      return new Node(tagName);
    },
    createDocumentFragment: () => new Node("#fragment"),
    createBox: () => new Node("div"),
  };
}
