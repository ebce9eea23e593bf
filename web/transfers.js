// How picks travel (one multipart request, or the resumable endpoint for big ones), their bytes,
// and the one progress track and status line that all transfers of the page share.
/* exported bytesOf, formOf, totalSize, uploadWay, sendWay, transferTrack */

// A pick this big goes file by file over the resumable endpoint (/lanfile/uploads), in chunks, so
// that a broken link costs at most one chunk instead of the whole pick. Smaller picks go as one
// multipart request.
var RESUMABLE_FROM = 32 * 1024 * 1024;

// Bytes of a file or part of it. Chunks and small picks travel as bytes in memory, never as a
// file-backed Blob: Safari 26 never completes a request whose body is one.
function bytesOf(blob) {
  if (blob.arrayBuffer) return blob.arrayBuffer();
  return new Promise(function (resolve, reject) {
    var reader = new FileReader();
    reader.onload = function () {
      resolve(reader.result);
    };
    reader.onerror = function () {
      reject(reader.error);
    };
    reader.readAsArrayBuffer(blob);
  });
}

// A multipart form with `fields` ([name, value] pairs) first, then each file as a part "files".
function formOf(files, fields) {
  return Promise.all(files.map(bytesOf)).then(function (contents) {
    var form = new FormData();
    fields.forEach(function (f) {
      form.append(f[0], f[1]);
    });
    files.forEach(function (f, i) {
      form.append("files", new Blob([contents[i]], { type: f.type }), f.name);
    });
    return form;
  });
}

function totalSize(files) {
  return files.reduce(function (sum, f) {
    return sum + f.size;
  }, 0);
}

// The way of an upload into the folder `into` of the share: { resumable: target } for the
// resumable client, or { form: { url, fields } } for one multipart request.
function uploadWay(files, into) {
  if (totalSize(files) >= RESUMABLE_FROM) return { resumable: { key: "path:" + into, meta: [["path", into]] } };
  return { form: { url: "/lanfile/upload", fields: [["path", into]] } };
}

// The way of a send to the device `to`, from the device named `from`.
function sendWay(files, to, from) {
  if (totalSize(files) >= RESUMABLE_FROM) {
    return {
      resumable: {
        key: "to:" + to,
        meta: [
          ["to", to],
          ["from", from],
        ],
      },
    };
  }
  return {
    form: { url: "/lanfile/send?to=" + encodeURIComponent(to) + "&from=" + encodeURIComponent(from), fields: [] },
  };
}

// Transfers share one track and status line. A success hides them 1500 ms later only if no
// transfer is still running and nothing has been reported since. `clock` gives `setTimeout`.
// Returns `display(elements, word)`: what one transfer shows on `elements` ({ wrap, fill, status }:
// the track, its fill and the status line), `word` being "Upload" or "Send".
function transferTrack(clock) {
  var running = 0;
  var stamp = 0;
  return function display(elements, word) {
    var wrap = elements.wrap;
    var fill = elements.fill;
    var status = elements.status;
    var end = function (text) {
      running--;
      status.textContent = text;
      return ++stamp;
    };
    return {
      begin: function () {
        running++;
        stamp++;
        wrap.style.display = "block";
      },
      progress: function (sent, total) {
        var p = Math.round((sent * 100) / total);
        fill.style.width = p + "%";
        status.textContent = word + "ing… " + p + "%";
      },
      done: function (after) {
        var mine = end("✅ " + word + " complete");
        fill.style.width = "100%";
        if (after) after();
        clock.setTimeout(function () {
          if (running > 0 || stamp !== mine) return;
          wrap.style.display = "none";
          fill.style.width = "0";
          status.textContent = "";
        }, 1500);
      },
      failed: function (code) {
        end("❌ " + word + " failed: " + code);
      },
      lost: function () {
        end("❌ Network error");
      },
    };
  };
}
