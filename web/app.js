// The application: the page's state and what its buttons, fields and links do, over the parts
// above, which it gives the browser's storage, clock, requests and document.
/* global safeStorage, guessName, deviceIdentity, copyBySelection, sizeText, listingDrawer, formOf,
   uploadWay, sendWay, transferTrack, resumableClient, droppedEntries, gatherEntries, gatherPicked,
   reserveTop, treeLine, sendTree, keyInFragment, keyedURL, tradeKey */

// The browser's timers and clock, looked up at each call.
var clock = {
  now: function () {
    return Date.now();
  },
  setTimeout: function (fn, ms) {
    return setTimeout(fn, ms);
  },
  clearTimeout: function (timer) {
    clearTimeout(timer);
  },
};
var storage = safeStorage(function () {
  return window.localStorage;
});
var identity = deviceIdentity(storage, navigator.userAgent, Math.random);
var vm = null; // the mounted application
var folderChooser = null;
var listing = listingDrawer({
  document: document,
  selected: function (count) {
    if (vm) vm.picked = count;
  },
  frame: function (fn) {
    requestAnimationFrame(fn);
  },
  now: function () {
    return performance.now();
  },
});
var track = transferTrack(clock);
var resumable = resumableClient({
  newRequest: function () {
    return new XMLHttpRequest();
  },
  clock: clock,
  storage: storage,
  here: function () {
    return location.href;
  },
});
window.addEventListener("online", resumable.online);
document.addEventListener("visibilitychange", function () {
  if (!document.hidden) resumable.shown();
});

// At most a screenful of names, then how many more.
function listed(names) {
  var shown = names.slice(0, 20).join(", ");
  return names.length > 20 ? shown + " and " + (names.length - 20) + " more" : shown;
}

// A key in the address (from the QR code or a shown address) leaves the address bar at once, so
// that it stays out of the history, bookmarks and screenshots; it is traded for a cookie on mount.
var keyFromAddress = keyInFragment(location.hash);
if (keyFromAddress) history.replaceState(history.state, "", location.pathname + location.search);

// Any failure (network, non-JSON such as a plain-text error reply) rejects; callers swallow it. A
// 401 means that this computer asks for a key the page has not given yet.
function fetchJSON(url, options) {
  return fetch(url, options).then(function (r) {
    if (r.status === 401 && vm) vm.locked = true;
    return r.json();
  });
}

