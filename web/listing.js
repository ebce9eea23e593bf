// The listing of the current folder, drawn outside the template, and the size texts of its rows.
/* exported sizeText, listingDrawer */

function sizeText(bytes) {
  var units = ["B", "KB", "MB", "GB", "TB"];
  var n = Number(bytes) || 0;
  var i = 0;
  while (n >= 1024 && i < units.length - 1) {
    n /= 1024;
    i++;
  }
  return (i === 0 ? String(n) : n.toFixed(1)) + " " + units[i];
}

// The listing's rows are plain DOM built from plain data: a folder of 100,000 files would keep
// the template busy for many seconds. The first screen goes in at once, the rest follows in
// slices of a few milliseconds per animation frame, so the page keeps answering meanwhile.
// Rows go into lists of RUN_ROWS each (see the style rules of .rows): one list of 100,000 rows
// costs the browser half a second of layout, paint and visibility checks in every frame.
var FIRST_ROWS = 120;
var SLICE_MS = 10;
var RUN_ROWS = 100;
var ROW_PX = 44; // a one-line row, for the height of lists not drawn yet

// Draws listings into a box: "Up one level" below the top, the folders, then the files, or one row
// saying the folder is empty. Each folder and file row ends in a box that selects it for a
// download of several entries as one archive. `env` gives the document, `frame(fn)` (the next
// animation frame), `now()` (milliseconds) and `selected(count)`, told whenever the selection
// changes.
function listingDrawer(env) {
  var doc = env.document;
  var drawing = 0; // bumped by every new listing; a slice of an older one then stops
  var shown = { cur: null, names: [], boxes: [] }; // the listing drawn last, and its boxes drawn so far
  var selected = new Set(); // names of its entries that are selected, drawn or not yet

  function selectBox(name) {
    var box = doc.createElement("input");
    box.type = "checkbox";
    box.className = "pick";
    box.checked = selected.has(name);
    box.setAttribute("aria-label", "Select " + name);
    box.setAttribute("data-select", name);
    shown.boxes.push(box);
    return box;
  }

  function told() {
    if (env.selected) env.selected(selected.size);
  }

  // Keeps the selection within the entries of `cur`'s new listing; another folder starts afresh.
  function keepSelection(cur, names) {
    var before = selected;
    selected = new Set();
    if (cur === shown.cur) {
      names.forEach(function (name) {
        if (before.has(name)) selected.add(name);
      });
    }
    if (selected.size !== before.size) told();
  }

  // A row of an icon and a named link to `href`.
  function linkRow(icon, name, href) {
    var li = doc.createElement("li");
    var ico = li.appendChild(doc.createElement("span"));
    ico.className = "ico";
    ico.textContent = icon;
    var a = li.appendChild(doc.createElement("a"));
    a.className = "nm";
    a.href = href;
    a.textContent = name;
    return li;
  }

  function folderRow(icon, name, path) {
    var li = linkRow(icon, name, "#");
    li.lastChild.setAttribute("data-path", path);
    return li;
  }

  function fileRow(f) {
    var li = linkRow("📄", f.name, "/lanfile/download?path=" + encodeURIComponent(f.path));
    var sz = li.appendChild(doc.createElement("span"));
    sz.className = "sz";
    sz.textContent = sizeText(f.size);
    li.appendChild(selectBox(f.name));
    return li;
  }

  function dirRow(d) {
    var li = folderRow("📂", d.name, d.path);
    li.appendChild(selectBox(d.name));
    return li;
  }

  function newRun(box, rows) {
    var ul = box.appendChild(doc.createElement("ul"));
    ul.className = "files";
    ul.style.containIntrinsicSize = "auto " + rows * ROW_PX + "px";
    return ul;
  }

  function draw(box, cur, parent, dirs, files) {
    var mine = ++drawing;
    var total = dirs.length + files.length;
    var names = dirs.concat(files).map(function (e) {
      return e.name;
    });
    keepSelection(cur, names);
    shown = { cur: cur, names: names, boxes: [] };
    var next = 0;
    box.textContent = "";
    var ul = newRun(box, Math.min(RUN_ROWS, total + 1));
    var room = RUN_ROWS;
    function addRows(until) {
      var batch = doc.createDocumentFragment();
      while (next < total && until(next)) {
        if (!room) {
          ul.appendChild(batch);
          ul = newRun(box, Math.min(RUN_ROWS, total - next));
          room = RUN_ROWS;
        }
        batch.appendChild(next < dirs.length ? dirRow(dirs[next]) : fileRow(files[next - dirs.length]));
        next++;
        room--;
      }
      ul.appendChild(batch);
    }
    if (cur) {
      ul.appendChild(folderRow("↩️", "Up one level", parent));
      room--;
    }
    if (!total) {
      var empty = ul.appendChild(doc.createElement("li"));
      empty.className = "empty";
      empty.style.padding = "14px";
      empty.textContent = "This folder is empty";
      return;
    }
    addRows(function (i) {
      return i < FIRST_ROWS;
    });
    function slice() {
      if (mine !== drawing) return;
      var stop = env.now() + SLICE_MS;
      // The clock is read once per 32 rows; a row takes a few microseconds.
      addRows(function (i) {
        return i % 32 !== 0 || env.now() < stop;
      });
      if (next < total) env.frame(slice);
    }
    if (next < total) env.frame(slice);
  }

  return {
    draw: draw,
    // A box of the shown listing was ticked or cleared.
    toggled: function (box) {
      var name = box.getAttribute("data-select");
      if (box.checked) selected.add(name);
      else selected.delete(name);
      told();
    },
    // Selects every entry of the shown listing, or none.
    selectAll: function (on) {
      selected = new Set(on ? shown.names : []);
      // The rows drawn later read the selection themselves.
      shown.boxes.forEach(function (box) {
        box.checked = on;
      });
      told();
    },
    // The selected names, in the listing's order.
    selection: function () {
      return shown.names.filter(function (name) {
        return selected.has(name);
      });
    },
    // A mark that the next listing drawn outdates: a draw put off until later checks it first.
    mark: function () {
      return ++drawing;
    },
    outdated: function (mark) {
      return mark !== drawing;
    },
  };
}
