#!/usr/bin/env node
// Serves the page (joined from its parts in web/ at each request, as the build joins it), its
// stylesheet and its script library from the source tree, and passes every other request to a
// running program, so that an edit of web/ shows on the next reload without building anything.
// Loopback only.
// Usage: node scripts/page-dev.mjs <program's port> [<port to serve on, 9400>]
import { readFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { joinPage } from "./join-page.mjs";

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), "..");
const target = Number(process.argv[2]);
const port = Number(process.argv[3] ?? 9400);
if (!Number.isInteger(target) || target <= 0 || !Number.isInteger(port) || port <= 0) {
  console.error("usage: node scripts/page-dev.mjs <program's port> [<port to serve on, 9400>]");
  process.exit(2);
}

const joined = () => joinPage(path.join(root, "web"));
const fromDisk = {
  "/": ["web/page.html and its parts", "text/html; charset=utf-8", joined],
  "/theme.css": ["web/theme.css", "text/css; charset=utf-8"],
  "/vue.global.js": ["node_modules/vue/dist/vue.global.prod.js", "text/javascript; charset=utf-8"],
};

async function serveFile(response, [file, type, make]) {
  try {
    const body = make ? make() : await readFile(path.join(root, file));
    response.writeHead(200, { "Content-Type": type, "Cache-Control": "no-store" });
    response.end(body);
  } catch (error) {
    response.writeHead(500, { "Content-Type": "text/plain; charset=utf-8" });
    response.end(`${file}: ${error.message}\n`);
  }
}

// The program answers only requests addressed to itself, so the proxied ones are.
function passOn(request, response) {
  const headers = { ...request.headers, host: `127.0.0.1:${target}` };
  if (headers.origin) headers.origin = `http://127.0.0.1:${target}`;
  const upstream = http.request(
    { host: "127.0.0.1", port: target, method: request.method, path: request.url, headers },
    (reply) => {
      response.writeHead(reply.statusCode ?? 502, reply.headers);
      reply.pipe(response);
    },
  );
  upstream.on("error", (error) => {
    if (!response.headersSent) response.writeHead(502, { "Content-Type": "text/plain; charset=utf-8" });
    response.end(`the program on port ${target} did not answer: ${error.message}\n`);
  });
  request.pipe(upstream);
}

http
  .createServer((request, response) => {
    const file = request.method === "GET" ? fromDisk[new URL(request.url, "http://x").pathname] : undefined;
    if (file) serveFile(response, file);
    else passOn(request, response);
  })
  .listen(port, "127.0.0.1", () => {
    console.log(`page from ${path.join(root, "web")} on http://127.0.0.1:${port}/, the rest from port ${target}`);
  });
