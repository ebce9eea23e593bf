"use strict";
// Upload peer for the bench: a plain Node.js HTTP server that takes multipart/form-data uploads
// with busboy and streams every file part straight into a file of the target folder, like a
// typical hand-written upload endpoint. Any request other than POST /upload answers 404.
//
// Usage: node upload-server.js <folder> [host]
// Listens on a port chosen by the system and prints "PEER_PORT=<port>" as its first line.
const fs = require("fs");
const http = require("http");
const path = require("path");
const crypto = require("crypto");
const busboy = require("busboy");

const folder = process.argv[2];
const host = process.argv[3] || "127.0.0.1";
if (!folder) {
  console.error("usage: node upload-server.js <folder> [host]");
  process.exit(2);
}

function fail(res, status, text) {
  if (!res.headersSent) {
    res.writeHead(status, { "Content-Type": "text/plain; charset=utf-8" });
  }
  res.end(text + "\n");
}

const server = http.createServer((req, res) => {
  if (req.method !== "POST" || req.url.split("?")[0] !== "/upload") {
    fail(res, 404, "not found");
    return;
  }
  let parser;
  try {
    parser = busboy({ headers: req.headers, highWaterMark: 1 << 20 });
  } catch {
    fail(res, 400, "multipart form required");
    return;
  }
  const writes = [];
  let failed = false;
  parser.on("file", (_field, stream, info) => {
    const base = path.basename(info.filename || "upload") || "upload";
    const target = path.join(folder, crypto.randomBytes(6).toString("hex") + "-" + base);
    const out = fs.createWriteStream(target, { flags: "wx", highWaterMark: 1 << 20 });
    writes.push(
      new Promise((resolve) => {
        out.on("finish", resolve);
        out.on("error", () => {
          failed = true;
          stream.resume();
          resolve();
        });
      }),
    );
    stream.pipe(out);
  });
  parser.on("error", () => fail(res, 400, "parse failed"));
  parser.on("close", () => {
    Promise.all(writes).then(() => {
      if (failed) {
        fail(res, 500, "failed to write to disk");
        return;
      }
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ count: writes.length, ok: true }) + "\n");
    });
  });
  req.pipe(parser);
});

server.listen(0, host, () => {
  process.stdout.write("PEER_PORT=" + server.address().port + "\n");
});