Vue.createApp({
  data: function () {
    return {
      root: "",
      port: "",
      ips: [],
      cur: "",
      parent: "",
      dirs: [],
      files: [],
      drag: false,
      myId: identity.id,
      myName: identity.name,
      clients: [],
      inbox: [],
      sendTarget: null,
      picked: 0, // entries of the listing selected for one archive
      locked: false, // this computer asks for a key
      typedKey: "",
      keyProblem: "",
      key: "", // the key, given only to this computer's own page, to show it
    };
  },

  computed: {
    allPicked: function () {
      return this.picked > 0 && this.picked === this.dirs.length + this.files.length;
    },
    primaryURL: function () {
      return this.ips.length ? "http://" + this.ips[0] + ":" + this.port : "";
    },
    others: function () {
      var me = this.myId;
      return this.clients.filter(function (c) {
        return c.id !== me;
      });
    },
    crumbs: function () {
      var parts = this.cur.split("/").filter(function (p) {
        return p !== "";
      });
      return parts.map(function (name, i) {
        return { name: name, path: parts.slice(0, i + 1).join("/") };
      });
    },
  },

  mounted: function () {
    var self = this;
    vm = this;
    var start = function () {
      self.loadInfo();
      self.poll();
    };
    if (keyFromAddress) tradeKey(fetch, keyFromAddress).then(start);
    else start();
    setInterval(function () {
      if (!document.hidden) self.poll();
    }, 2000);
  },

  methods: {
    enc: function (text) {
      return encodeURIComponent(text);
    },

    size: sizeText,

    // The address of this computer at `ip` as the page shows it, with the key when it has one.
    shownURL: function (ip) {
      return keyedURL("http://" + ip + ":" + this.port, this.key);
    },

    openWithKey: function () {
      var self = this;
      var typed = String(this.typedKey || "").trim();
      if (!typed) return;
      this.keyProblem = "";
      tradeKey(fetch, typed).then(function (outcome) {
        if (outcome === "ok") {
          self.locked = false;
          self.typedKey = "";
          self.loadInfo();
          self.poll();
        } else {
          self.keyProblem = {
            wrong: "That is not the key. Try again.",
            wait: "Too many wrong keys from this device: try again in a minute.",
            unreachable: "This computer cannot be reached.",
          }[outcome];
        }
      });
    },

    copy: function (text, event) {
      var label = "Copied";
      if (navigator.clipboard && navigator.clipboard.writeText) {
        try {
          navigator.clipboard.writeText(text).catch(function () {});
        } catch (e) {
          /* not awaited */
        }
      } else if (!copyBySelection(text)) {
        label = "Copy failed";
      }
      var button = event && event.currentTarget;
      if (!button) return;
      button.textContent = label;
      setTimeout(function () {
        button.textContent = "Copy";
      }, 1200);
    },

    loadInfo: function () {
      var self = this;
      return fetchJSON("/lanfile/info")
        .then(function (j) {
          self.root = j.root || "";
          self.port = j.port || "";
          self.ips = j.ips || [];
          self.key = typeof j.key === "string" ? j.key : "";
          if (j.ok !== false && "port" in j) self.locked = false;
          if (self.root) self.go(self.cur);
        })
        .catch(function () {});
    },

    pick: function () {
      var self = this;
      return fetchJSON("/lanfile/pick", { method: "POST" })
        .then(function (j) {
          if (j && j.root) {
            self.root = j.root;
            self.cur = "";
            self.go("");
          } else if (j && j.ok === false && !("root" in j) && j.error) {
            // No dialog on this computer; a cancelled dialog carries "root" and stays silent.
            alert("Failed to open folder dialog: " + j.error);
          }
        })
        .catch(function (e) {
          alert("Failed to open folder dialog: " + (e && e.message ? e.message : String(e)));
        });
    },

    go: function (path) {
      var self = this;
      if (!this.root) return Promise.resolve();
      return fetchJSON("/lanfile/list?path=" + encodeURIComponent(path))
        .then(function (j) {
          if (!j || j.ok !== true) return;
          self.cur = typeof j.cur === "string" ? j.cur : "";
          self.parent = j.parent || "";
          // Raw: nothing in the template reads the entries, and proxies for 100,000 cost seconds.
          self.dirs = Vue.markRaw(j.dirs || []);
          self.files = Vue.markRaw(j.files || []);
          self.drawListing();
        })
        .catch(function () {});
    },

    drawListing: function () {
      var self = this;
      var box = this.$refs.listEl;
      if (!box) {
        // The files block appears with the first shared folder, one render later.
        var mark = listing.mark();
        this.$nextTick(function () {
          if (!listing.outdated(mark) && self.$refs.listEl) self.drawListing();
        });
        return;
      }
      listing.draw(box, this.cur, this.parent, this.dirs, this.files);
    },

    onListClick: function (event) {
      var link = event.target && event.target.closest ? event.target.closest("a[data-path]") : null;
      if (!link) return;
      event.preventDefault();
      this.go(link.getAttribute("data-path"));
    },

    onListChange: function (event) {
      var box = event.target;
      if (box && box.getAttribute && box.getAttribute("data-select") !== null) listing.toggled(box);
    },

    selectAll: function (on) {
      listing.selectAll(on);
    },

    // The selected entries as one archive, through the browser's own downloads: a form posted to a
    // reply that is an attachment leaves the page where it is, and no byte passes through it.
    downloadSelected: function () {
      var form = document.createElement("form");
      form.method = "POST";
      form.action = "/lanfile/archive";
      form.className = "hide";
      var field = function (name, value) {
        var input = form.appendChild(document.createElement("input"));
        input.type = "hidden";
        input.name = name;
        input.value = value;
      };
      field("path", this.cur);
      listing.selection().forEach(function (name) {
        field("entry", name);
      });
      document.body.appendChild(form);
      form.submit();
      document.body.removeChild(form);
    },

    onDrop: function (event) {
      this.drag = false;
      // Entries first, before anything waits: the drop's items are gone once this returns.
      var entries = droppedEntries(event.dataTransfer);
      var folders =
        entries &&
        entries.some(function (entry) {
          return entry && entry.isDirectory;
        });
      if (folders) this.uploadTree(gatherEntries(entries));
      else this.upload(event.dataTransfer ? event.dataTransfer.files : []);
    },

    onPick: function (event) {
      // Copy first: clearing the chooser empties its live file list.
      var chosen = Array.prototype.slice.call(event.target.files || []);
      event.target.value = "";
      this.upload(chosen);
    },

    // The folder chooser is made for each pick, apart from the page's two file choosers, and goes
    // with the next pick (a cancelled one may never say so).
    chooseFolder: function () {
      var self = this;
      if (folderChooser) folderChooser.remove();
      var input = (folderChooser = document.createElement("input"));
      input.type = "file";
      input.multiple = true;
      input.webkitdirectory = true;
      input.style.display = "none";
      input.addEventListener("change", function () {
        var chosen = Array.prototype.slice.call(input.files || []);
        input.remove();
        self.uploadFolder(chosen);
      });
      document.body.appendChild(input);
      input.click();
    },

    uploadFolder: function (chosen) {
      if (!chosen.length) return;
      var got = gatherPicked(chosen);
      if (!got.flat) return this.uploadTree(got);
      this.$refs.treeEl.textContent =
        "This browser gave the files without their folders: they go into /" + this.cur + " as they are.";
      this.upload(chosen);
    },

    // Sends a gathered tree (or its promise) into the current folder over the resumable endpoint,
    // with one progress over all its bytes, a line for the tree, and at the end what was left out.
    uploadTree: function (gathering) {
      var self = this;
      var into = this.cur;
      var show = this.display("Upload");
      var note = this.$refs.treeEl;
      var wait = resumable.patience();
      show.begin();
      note.textContent = "Reading the folder…";
      Promise.resolve(gathering)
        .then(function (got) {
          return sendTree(got, into, {
            reserve: function (name, empty) {
              return reserveTop(fetch, into, name, empty, wait);
            },
            send: function (file, target, sent) {
              return resumable.sendFile(file, target, sent, wait);
            },
            progress: function (bytes, total, done, count, tops) {
              show.progress(total ? bytes : 1, total || 1);
              note.textContent = treeLine(tops.length ? tops : ["Files"], done, count);
            },
          }).then(function (outcome) {
            return { got: got, outcome: outcome };
          });
        })
        .then(
          function (end) {
            var left = end.outcome.refused.map(function (r) {
              return r.path + " (" + (r.status ? r.status + " " : "") + r.message + ")";
            });
            var lines = [];
            if (end.outcome.tops.length)
              lines.push(treeLine(end.outcome.tops, end.got.files.length - left.length, end.got.files.length));
            if (left.length) lines.push("Not uploaded: " + listed(left));
            if (end.got.unreadable.length) lines.push("Could not be read, skipped: " + listed(end.got.unreadable));
            note.textContent = lines.join("\n");
            self.go(self.cur);
            if (end.outcome.lost) return show.lost();
            if (left.length) show.failed(left.length + " of " + end.got.files.length + " files not uploaded");
            else show.done(null);
          },
          function () {
            note.textContent = "";
            show.lost();
          },
        );
    },

    upload: function (fileList) {
      var list = Array.prototype.slice.call(fileList || []);
      if (!list.length) return;
      var self = this;
      this.transfer(uploadWay(list, this.cur), list, "Upload", function () {
        self.go(self.cur);
      });
    },

    saveName: function () {
      var name = String(this.myName || "").trim();
      if (!name) name = guessName(this.myId, navigator.userAgent);
      name = name.slice(0, 40);
      this.myName = name;
      storage.store("lanfx_name", name);
      this.poll();
    },

    sendTo: function (id) {
      this.sendTarget = id;
      this.$refs.send.click();
    },

    onSendPick: function (event) {
      var chosen = Array.prototype.slice.call(event.target.files || []);
      if (chosen.length && this.sendTarget) this.sendFiles(this.sendTarget, chosen);
      event.target.value = "";
    },

    sendFiles: function (id, fileList) {
      var list = Array.prototype.slice.call(fileList || []);
      this.transfer(sendWay(list, id, this.myName), list, "Send", null);
    },

    // Sends a pick the way `way` says (see uploadWay), `after` running once it is through.
    transfer: function (way, list, word, after) {
      if (way.resumable) resumable.sendPick(list, way.resumable, this.display(word), after);
      else this.sendForm(way.form.url, list, way.form.fields, word, after);
    },

    poll: function () {
      var self = this;
      return fetchJSON("/lanfile/poll", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ id: this.myId, name: this.myName }),
      })
        .then(function (j) {
          self.clients = j.clients || [];
          self.inbox = j.inbox || [];
        })
        .catch(function () {});
    },

    // What one transfer shows on the page's one track and status line; `word` is "Upload" or "Send".
    display: function (word) {
      return track({ wrap: this.$refs.barWrap, fill: this.$refs.barEl, status: this.$refs.stEl }, word);
    },

    // Posts a multipart form of `fields` and the files' bytes, read into memory first.
    sendForm: function (url, files, fields, word, after) {
      var self = this;
      formOf(files, fields).then(
        function (form) {
          self.xhrSend(url, form, word, after);
        },
        function () {
          // A file that cannot be read fails as its upload would have.
          var show = self.display(word);
          show.begin();
          show.lost();
        },
      );
    },

    xhrSend: function (url, form, word, after) {
      var show = this.display(word);
      var xhr = new XMLHttpRequest();
      xhr.open("POST", url);
      xhr.upload.onprogress = function (e) {
        if (e.lengthComputable && e.total) show.progress(e.loaded, e.total);
      };
      xhr.onload = function () {
        if (xhr.status >= 200 && xhr.status <= 399) show.done(after);
        else show.failed(xhr.status);
      };
      xhr.onerror = show.lost;
      show.begin();
      xhr.send(form);
    },
  },
}).mount("#app");
