#!/usr/bin/env node
// Joins the page's parts into the one document the program serves: web/page.html, with each line
// that holds only a join comment (`/* join NAME */` in a script or a style sheet, `<!-- join NAME -->`
// in markup) replaced by the file web/NAME, each of its lines indented as the comment is. The build
// (src/util/CMakeLists.txt) and the development server (scripts/page-dev.mjs) both join with this.
// Usage: node scripts/join-page.mjs <web folder> <output file>
import { readFileSync, readdirSync, renameSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const SKELETON = "page.html";
const SERVED_APART = new Set([SKELETON, "theme.css"]);
const MARKER = /^( *)(?:\/\* join (\S+) \*\/|<!-- join (\S+) -->)$/;
const PART = /^[\w-]+\.(?:js|css|html)$/;

/** The joined page from the parts in `webDir`. Throws on a missing, repeated or unused part. */
export function joinPage(webDir) {
  const joined = new Set();
  const lines = readFileSync(path.join(webDir, SKELETON), "utf8").split("\n");
  const page = lines.map((line, i) => {
    const marker = MARKER.exec(line);
    if (!marker) return line;
    const [, indent, inScript, inMarkup] = marker;
    const name = inScript ?? inMarkup;
    const where = `${SKELETON}:${i + 1}`;
    if (!PART.test(name) || SERVED_APART.has(name)) throw new Error(`${where}: "${name}" is not a part`);
    if (joined.has(name)) throw new Error(`${where}: ${name} is joined twice`);
    joined.add(name);
    const text = readFileSync(path.join(webDir, name), "utf8").replace(/\n$/, "");
    return text
      .split("\n")
      .map((l) => (l ? indent + l : l))
      .join("\n");
  });
  // A part that nobody joins is a part the page silently lacks.
  const left = readdirSync(webDir).filter((f) => PART.test(f) && !SERVED_APART.has(f) && !joined.has(f));
  if (left.length) throw new Error(`${left.sort().join(", ")}: not joined by ${SKELETON}`);
  return page.join("\n");
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const [webDir, out] = process.argv.slice(2);
  if (!webDir || !out) {
    console.error("usage: node scripts/join-page.mjs <web folder> <output file>");
    process.exit(2);
  }
  try {
    writeFileSync(`${out}.tmp`, joinPage(webDir));
    renameSync(`${out}.tmp`, out);
  } catch (error) {
    console.error(`join-page: ${error.message}`);
    process.exit(1);
  }
}
