// Loads parts of the page into Node.js as the page joins them: one scope, in the given order. The
// browser objects a part reaches are only those passed in `globals`, so a part that reaches for
// another one (`window`, `document`, `XMLHttpRequest`) fails here instead of working by chance.
import { readFileSync } from "node:fs";

const WEB = new URL("../../web/", import.meta.url);

/** What the parts offer: every name of their `/* exported ... *\/` lists. */
export function loadParts(parts, globals = {}) {
  const sources = parts.map((part) => readFileSync(new URL(part, WEB), "utf8"));
  const offered = sources.flatMap((source) =>
    [...source.matchAll(/\/\* exported ([^*]+)\*\//g)].flatMap((m) => m[1].split(",").map((name) => name.trim())),
  );
  const body = `"use strict";\n${sources.join("\n")}\nreturn { ${offered.join(", ")} };`;
  return new Function(...Object.keys(globals), body)(...Object.values(globals));
}
