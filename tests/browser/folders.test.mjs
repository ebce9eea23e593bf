// Whole folders both ways: a folder picked in the page goes up with its tree, and a folder or a
// selection comes down as one zip through the browser's own downloads.
import { describe, it, afterEach, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from "node:fs";
import { join, relative } from "node:path";
import { teardown, closeBrowser, text } from "./lib/engines.mjs";
import { endpoints, openShare, shown, xhrLog } from "./lib/picks.mjs";
import { scratch } from "./lib/program.mjs";

afterEach(teardown);
after(closeBrowser);

// Every file under `dir` as "relative path: bytes", sorted.
function filesUnder(dir) {
  const out = [];
  (function walk(at) {
    for (const name of readdirSync(at)) {
      const path = join(at, name);
      if (statSync(path).isDirectory()) walk(path);
      else out.push(`${relative(dir, path)}: ${readFileSync(path, "utf8")}`);
    }
  })(dir);
  return out.sort();
}

// The entries of a zip as Python's reader lists them, after it checked every CRC.
function zipEntries(path) {
  const script =
    "import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\nprint('\\n'.join(z.namelist()))";
  return execFileSync("python3", ["-c", script, path], { encoding: "utf8" }).trim().split("\n").sort();
}

describe("a folder picked in the page", () => {
  it("goes up with its tree into a numbered folder when its name is taken, one request a small file", async () => {
    // The picked folder: a dot-file, a zero-byte file, non-ASCII names and 150 files in one folder.
    const picked = scratch();
    const album = join(picked, "Album");
    mkdirSync(join(album, "2024", "été"), { recursive: true });
    mkdirSync(join(album, "many"));
    writeFileSync(join(album, ".hidden"), "dot");
    writeFileSync(join(album, "zero.txt"), "");
    writeFileSync(join(album, "2024", "été", "日本.txt"), "cjk");
    for (let i = 0; i < 150; i++) writeFileSync(join(album, "many", `p${i}.txt`), `photo ${i}`);

    const { share, page } = await openShare({ Album: { "old.txt": "already here" } });
    const [chooser] = await Promise.all([
      page.waitForEvent("filechooser"),
      page.getByRole("button", { name: "Choose a folder to upload" }).click(),
    ]);
    await chooser.setFiles(album);
    await shown(page, "\u2705 Upload complete");

    // Names get the same safe-name rule as uploaded files: leading dots go.
    const expected = filesUnder(album).map((f) => f.replace(/^\.hidden:/, "hidden:"));
    assert.deepEqual(filesUnder(join(share, "Album (1)")), expected.sort());
    assert.deepEqual(filesUnder(join(share, "Album")), ["old.txt: already here"], "the old folder is left alone");
    assert.equal(await text(page.locator("#tree")), "Album (1): 153 of 153 files");
    const log = await xhrLog(page);
    const { creations, patches } = endpoints(log);
    assert.equal(creations.length, 153);
    assert.equal(patches.length, 0, "small files go whole in their creating request");
    await page.locator(".rows a.nm", { hasText: "Album (1)" }).waitFor();
  });
});

describe("a folder or a selection as one zip", () => {
  const tree = {
    "Album": { "a.jpg": "a", "2024": { "b.jpg": "b" }, "日本": { "c.txt": "c" }, "empty": { ".keep-out": "hidden" } },
    "notes.txt": "n",
  };

  it("downloads the folder shown, named after it, through the browser's downloads", async () => {
    const { page } = await openShare(tree);
    await page.locator(".rows a.nm", { hasText: "Album" }).click();
    await page.locator(".crumbs", { hasText: "Album" }).waitFor();
    const [download] = await Promise.all([
      page.waitForEvent("download"),
      page.getByRole("link", { name: "Download folder (.zip)" }).click(),
    ]);
    assert.equal(download.suggestedFilename(), "Album.zip");
    assert.deepEqual(zipEntries(await download.path()), [
      "Album/",
      "Album/2024/",
      "Album/2024/b.jpg",
      "Album/a.jpg",
      "Album/empty/",
      "Album/日本/",
      "Album/日本/c.txt",
    ]);
  });

  it("downloads the entries ticked, a folder among them, as Selection.zip", async () => {
    const { page } = await openShare(tree);
    const download = page.getByRole("button", { name: "Download selected (.zip)" });
    assert.equal(await download.count(), 0, "nothing to download before a box is ticked");
    await page.getByRole("checkbox", { name: "Select Album" }).check();
    await page.getByRole("checkbox", { name: "Select notes.txt" }).check();
    const [saved] = await Promise.all([page.waitForEvent("download"), download.click()]);
    assert.equal(saved.suggestedFilename(), "Selection.zip");
    const names = zipEntries(await saved.path());
    assert.ok(names.includes("notes.txt") && names.includes("Album/2024/b.jpg"), names.join(", "));
    assert.equal(await page.getByRole("checkbox", { name: "Select all" }).isChecked(), true);
  });
});
