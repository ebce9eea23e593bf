// The palette, the stored theme preference and its live switch from another page of the origin.
import { describe, it, afterEach, after } from "node:test";
import assert from "node:assert/strict";
import { newContext, openPage, gotoApp, teardown, closeBrowser } from "./lib/engines.mjs";
import { startServer, scratch } from "./lib/program.mjs";

afterEach(teardown);
after(closeBrowser);

const PALETTE = {
  "--bg": ["#f5f6f8", "#1e1e1e"],
  "--bg2": ["#ffffff", "#252526"],
  "--bg3": ["#ffffff", "#2d2d2d"],
  "--input": ["#ffffff", "#161616"],
  "--btn": ["#eceef1", "#333333"],
  "--btn-h": ["#e0e3e8", "#3a3a3a"],
  "--line": ["#d7dae0", "#353535"],
  "--fg": ["#1f2329", "#d4d4d4"],
  "--fg-strong": ["#0b0e12", "#e8e8e8"],
  "--muted": ["#5b626d", "#888888"],
  "--faint": ["#9aa1ab", "#666666"],
  "--green": ["#0f7b6c", "#4ec9b0"],
  "--link": ["#1a66c2", "#4c9fff"],
  "--code-bg": ["#eef0f3", "#2d2d2d"],
  "--ac": ["#0f7b6c", "#4ec9b0"],
};

const theme = (page) => page.evaluate(() => document.documentElement.getAttribute("data-theme"));
const rgb = (hex) => `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(", ")})`;

describe("stored preference", () => {
  const cases = [
    ["dark", "dark"],
    ["Dark", null],
    [" dark", null],
    ["dark ", null],
    ["light", null],
    [null, null],
  ];
  it('selects the dark set only for exactly "dark"', async () => {
    const server = await startServer();
    const page = await openPage(await newContext(server), server.url);
    for (const [stored, expected] of cases) {
      await page.evaluate(
        (v) => (v === null ? localStorage.removeItem("theme") : localStorage.setItem("theme", v)),
        stored,
      );
      await gotoApp(page, server.url);
      assert.equal(await theme(page), expected, JSON.stringify(stored));
      const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.equal(bg, rgb(PALETTE["--bg"][expected ? 1 : 0]));
    }
  });

  it("stays light when storage cannot be read", async () => {
    const server = await startServer();
    const context = await newContext(server);
    await context.addInitScript(() => {
      Object.defineProperty(window, "localStorage", {
        get() {
          throw new DOMException("no", "SecurityError");
        },
      });
    });
    const page = await openPage(context, server.url);
    assert.equal(await theme(page), null);
  });

  it("defines every palette property in both sets", async () => {
    const server = await startServer();
    const page = await openPage(await newContext(server), server.url);
    for (const [set, index] of [
      ["light", 0],
      ["dark", 1],
    ]) {
      await page.evaluate((dark) => {
        if (dark) document.documentElement.setAttribute("data-theme", "dark");
        else document.documentElement.removeAttribute("data-theme");
      }, index === 1);
      const values = await page.evaluate((names) => {
        const style = getComputedStyle(document.documentElement);
        return Object.fromEntries(names.map((n) => [n, style.getPropertyValue(n).trim().toLowerCase()]));
      }, Object.keys(PALETTE));
      assert.deepEqual(values, Object.fromEntries(Object.entries(PALETTE).map(([n, v]) => [n, v[index]])), set);
    }
  });

  it("falls back to its own accent without the palette", async () => {
    const server = await startServer();
    const context = await newContext(server);
    await context.route("**/theme.css", (route) => route.fulfill({ status: 404, body: "404 page not found" }));
    const page = await openPage(context, server.url);
    const accent = await page.evaluate(() =>
      getComputedStyle(document.documentElement).getPropertyValue("--ac").trim(),
    );
    assert.equal(accent.toLowerCase(), "#36c275");
  });
});

describe("look in both palettes", () => {
  // Where the page's own rules put the palette.
  const uses = [
    [".block", "backgroundColor", "--bg2"],
    [".bh", "backgroundColor", "--bg3"],
    [".ttl", "color", "--ac"],
    [".desc", "color", "--muted"],
    [".bar h1", "color", "--fg-strong"],
    [".bar code", "backgroundColor", "--code-bg"],
    [".root input", "backgroundColor", "--input"],
    [".bar button", "backgroundColor", "--btn"],
    ["#zone button.go", "backgroundColor", "--ac"],
    [".crumbs a", "color", "--link"],
    ["#zone", "borderTopColor", "--line"],
    [".block", "borderLeftColor", "--ac"],
    ["#st", "color", "--muted"],
  ];
  for (const [set, index] of [
    ["light", 0],
    ["dark", 1],
  ]) {
    it(`draws the blocks with the ${set} set`, async () => {
      const server = await startServer({ root: scratch() });
      const context = await newContext(server);
      if (index) await context.addInitScript(() => localStorage.setItem("theme", "dark"));
      const page = await openPage(context, server.url);
      await page.locator("#zone").waitFor();
      const got = await page.evaluate(
        (list) => list.map(([sel, prop]) => getComputedStyle(document.querySelector(sel))[prop]),
        uses,
      );
      assert.deepEqual(
        got,
        uses.map(([, , v]) => rgb(PALETTE[v][index])),
      );
    });
  }
});

describe("live switch", () => {
  it("follows the preference set by another page of the same origin", async () => {
    const server = await startServer();
    const context = await newContext(server);
    const watcher = await openPage(context, server.url);
    const setter = await openPage(context, server.url);
    const becomes = (value) =>
      watcher.waitForFunction((v) => document.documentElement.getAttribute("data-theme") === v, value);
    // Resolves once the watcher has seen the storage event for `key`, whatever it did with it.
    const delivered = async (key, change) => {
      const seen = watcher.evaluate(
        (k) =>
          new Promise((resolve) => {
            window.addEventListener("storage", function onStorage(e) {
              if (e.key === k) {
                window.removeEventListener("storage", onStorage);
                resolve();
              }
            });
          }),
        key,
      );
      await setter.evaluate(change);
      await seen;
    };

    await setter.evaluate(() => localStorage.setItem("theme", "dark"));
    await becomes("dark");
    await setter.evaluate(() => localStorage.setItem("theme", "Dark"));
    await becomes(null);
    await setter.evaluate(() => localStorage.setItem("theme", "dark"));
    await becomes("dark");
    await setter.evaluate(() => localStorage.removeItem("theme"));
    await becomes(null);

    // Other entries, and a clearing of everything, leave it as it is.
    await setter.evaluate(() => localStorage.setItem("theme", "dark"));
    await becomes("dark");
    await delivered("lanfx_name", () => localStorage.setItem("lanfx_name", "x"));
    assert.equal(await theme(watcher), "dark");
    await setter.evaluate(() => localStorage.clear());
    await delivered("probe", () => localStorage.setItem("probe", "1"));
    assert.equal(await theme(watcher), "dark");
    assert.equal(await theme(setter), null, "a page never switches by its own writes");
  });
});
