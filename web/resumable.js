// The resumable client: big picks go file by file over the resumable endpoint, in chunks, and
// carry on after a broken link, a reload or a restarted server from wherever the server stands.
/* exported DONE, LOST, resumableClient */
/* global bytesOf, totalSize */

var CHUNK = 8 * 1024 * 1024;
var GIVE_UP_MS = 120000; // no progress for this long: "Network error"
var RETRY_MAX_MS = 10000; // the longest wait between two attempts
var STALL_MS = 30000; // a request that moves nothing for this long is cut and tried again
var SAVED_KEY = "lanfx_uploads"; // started uploads, so that a reloaded page can resume them
var SAVED_MS = 24 * 3600 * 1000; // the server drops an upload left alone for a day
var SAVED_MAX = 50;
var DONE = "done";
var LOST = "lost";
var RESTARTS_MAX = 3; // a file whose upload vanishes again and again is refused with that 404

// Base64 of the text's UTF-8 bytes, as upload metadata carries values.
function base64(text) {
  var bytes = new TextEncoder().encode(text);
  var binary = "";
  for (var i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

function metadata(pairs) {
  return pairs
    .map(function (p) {
      return p[0] + " " + base64(p[1]);
    })
    .join(",");
}

// Upload-Offset of a reply, or -1 when it is missing or not a byte count.
function offsetOf(xhr) {
  var text = xhr.getResponseHeader("Upload-Offset");
  return text !== null && /^\d{1,15}$/.test(text) ? Number(text) : -1;
}

// A client over `env`: `newRequest()` makes an XMLHttpRequest (or anything that acts as one);
// `clock` gives `now()`, `setTimeout` and `clearTimeout`; `storage` gives `load` and `store` (see
// safeStorage); `here()` is the page's address, against which the server's locations resolve.
// The page calls `online()` when the browser comes back online and `shown()` when the page is
// shown again: both end the waits between attempts at once.
function resumableClient(env) {
  var clock = env.clock;

  // Started uploads by file and target: { key: { url, t } }, entries older than the server keeps
  // them dropped, at most SAVED_MAX of the newest kept.
  function savedUploads() {
    try {
      var all = JSON.parse(env.storage.load(SAVED_KEY) || "{}");
      return all && typeof all === "object" ? all : {};
    } catch (e) {
      return {};
    }
  }
  function savedUpload(key) {
    var entry = savedUploads()[key];
    return entry && typeof entry.url === "string" && clock.now() - entry.t < SAVED_MS ? entry.url : null;
  }
  function saveUpload(key, url) {
    var all = savedUploads();
    var now = clock.now();
    if (url) all[key] = { url: url, t: now };
    else delete all[key];
    var keys = Object.keys(all).filter(function (k) {
      return all[k] && now - all[k].t < SAVED_MS;
    });
    keys.sort(function (a, b) {
      return all[b].t - all[a].t;
    });
    var kept = {};
    keys.slice(0, SAVED_MAX).forEach(function (k) {
      kept[k] = all[k];
    });
    env.storage.store(SAVED_KEY, JSON.stringify(kept));
  }

  // One request of the resumable protocol. Resolves with the finished XMLHttpRequest, whose status
  // is 0 when the link failed or when the request was cut for moving nothing for STALL_MS (a link
  // that died quietly, as when a phone sleeps, may never report an error). Never rejects.
  function tusRequest(method, url, headers, body, onSent) {
    return new Promise(function (resolve) {
      var xhr = env.newRequest();
      var watchdog = 0;
      var arm = function () {
        clock.clearTimeout(watchdog);
        watchdog = clock.setTimeout(function () {
          xhr.abort();
        }, STALL_MS);
      };
      xhr.open(method, url);
      xhr.setRequestHeader("Tus-Resumable", "1.0.0");
      Object.keys(headers || {}).forEach(function (name) {
        xhr.setRequestHeader(name, headers[name]);
      });
      if (body) {
        xhr.upload.onprogress = function (e) {
          arm();
          if (onSent) onSent(e.loaded);
        };
      }
      xhr.onloadend = function () {
        clock.clearTimeout(watchdog);
        resolve(xhr);
      };
      arm();
      xhr.send(body || null);
    });
  }

  // Transfers waiting to try again; the browser coming back online or the page being shown again
  // ends their wait at once. Time spent hidden (a locked phone) does not count towards giving up.
  var waiting = new Set();
  var shownAt = 0;
  function pause(ms) {
    return new Promise(function (resolve) {
      var timer = 0;
      var go = function () {
        clock.clearTimeout(timer);
        waiting.delete(go);
        resolve();
      };
      timer = clock.setTimeout(go, ms);
      waiting.add(go);
    });
  }
  function wakeAll() {
    Array.from(waiting).forEach(function (go) {
      go();
    });
  }

  // The patience of one pick: progress resets it; each failure waits 1, 2, 4... seconds (at most
  // RETRY_MAX_MS) and `retry` resolves false once nothing has moved for GIVE_UP_MS.
  function patience() {
    var moved = clock.now();
    var failures = 0;
    return {
      progressed: function () {
        moved = clock.now();
        failures = 0;
      },
      retry: function () {
        var still = clock.now() - Math.max(moved, shownAt);
        if (still >= GIVE_UP_MS) return Promise.resolve(false);
        var delay = Math.min(1000 * Math.pow(2, failures++), RETRY_MAX_MS, GIVE_UP_MS - still);
        return pause(delay).then(function () {
          return true;
        });
      },
    };
  }

  // Reads a file's chunks, the next one while the current one is on its way.
  function chunkReader(file) {
    var ahead = null;
    var read = function (at) {
      return bytesOf(file.slice(at, Math.min(at + CHUNK, file.size)));
    };
    return {
      at: function (at) {
        var bytes = ahead && ahead.at === at ? ahead.bytes : read(at);
        ahead = null;
        return bytes;
      },
      prefetch: function (at) {
        if (at >= file.size) return;
        ahead = { at: at, bytes: read(at) };
        ahead.bytes.catch(function () {}); // a failed read counts when the chunk is taken
      },
    };
  }

  // The reason a refusal gives: the first line of its plain-text body, kept short.
  function reasonOf(xhr) {
    var text = typeof xhr.responseText === "string" ? xhr.responseText : "";
    return text.split("\n")[0].trim().slice(0, 200);
  }

  // Sends one file to `target` ({ key, meta }) from wherever the server stands: a saved upload of
  // the same file and target resumes, any other starts afresh; a file of at most one chunk goes
  // whole in the request that creates its upload. `sent(n)` reports the bytes of the file that are
  // through. Resolves DONE, LOST (no progress for GIVE_UP_MS, or the file cannot be read) or
  // { status, message } for a refusal.
  async function sendResumable(file, target, sent, wait) {
    var key = JSON.stringify([file.name, file.size, file.lastModified, target.key]);
    var url = savedUpload(key);
    var remembered = url !== null;
    var offset = -1; // unknown: ask the server
    var restarts = 0;
    var conflicts = 0; // 409s since the offset last moved
    var chunks = chunkReader(file);
    var reply;
    var gone = function () {
      // Expired, or forgotten by a restarted server: start again from zero.
      saveUpload(key, null);
      remembered = false;
      url = null;
      return ++restarts <= RESTARTS_MAX;
    };
    for (;;) {
      if (!url) {
        var whole = null;
        var creation = {
          "Upload-Length": String(file.size),
          "Upload-Metadata": metadata([["filename", file.name]].concat(target.meta)),
        };
        if (file.size > 0 && file.size <= CHUNK) {
          try {
            whole = await chunks.at(0);
          } catch (e) {
            return LOST; // the file changed or went away since it was picked
          }
          creation["Content-Type"] = "application/offset+octet-stream";
        }
        reply = await tusRequest("POST", "/lanfile/uploads", creation, whole, function (n) {
          sent(n);
          wait.progressed();
        });
        if (reply.status === 0) {
          if (!(await wait.retry())) return LOST;
          continue;
        }
        if (reply.status !== 201 || !reply.getResponseHeader("Location")) {
          return { status: reply.status, message: reasonOf(reply) };
        }
        url = new URL(reply.getResponseHeader("Location"), env.here()).href;
        offset = Math.max(offsetOf(reply), 0);
        if (offset > file.size) offset = -1;
        if (offset >= 0) sent(offset);
        // A whole file that arrived needs nothing remembered; one that did not resumes as any.
        if (offset !== file.size) {
          saveUpload(key, url);
          remembered = true;
        }
        wait.progressed();
      }
      if (offset < 0) {
        reply = await tusRequest("HEAD", url);
        if (reply.status === 0) {
          if (!(await wait.retry())) return LOST;
          continue;
        }
        if (
          reply.status === 404 ||
          reply.status === 410 ||
          (reply.status === 200 && Number(reply.getResponseHeader("Upload-Length")) !== file.size)
        ) {
          if (!gone()) return { status: reply.status, message: reasonOf(reply) };
          continue;
        }
        offset = offsetOf(reply);
        if (reply.status !== 200 || offset < 0 || offset > file.size) {
          return { status: reply.status, message: reasonOf(reply) };
        }
        sent(offset);
      }
      if (offset === file.size) {
        if (remembered) saveUpload(key, null);
        return DONE;
      }
      var body;
      try {
        body = await chunks.at(offset);
      } catch (e) {
        return LOST; // the file changed or went away since it was picked
      }
      chunks.prefetch(offset + body.byteLength);
      var from = offset;
      reply = await tusRequest(
        "PATCH",
        url,
        {
          "Content-Type": "application/offset+octet-stream",
          "Upload-Offset": String(from),
        },
        body,
        function (n) {
          sent(from + n);
          wait.progressed();
        },
      );
      offset = -1;
      if (reply.status === 204) {
        offset = offsetOf(reply);
        if (offset > from) {
          wait.progressed();
          conflicts = 0;
        }
        if (offset > file.size) offset = -1;
        if (offset >= 0) sent(offset);
      } else if (reply.status === 409) {
        // The offset was no longer true (a cut request that the browser sent again, say): ask
        // again at once; if that keeps happening (another page sending the same file), slow down.
        if (++conflicts > 1 && !(await wait.retry())) return LOST;
      } else if (reply.status === 404 || reply.status === 410) {
        if (!gone()) return { status: reply.status, message: reasonOf(reply) };
      } else if (reply.status === 0) {
        if (!(await wait.retry())) return LOST;
      } else {
        return { status: reply.status, message: reasonOf(reply) };
      }
    }
  }

  // Sends a pick file by file, with one progress over all its bytes.
  async function sendPick(files, target, show, after) {
    var total = totalSize(files);
    var before = 0;
    var wait = patience();
    show.begin();
    for (var i = 0; i < files.length; i++) {
      var outcome = await sendResumable(
        files[i],
        target,
        function (n) {
          show.progress(before + n, total);
        },
        wait,
      );
      if (outcome === LOST) return show.lost();
      if (outcome !== DONE) return show.failed(outcome.status);
      before += files[i].size;
    }
    show.done(after);
  }

  return {
    sendPick: sendPick,
    // One file of a transfer whose files share `wait` (see sendResumable).
    sendFile: sendResumable,
    patience: patience,
    online: wakeAll,
    shown: function () {
      shownAt = clock.now();
      wakeAll();
    },
  };
}
