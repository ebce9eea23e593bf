"use strict";
// Resumable-upload client for the bench: creates an upload at /lanfile/uploads and sends the file
// in chunks, one PATCH at a time on one kept-alive connection, reading the next chunk from disk
// while the current one is on the wire. Node.js core only, so that the client adds as little of
// its own as a client can.
//
// Usage: node tus-upload.js <base url> <file> <name> <chunk MiB> [<cut chunk> <cut bytes>]
// With a cut, the body of chunk number <cut chunk> (from 0) stops after <cut bytes> bytes and
// the connection is closed, as a link that drops; the client then asks the server for the
// offset with HEAD and goes on from there.
// Prints one line of JSON: seconds (creation to the last answer), bytes (the file's size),
// sent (bytes of PATCH bodies written to the socket, the cut one included), patches, cutAt
// (the offset where the cut chunk began), resumedAt (the offset HEAD answered), cpu (this
// process's user + system seconds).
const fs = require("fs");
const http = require("http");

const [base, file, name, chunkArg, cutChunkArg, cutBytesArg] = process.argv.slice(2);
if (!base || !file || !name || !chunkArg) {
  console.error("usage: node tus-upload.js <base url> <file> <name> <chunk MiB> [<cut chunk> <cut bytes>]");
  process.exit(2);
}
const chunkSize = Math.round(Number(chunkArg) * 1048576);
const cutChunk = cutChunkArg === undefined ? -1 : Number(cutChunkArg);
const cutBytes = Number(cutBytesArg || 0);
const REQUEST_LIMIT_MS = 120000;

const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
const b64 = (s) => Buffer.from(s, "utf8").toString("base64");

// One request; resolves with { status, headers } once the answer has ended. `body` goes out whole
// (a Buffer), or, with `cutAfter`, only its first bytes before the socket is closed.
function send(method, path, headers, body, cutAfter) {
  return new Promise((resolve, reject) => {
    const req = http.request(new URL(path, base), { method, headers, agent });
    const timer = setTimeout(() => req.destroy(new Error(`${method} ${path}: no answer in time`)), REQUEST_LIMIT_MS);
    req.on("response", (res) => {
      res.resume();
      res.on("end", () => {
        clearTimeout(timer);
        resolve({ status: res.statusCode, headers: res.headers });
      });
    });
    req.on("error", (err) => {
      clearTimeout(timer);
      reject(err);
    });
    if (cutAfter === undefined) {
      req.end(body);
      return;
    }
    // The write callback runs once the bytes are handed to the kernel; the socket closes then.
    req.write(body.subarray(0, cutAfter), () => req.socket.destroy());
  });
}

function readChunk(fd, buffer, offset, size) {
  const length = Math.min(chunkSize, size - offset);
  return new Promise((resolve, reject) => {
    fs.read(fd, buffer, 0, length, offset, (err, n) => {
      if (err) reject(err);
      else if (n !== length) reject(new Error(`short read at ${offset}: ${n} of ${length}`));
      else resolve(buffer.subarray(0, n));
    });
  });
}

async function main() {
  const size = fs.statSync(file).size;
  const fd = fs.openSync(file, "r");
  const buffers = [Buffer.allocUnsafe(chunkSize), Buffer.allocUnsafe(chunkSize)];
  const cpu0 = process.cpuUsage();
  const t0 = process.hrtime.bigint();

  const created = await send("POST", "/lanfile/uploads", {
    "Tus-Resumable": "1.0.0",
    "Upload-Length": String(size),
    "Upload-Metadata": `filename ${b64(name)},path`,
    "Content-Length": "0",
  });
  if (created.status !== 201 || !created.headers.location) {
    throw new Error(`creation answered ${created.status}`);
  }
  const location = created.headers.location;

  let offset = 0;
  let sent = 0;
  let patches = 0;
  let chunkIndex = 0;
  let cutAt = null;
  let resumedAt = null;
  let which = 0;
  let next = size > 0 ? readChunk(fd, buffers[which], 0, size) : null;
  while (offset < size) {
    const chunk = await next;
    const end = offset + chunk.length;
    const cut = chunkIndex === cutChunk && cutAt === null;
    // The next chunk is read into the other buffer while this one is sent.
    which ^= 1;
    next = !cut && end < size ? readChunk(fd, buffers[which], end, size) : null;
    const headers = {
      "Tus-Resumable": "1.0.0",
      "Content-Type": "application/offset+octet-stream",
      "Upload-Offset": String(offset),
      "Content-Length": String(chunk.length),
    };
    patches++;
    if (cut) {
      cutAt = offset;
      const part = Math.min(cutBytes, chunk.length - 1);
      sent += part;
      await send("PATCH", location, headers, chunk, part).then(
        (r) => {
          throw new Error(`the cut PATCH was answered ${r.status}`);
        },
        () => {},
      );
      const head = await send("HEAD", location, { "Tus-Resumable": "1.0.0" });
      if (head.status !== 200) throw new Error(`HEAD after the cut answered ${head.status}`);
      resumedAt = Number(head.headers["upload-offset"]);
      if (!(resumedAt >= offset && resumedAt <= offset + part)) {
        throw new Error(`HEAD after the cut reports ${resumedAt}, not within [${offset}, ${offset + part}]`);
      }
      offset = resumedAt;
      next = readChunk(fd, buffers[which], offset, size);
      chunkIndex++;
      continue;
    }
    const r = await send("PATCH", location, headers, chunk);
    sent += chunk.length;
    if (r.status !== 204 || Number(r.headers["upload-offset"]) !== end) {
      throw new Error(`PATCH at ${offset} answered ${r.status} with offset ${r.headers["upload-offset"]}`);
    }
    offset = end;
    chunkIndex++;
  }

  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  const cpu = process.cpuUsage(cpu0);
  fs.closeSync(fd);
  agent.destroy();
  console.log(
    JSON.stringify({
      seconds,
      bytes: size,
      sent,
      patches,
      cutAt,
      resumedAt,
      cpu: (cpu.user + cpu.system) / 1e6,
    }),
  );
}

main().catch((err) => {
  console.error(`tus-upload: ${err.message}`);
  process.exit(1);
});
