// Folders picked or dropped: every file with its place in the tree, the empty folders and what
// could not be read; then the whole tree over the resumable endpoint, a few files at a time.
/* exported TREE_AT_ONCE, droppedEntries, gatherEntries, gatherPicked, reserveTop, treeLine, sendTree */
/* global DONE, LOST */

var TREE_AT_ONCE = 3; // files in flight at once, so that small files are not sent stop-and-wait

// The entries of a drop, or null where the browser offers none. Read inside the drop's handler
// itself, before anything waits: the drop's items are emptied once it returns.
function droppedEntries(dataTransfer) {
  var items = dataTransfer && dataTransfer.items;
  if (!items || !items.length || typeof items[0].webkitGetAsEntry !== "function") return null;
  var entries = [];
  for (var i = 0; i < items.length; i++) {
    if (items[i].kind === "file") entries.push(items[i].webkitGetAsEntry());
  }
  return entries;
}

// What a pick or a drop holds: `files` ({ file, path }, where `path` is the file's place from the
// picked folder's name down, "Album/2024/a.jpg", or "" for a loose file), `empty` (folders with
// nothing in them, as paths), `unreadable` (paths skipped) and `flat` (the browser gave files
// without their folders).
function newGathering() {
  return { files: [], empty: [], unreadable: [], flat: false };
}

// All entries of a dropped folder: a reader gives a batch a call (Chromium at most 100) and an
// empty one at the end.
function readAllEntries(reader) {
  return new Promise(function (resolve, reject) {
    var all = [];
    (function more() {
      reader.readEntries(function (batch) {
        if (!batch.length) return resolve(all);
        all.push.apply(all, batch);
        more();
      }, reject);
    })();
  });
}

function fileOfEntry(entry) {
  return new Promise(function (resolve, reject) {
    entry.file(resolve, reject);
  });
}

// The entries of a drop (FileSystemEntry objects, taken from the drop's items before anything
// waited, as the items empty afterwards), walked depth first. An entry that cannot be read (a
// dangling link, no permission) is skipped and named.
async function gatherEntries(entries) {
  var got = newGathering();
  async function walk(entry, top) {
    var path = top ? "" : String(entry.fullPath || entry.name).replace(/^\/+/, "");
    if (entry.isDirectory) {
      var children;
      try {
        children = await readAllEntries(entry.createReader());
      } catch (e) {
        got.unreadable.push(path || entry.name);
        return;
      }
      if (!children.length) got.empty.push(path || entry.name);
      for (var i = 0; i < children.length; i++) await walk(children[i], false);
    } else if (entry.isFile) {
      try {
        got.files.push({ file: await fileOfEntry(entry), path: path });
      } catch (e) {
        got.unreadable.push(path || entry.name);
      }
    }
  }
  for (var i = 0; i < entries.length; i++) {
    var entry = entries[i];
    // A loose file of the drop goes into the current folder; a folder keeps its name.
    if (entry) await walk(entry, entry.isFile);
  }
  return got;
}

// The files of a folder input: each knows its place from `webkitRelativePath`. A browser that
// leaves that empty for every file gives no tree: the files go flat into the current folder.
function gatherPicked(files) {
  var got = newGathering();
  got.files = files.map(function (file) {
    return { file: file, path: String(file.webkitRelativePath || "") };
  });
  got.flat =
    files.length > 0 &&
    got.files.every(function (f) {
      return f.path === "";
    });
  return got;
}

function topOf(path) {
  var slash = path.indexOf("/");
  return slash < 0 ? path : path.slice(0, slash);
}

