// ESLint for the page's scripts (web/*.js, and the skeleton's in web/page.html), the browser,
// protocol and page-logic tests and the bench's scripts. Formatting is Prettier's (prettier.config.mjs); these are the rules about meaning.
import js from "@eslint/js";
import html from "eslint-plugin-html";
import globals from "globals";

// The page: classic scripts in a browser, beside the script library's global build. They are
// written in ES2017, which has no catch without a binding: an unused one says "whatever failed".
const pageScripts = {
  languageOptions: {
    ecmaVersion: 2017,
    sourceType: "script",
    globals: { ...globals.browser, Vue: "readonly" },
  },
  rules: {
    "no-unused-vars": ["error", { caughtErrors: "none" }],
  },
};

export default [
  js.configs.recommended,
  // The skeleton's own script, inside web/page.html.
  { files: ["web/**/*.html"], plugins: { html }, ...pageScripts },
  // The page's parts: classic scripts joined into one scope of the page (scripts/join-page.mjs).
  // Each names what it offers to the parts below it (/* exported */) and what it takes from the
  // parts above it (/* global */), so a name that no part defines is an error.
  { files: ["web/**/*.js"], ...pageScripts },
  {
    // Tests and probes run in Node.js, and send some of their functions to run inside the page.
    files: ["**/*.mjs"],
    languageOptions: {
      sourceType: "module",
      globals: { ...globals.node, ...globals.browser },
    },
  },
  {
    files: ["bench/node/**/*.js"],
    languageOptions: {
      sourceType: "commonjs",
      globals: globals.node,
    },
  },
];
