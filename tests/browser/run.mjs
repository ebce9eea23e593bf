#!/usr/bin/env node
// Runs the page's browser tests against a Harlume binary, one test file at a time.
// Usage: node tests/browser/run.mjs <path to harlume> [test file ...]
import { run } from "node:test";
import { readdirSync, existsSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const [binaryArg, ...only] = process.argv.slice(2);
if (!binaryArg || !existsSync(binaryArg)) {
  console.error("usage: node tests/browser/run.mjs <path to harlume> [test file ...]");
  process.exit(2);
}
process.env.HARLUME_BINARY = resolve(binaryArg);
// Browsers name downloaded files in the locale's character set: without a UTF-8 locale (a fresh
// root, a bare service) a non-ASCII name becomes "download".
const locale = process.env.LC_ALL || process.env.LC_CTYPE || process.env.LANG || "";
if (!/utf-?8/i.test(locale)) process.env.LC_ALL = "C.UTF-8";

const files = only.length
  ? only.map((f) => resolve(f))
  : readdirSync(here)
      .filter((f) => f.endsWith(".test.mjs"))
      .sort()
      .map((f) => join(here, f));

let passed = 0;
let failed = 0;
let skipped = 0;
const failures = [];

// The limit is for a test file as a whole, all its tests together: a guard against a hang, far
// above what the longest file takes on a busy machine (each wait inside has its own deadline).
const stream = run({ files, concurrency: 1, timeout: 900000 });
const indent = (e) => "  ".repeat(e.nesting ?? 0);
const ms = (e) => `${Math.round(e.details?.duration_ms ?? 0)} ms`;
stream.on("test:pass", (e) => {
  const suite = e.details?.type === "suite";
  console.log(`${indent(e)}${e.skip || e.todo ? "-" : "✔"} ${e.name} (${ms(e)})`);
  if (suite) return;
  if (e.skip || e.todo) skipped++;
  else passed++;
});
stream.on("test:fail", (e) => {
  console.log(`${indent(e)}✖ ${e.name} (${ms(e)})`);
  if (e.details?.type === "suite") return;
  const error = e.details?.error;
  const cause = error?.cause ?? error;
  console.log(`${indent(e)}  ${String(cause?.stack ?? cause ?? "failed").replace(/\n/g, `\n${indent(e)}  `)}`);
  // A file that fails to load reports itself as one failed test named after the file.
  failed++;
  failures.push(e.name);
});
stream.on("test:diagnostic", (e) => {
  if ((e.nesting ?? 0) > 0) console.log(`${indent(e)}# ${e.message}`);
});

// What a test file writes itself (a load error, npm's or a browser's warnings) is its reason.
stream.on("test:stderr", (e) => process.stderr.write(e.message));
stream.on("test:stdout", (e) => process.stdout.write(e.message));

// The report lines above come from the events; the stream's own output is not needed.
stream.resume();
await new Promise((done) => stream.on("end", done));
if (failures.length) console.log(`\nfailed: ${failures.join("; ")}`);
console.log(`\nbrowser: ${passed} passed, ${failed} failed${skipped ? `, ${skipped} skipped` : ""}`);
process.exitCode = failed ? 1 : 0;