// Asks the server to make a tree's top folder `name` in the folder `into` (numbered when the name
// is taken) with its `empty` folders, through `request` (fetch). Resolves { name } with the name
// it got, { status, message } for a refusal, or LOST once the link has been gone for `wait`'s
// patience (see the resumable client).
async function reserveTop(request, into, name, empty, wait) {
  for (;;) {
    var reply;
    try {
      reply = await request("/lanfile/folders?path=" + encodeURIComponent(into), {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ name: name, empty: empty }),
      });
    } catch (e) {
      if (!(await wait.retry())) return LOST;
      continue;
    }
    var text = await reply.text().catch(function () {
      return "";
    });
    if (!reply.ok) return { status: reply.status, message: text.split("\n")[0].trim().slice(0, 200) };
    wait.progressed();
    try {
      var made = JSON.parse(text);
      if (made && typeof made.name === "string") return { name: made.name };
    } catch (e) {
      /* below */
    }
    return { status: reply.status, message: "unexpected reply" };
  }
}

// "Album: 312 of 400 files", for the tree's one line while it goes.
function treeLine(tops, done, total) {
  var name = tops.length === 1 ? tops[0] : tops.length + " folders";
  return name + ": " + done + " of " + total + (total === 1 ? " file" : " files");
}

// Sends a gathering into the folder `into` of the share: first each top folder once (the server
// makes it, numbered when its name is taken, with its empty folders), then every file with its
// `relativePath` under the name the server gave, TREE_AT_ONCE at a time. `env`:
// - `reserve(name, empty)` resolves { name } or { status, message } (the folders request);
// - `send(file, target, sent)` is the resumable client's send: DONE, LOST or { status, message };
// - `progress(sentBytes, totalBytes, doneFiles, totalFiles, topNames)` while it goes.
// Resolves { lost, tops, refused: [{ path, status, message }] }; a lost link (nothing moved for
// the resumable client's patience) stops the files not yet started.
async function sendTree(got, into, env) {
  var tops = [];
  var renamed = {};
  var refused = [];
  got.files
    .concat(
      got.empty.map(function (path) {
        return { path: path };
      }),
    )
    .forEach(function (f) {
      var top = f.path ? topOf(f.path) : "";
      if (top && !(top in renamed)) {
        renamed[top] = null;
        tops.push(top);
      }
    });
  var placed = [];
  for (var t = 0; t < tops.length; t++) {
    var top = tops[t];
    var empty = got.empty.filter(function (path) {
      return path !== top && topOf(path) === top;
    });
    var made = await env.reserve(top, empty);
    if (made === LOST) return { lost: true, tops: placed, refused: refused };
    if (made && typeof made.name === "string") {
      renamed[top] = made.name;
      placed.push(made.name);
    } else {
      refused.push({ path: top, status: made.status, message: made.message || "" });
    }
  }
  var queue = got.files.filter(function (f) {
    if (!f.path || renamed[topOf(f.path)] !== null) return true;
    refused.push({ path: f.path, status: 0, message: "its folder was refused" });
    return false;
  });
  var total = queue.reduce(function (sum, f) {
    return sum + f.file.size;
  }, 0);
  var through = queue.map(function () {
    return 0;
  });
  var sum = 0;
  var done = 0;
  var next = 0;
  var lost = false;
  var report = function () {
    env.progress(sum, total, done, queue.length, placed);
  };
  async function worker() {
    while (!lost && next < queue.length) {
      var i = next++;
      var f = queue[i];
      var meta = [["path", into]];
      var key = "path:" + into;
      if (f.path) {
        var rel = renamed[topOf(f.path)] + f.path.slice(topOf(f.path).length);
        meta.push(["relativePath", rel]);
        key += "|" + rel;
      }
      var outcome = await env.send(f.file, { key: key, meta: meta }, function (n) {
        sum += n - through[i];
        through[i] = n;
        report();
      });
      if (outcome === LOST) {
        lost = true;
        return;
      }
      if (outcome !== DONE)
        refused.push({ path: f.path || f.file.name, status: outcome.status, message: outcome.message || "" });
      sum += f.file.size - through[i];
      through[i] = f.file.size;
      done++;
      report();
    }
  }
  report();
  var workers = [];
  for (var w = 0; w < Math.min(TREE_AT_ONCE, queue.length); w++) workers.push(worker());
  await Promise.all(workers);
  return { lost: lost, tops: placed, refused: refused };
}
