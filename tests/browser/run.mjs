#!/usr/bin/env node
// Runs the page's browser tests against a Harlume binary, one test file at a time.
// Usage: node tests/browser/run.mjs <path to harlume> [test file ...]
import { run } from "node:test";
import { spec } from "node:test/reporters";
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

const files = only.length
  ? only.map((f) => resolve(f))
  : readdirSync(here).filter((f) => f.endsWith(".test.mjs")).sort().map((f) => join(here, f));

let passed = 0;
let failed = 0;
let skipped = 0;
const failures = [];

const stream = run({ files, concurrency: 1, timeout: 240000 });
stream.on("test:pass", (e) => {
  if (e.details?.type === "suite") return;
  if (e.skip || e.todo) skipped++;
  else passed++;
});
stream.on("test:fail", (e) => {
  if (e.details?.type === "suite") return;
  // A file that fails to load reports itself as one failed test named after the file.
  failed++;
  failures.push(e.name);
});
stream.compose(spec).pipe(process.stdout);

await new Promise((done) => stream.on("end", done));
if (failures.length) console.log(`\nfailed: ${failures.join("; ")}`);
console.log(`\nbrowser: ${passed} passed, ${failed} failed${skipped ? `, ${skipped} skipped` : ""}`);
process.exitCode = failed ? 1 : 0;
