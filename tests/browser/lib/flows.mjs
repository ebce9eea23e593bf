// The flows that every browser engine must carry: each *.engine test file runs them in one
// engine through the driver surface of engines.mjs. The Chromium-only files test the details.
import { describe, it, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { launchEngine, teardown, until, recordStatus, recordXhr, PATIENCE, PHONE } from "./engines.mjs";
import { startServer, startLink, scratch, writeTree, fakeZenity } from "./program.mjs";

const urlOf = (server, device) => `http://${device.host}:${server.port}/`;

/** Rows of the files listing as [icon, name, size text]. */
function listingRows() {
  return [...document.querySelectorAll(".block:last-child ul.files > li")].map((li) =>
    li.classList.contains("empty")
      ? ["", li.textContent.trim(), ""]
      : [
          li.querySelector(".ico").textContent,
          li.querySelector(".nm").textContent.trim(),
          li.querySelector(".sz") ? li.querySelector(".sz").textContent : "",
        ],
  );
}
const crumbsText = () => [...document.querySelectorAll(".crumbs a")].map((a) => a.textContent).join("/");
const statusText = () => document.getElementById("st").textContent;

/** Every text the status line has shown since recordStatus ran. */
const statusTexts = () => window.__status.map((e) => e.text);
/**
 * The status line has shown `text` since recordStatus ran. A success shows for 1500 ms only: on a
 * busy machine a look at the line now and then can miss it, the record cannot.
 */
const statusShown = (text) => window.__status.some((e) => e.text === text);

/** The file chooser is opened by script; the driver sets files on it instead of a dialog. */
function stubChooserDialogs() {
  window.__choosers = [];
  HTMLInputElement.prototype.click = function () {
    window.__choosers.push(this.className);
  };
}

/** The choosers opened so far, once the click has reached the page (WebDriver's click may return first). */
async function choosersOpened(page) {
  return page.waitFor(() => window.__choosers.length && window.__choosers, null, { what: "a file chooser to open" });
}

async function fileOf(dir, name, bytes) {
  const path = join(dir, name);
  writeFileSync(path, bytes);
  return path;
}

function pattern(length, seed) {
  const bytes = Buffer.alloc(length);
  for (let i = 0; i < length; i++) bytes[i] = (i * 31 + seed + (i >> 8)) & 0xff;
  return bytes;
}

export function defineFlows(engineName) {
  let engine = null;
  before(async () => {
    engine = await launchEngine(engineName);
  });
  afterEach(async () => {
    if (engine) await engine.reset();
    await teardown();
  });
  after(async () => {
    if (engine) await engine.close();
  });

  async function openShare(tree, options) {
    const share = scratch();
    writeTree(share, tree);
    const server = await startServer({ root: share });
    const device = engine.device();
    const page = await device.open(urlOf(server, device), options);
    await page.waitFor(() => document.querySelectorAll(".block:last-child ul.files > li").length > 0);
    return { share, server, device, page };
  }

  describe(`${engineName}: browsing`, () => {
    it("lists non-ASCII names as the server does, and walks by links, breadcrumbs and keys", async () => {
      const folder = "Ünïcødé 文件夹";
      const { page } = await openShare({
        [folder]: { "inner": { "deep.txt": "d" }, "naïve.txt": "n" },
        "émoji 🎉.txt": "x",
        "zeta.bin": Buffer.alloc(1536),
        "Ärger.md": "",
      });
      const expected = await page.eval(async () => {
        const j = await (await fetch("/lanfile/list?path=")).json();
        return j.dirs.map((d) => ["📂", d.name, ""]).concat(j.files.map((f) => ["📄", f.name, null]));
      });
      await page.waitFor(
        (n) => document.querySelectorAll(".block:last-child ul.files > li").length === n,
        expected.length,
      );
      const rows = await page.eval(listingRows);
      assert.deepEqual(
        rows.map((r) => r.slice(0, 2)),
        expected.map((r) => r.slice(0, 2)),
      );
      assert.deepEqual(rows.map((r) => r[1]).sort(), [folder, "émoji 🎉.txt", "zeta.bin", "Ärger.md"].sort());
      assert.equal(rows.find((r) => r[1] === "zeta.bin")[2], "1.5 KB");

      await page.click("ul.files a.nm", { text: folder });
      await page.waitFor(() => document.body.textContent.includes("naïve.txt"));
      assert.equal(await page.eval(crumbsText), `🏠 Root/${folder}`);
      assert.deepEqual(
        (await page.eval(listingRows)).map((r) => r[1]),
        ["Up one level", "inner", "naïve.txt"],
      );

      // Folder links are reachable from the keyboard, and Enter opens them.
      assert.equal(
        await page.eval(() => {
          const link = [...document.querySelectorAll("ul.files a.nm")].find((a) => a.textContent === "inner");
          link.focus();
          return document.activeElement === link;
        }),
        true,
        "a folder link takes the focus",
      );
      await page.press("ul.files a.nm", "Enter", { text: "inner" });
      await page.waitFor(() => document.body.textContent.includes("deep.txt"));
      assert.equal(await page.eval(crumbsText), `🏠 Root/${folder}/inner`);

      await page.click(".crumbs a", { text: folder });
      await page.waitFor(() => document.body.textContent.includes("naïve.txt"));
      await page.click("ul.files a.nm", { text: "Up one level" });
      await page.waitFor(() => document.body.textContent.includes("zeta.bin"));
      assert.equal(await page.eval(crumbsText), "🏠 Root");
      assert.equal(
        await page.eval(() => location.pathname + location.search + location.hash),
        "/",
        "the page stays where it is",
      );
    });

    it("downloads the bytes of a file through its link", async () => {
      const name = "résumé 100% 文件.txt";
      const bytes = pattern(300000, 5);
      const { page } = await openShare({ [name]: bytes });
      const got = await page.download("ul.files a.nm", { text: name });
      // Firefox saves a name holding "%" with "_" in its place (its own rule).
      assert.equal(got.name, engineName === "firefox" ? name.replace(/%/g, "_") : name);
      assert.ok(got.bytes.equals(bytes), `${got.bytes.length} bytes received of ${bytes.length}`);
      assert.equal(await page.eval(crumbsText), "🏠 Root", "the page stays");
    });

    it("wraps long names on a phone-width page", async () => {
      const long = "x".repeat(160) + ".txt";
      const deep = "folder-with-a-rather-long-name-" + "y".repeat(60);
      const { page } = await openShare({ [long]: "l", [deep]: { [deep]: { "f.txt": "f" } } }, { phone: true });
      assert.equal(await page.eval(() => window.innerWidth), PHONE.width);
      await page.click("ul.files a.nm", { text: deep });
      await page.waitFor((want) => [...document.querySelectorAll(".crumbs a")].length === want, 2);
      await page.click("ul.files a.nm", { text: deep });
      await page.waitFor(() => document.body.textContent.includes("f.txt"));
      const measure = () => ({
        overflow: document.documentElement.scrollWidth - window.innerWidth,
        crumbs: document.querySelector(".crumbs").getBoundingClientRect().height,
      });
      const inside = await page.eval(measure);
      assert.ok(inside.overflow <= 0, `page is ${inside.overflow}px wider than the phone`);
      assert.ok(inside.crumbs > 30, "the long breadcrumb trail wraps");
      await page.click(".crumbs a", { text: "🏠 Root" });
      await page.waitFor((name) => document.body.textContent.includes(name), long);
      const top = await page.eval((name) => {
        const link = [...document.querySelectorAll("a.nm")].find((a) => a.textContent === name);
        return {
          overflow: document.documentElement.scrollWidth - window.innerWidth,
          height: link.getBoundingClientRect().height,
        };
      }, long);
      assert.ok(top.overflow <= 0, `page is ${top.overflow}px wider than the phone`);
      assert.ok(top.height > 40, "the long name wraps onto several lines");
    });
  });

  describe(`${engineName}: uploading`, () => {
    it("uploads files set on the chooser, with its status texts, then hides the track", async () => {
      const { page, share } = await openShare({ "old.txt": "o" });
      await page.eval(stubChooserDialogs);
      await page.click("#zone button", { text: "Choose files to upload" });
      assert.deepEqual(await choosersOpened(page), ["hide"], "the button opens the chooser");

      const src = scratch();
      const big = pattern(6 * 1024 * 1024, 1);
      const paths = [await fileOf(src, "naïve Ünï.txt", "first file"), await fileOf(src, "big.bin", big)];
      await page.eval(recordStatus);
      await page.eval(recordXhr);
      await page.setFiles("#zone input[type=file]", paths);
      await page.waitFor(statusShown, "✅ Upload complete");
      // A small pick: one multipart request of the folder and the files' bytes read into memory.
      assert.deepEqual(await page.eval(() => window.__xhr.map((r) => `${r.method} ${r.path}`)), [
        "POST /lanfile/upload",
      ]);
      assert.deepEqual(await page.eval(() => window.__formParts), [
        ["path", "string"],
        ["files", "Blob"],
        ["files", "Blob"],
      ]);
      await page.waitFor(() => document.body.textContent.includes("naïve Ünï.txt"));
      assert.deepEqual(readdirSync(share).sort(), ["big.bin", "naïve Ünï.txt", "old.txt"]);
      assert.ok(readFileSync(join(share, "big.bin")).equals(big));
      assert.equal(readFileSync(join(share, "naïve Ünï.txt"), "utf8"), "first file");

      await page.waitFor(() => getComputedStyle(document.getElementById("bar-wrap")).display === "none", null, {
        what: "the track to hide",
      });
      const texts = await page.eval(statusTexts);
      assert.equal(texts.at(-1), "");
      const done = texts.indexOf("✅ Upload complete");
      assert.ok(done >= 0, texts.join(" | "));
      for (const t of texts.slice(0, done)) assert.match(t, /^Uploading… (\d|[1-9]\d|100)%$/);
      assert.equal(await page.eval(() => document.getElementById("bar").style.width), "0px");
    });

    it("uploads a pick of 32 MiB or more chunk by chunk and resumes after a cut", async () => {
      const share = scratch();
      writeTree(share, { "old.txt": "o" });
      const server = await startServer({ root: share });
      const link = await startLink(server, { bytesPerSecond: 16 * 1024 * 1024 });
      const device = engine.device();
      const page = await device.open(urlOf(link, device));
      await page.eval(recordXhr);
      await page.eval(recordStatus);
      const bytes = randomBytes(40 * 1024 * 1024);
      const path = await fileOf(scratch(), "holiday vidéo.mov", bytes);
      // The network goes away in the middle of the second chunk, and comes back once the page has
      // tried again.
      const broken = link.downAfter(12 * 1024 * 1024);
      await page.setFiles("#zone input[type=file]", [path]);
      await broken;
      await until(
        () => link.refused.some((line) => /^(HEAD|PATCH) \/lanfile\/uploads\//.test(line)),
        PATIENCE,
        "the page to try again",
      );
      link.up();
      // A request that the cut left hanging is given up by the page's own 30 s stall guard, and the
      // attempts refused meanwhile lengthen its pause before the next one: allow for both.
      await page.waitFor(statusShown, "✅ Upload complete", { timeout: 150000 });
      await page.waitFor(() => document.body.textContent.includes("holiday vidéo.mov"));
      assert.deepEqual(readdirSync(share).sort(), ["holiday vidéo.mov", "old.txt"]);
      const sum = (b) => createHash("sha256").update(b).digest("hex");
      assert.equal(sum(readFileSync(join(share, "holiday vidéo.mov"))), sum(bytes));

      // Asking for the offset while the network was away failed; those attempts aside, the cut
      // chunk was followed by the question and the rest of the file from there.
      const log = (await page.eval(() => window.__xhr)).filter((r) => r.method !== "HEAD" || r.status !== 0);
      assert.ok(
        log.every((r) => r.path.startsWith("/lanfile/uploads")),
        "no multipart request",
      );
      const cut = log.findIndex((r) => r.status === 0);
      assert.deepEqual(
        log.slice(cut, cut + 3).map((r) => `${r.method} ${r.status}`),
        ["PATCH 0", "HEAD 200", "PATCH 204"],
      );
      assert.ok(Number(log[cut + 1].offset) > 0, "the server kept what arrived before the cut");
      assert.equal(log[cut + 2].headers["upload-offset"], log[cut + 1].offset, "went on where the server stood");
      const patches = log.filter((r) => r.method === "PATCH");
      const sent = patches.reduce((n, r) => n + r.bytes, 0);
      assert.ok(
        sent >= bytes.length && sent - bytes.length <= 8 * 1024 * 1024,
        `${sent - bytes.length} bytes sent again`,
      );
      const texts = await page.eval(statusTexts);
      const done = texts.indexOf("✅ Upload complete");
      for (const t of texts.slice(0, done)) assert.match(t, /^Uploading… (\d|[1-9]\d|100)%$/);
    });

    it("reports an upload that the server refused before reading it as failed with 500", async () => {
      const { page, share } = await openShare({ "a.txt": "a" });
      // The shared folder goes away after the page loaded: the upload has nowhere to land.
      rmSync(share, { recursive: true });
      const path = await fileOf(scratch(), "eight.bin", pattern(8 * 1024 * 1024, 2));
      await page.setFiles("#zone input[type=file]", [path]);
      await page.waitFor(() => /^❌/.test(document.getElementById("st").textContent));
      assert.equal(await page.eval(statusText), "❌ Upload failed: 500");
    });
  });

  describe(`${engineName}: devices`, () => {
    it("two devices see each other; one sends a file that the other receives once", async () => {
      const server = await startServer({ root: scratch() });
      const alice = engine.device("127.0.0.1");
      const bob = engine.device("localhost");
      const a = await alice.open(urlOf(server, alice));
      const b = await bob.open(urlOf(server, bob));
      const nameOf = (page) => page.eval(() => document.querySelector(".root input").value);
      const aliceName = await nameOf(a);
      const bobName = await nameOf(b);
      assert.notEqual(aliceName, bobName, "two devices, two identities");
      const sees = (name) =>
        [...document.querySelectorAll(".block ul.files > li:not(.empty) .nm")].some((e) => e.textContent === name);
      await a.waitFor(sees, bobName, { what: `alice to list ${bobName}` });
      await b.waitFor(sees, aliceName, { what: `bob to list ${aliceName}` });
      assert.equal(await a.eval(() => document.querySelector(".root > span:last-child").textContent), "· 1 online");

      await a.eval(stubChooserDialogs);
      await a.eval(recordStatus);
      await a.click("li button.go", { text: "Send file" });
      assert.deepEqual(await choosersOpened(a), ["hide"]);
      const payload = pattern(1536 * 1024, 9);
      await a.setFiles(".block:not(:last-child) input[type=file]", [await fileOf(scratch(), "photo 1.jpg", payload)]);
      await a.waitFor(statusShown, "✅ Send complete");
      for (const t of (await a.eval(statusTexts)).filter((t) => !t.startsWith("✅"))) {
        assert.match(t, /^Sending… \d{1,3}%$/);
      }

      // The row as a reader sees it; rows are drawn lazily, so its rendered text may come a frame later.
      const inboxRow = () => {
        const block = [...document.querySelectorAll(".block")].find((e) => e.textContent.includes("Received files"));
        return block ? block.querySelector("li").innerText.replace(/\s+/g, " ").trim() : "";
      };
      await b.waitFor(inboxRow, null, { what: "the received file" });
      const row = await b.eval(inboxRow);
      assert.equal(row, `📄 photo 1.jpg from ${aliceName} · 1.5 MB Download`);
      const got = await b.download("a.dl", { text: "Download" });
      assert.equal(got.name, "photo 1.jpg");
      assert.ok(got.bytes.equals(payload), "bytes match");
      await b.waitFor(() => !document.body.textContent.includes("Received files"), null, {
        what: "the received file to leave the list",
      });
    });
  });

  describe(`${engineName}: theme and folder choice`, () => {
    it("takes the theme from storage and follows another page's switch", async () => {
      const server = await startServer();
      const device = engine.device();
      const url = urlOf(server, device);
      const watcher = await device.open(url);
      const look = () => [
        document.documentElement.getAttribute("data-theme"),
        getComputedStyle(document.body).backgroundColor,
      ];
      assert.deepEqual(await watcher.eval(look), [null, "rgb(245, 246, 248)"]);
      await watcher.eval(() => localStorage.setItem("theme", "dark"));
      await watcher.goto(url);
      assert.deepEqual(await watcher.eval(look), ["dark", "rgb(30, 30, 30)"]);

      const setter = await device.open(url);
      await setter.eval(() => localStorage.setItem("theme", "Dark"));
      await watcher.waitFor(() => document.documentElement.getAttribute("data-theme") === null, null, {
        what: "the light set",
      });
      await setter.eval(() => localStorage.setItem("theme", "dark"));
      await watcher.waitFor(() => document.documentElement.getAttribute("data-theme") === "dark", null, {
        what: "the dark set",
      });
      assert.deepEqual(await watcher.eval(look), ["dark", "rgb(30, 30, 30)"]);
    });

    it("turns the no-folder page into a listing through the folder dialog", async () => {
      const zenity = fakeZenity();
      const share = scratch();
      writeTree(share, { "chosen.txt": "c" });
      const server = await startServer({ pathPrepend: zenity.bin });
      const device = engine.device();
      const page = await device.open(urlOf(server, device));
      assert.equal(await page.eval(() => document.querySelectorAll(".block").length), 1);
      assert.match(
        await page.eval(() => document.querySelector(".block").textContent),
        /No shared folder chosen yet\./,
      );
      zenity.answer(share);
      await page.click("button.go", { text: "Choose shared folder" });
      await page.waitFor(() => document.body.textContent.includes("chosen.txt"));
      assert.equal(await page.eval(() => document.querySelector(".bar code").textContent), share);
      assert.equal(await page.eval(() => document.querySelector(".bar button").textContent.trim()), "Change folder");
    });
  });
}
