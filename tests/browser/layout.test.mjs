// The two layouts (no shared folder / a shared folder), their texts, the address block and Copy.
import { describe, it, afterEach, after } from "node:test";
import assert from "node:assert/strict";
import { newContext, openPage, teardown, closeBrowser, text, pauseClock } from "./lib/engines.mjs";
import { startServer, scratch, writeTree } from "./lib/program.mjs";

afterEach(teardown);
after(closeBrowser);

const NO_FOLDER_TEXT =
  "No shared folder chosen yet. " +
  "Click \u201cChoose folder\u201d in the top right to pick a directory \u2014 phones can then " +
  "browse/download files inside it, and uploaded files land here too. " +
  "(The dialog opens on the computer running Harlume.) Choose shared folder";

/** Answers /lanfile/info from the real server but with the given LAN addresses. */
async function withAddresses(page, ips) {
  await page.route("**/lanfile/info", async (route) => {
    const response = await route.fetch();
    const info = await response.json();
    await route.fulfill({ response, json: { ...info, ips } });
  });
}

describe("without a shared folder", () => {
  for (const path of ["/", "/lanfile"]) {
    it(`shows only the top bar and the no-folder block at ${path}`, async () => {
      const server = await startServer();
      const context = await newContext(server);
      const page = await context.newPage();
      const polled = page.waitForRequest((r) => r.url().endsWith("/lanfile/poll"));
      await page.goto(server.origin + path);
      await page.locator("#app:not([v-cloak])").waitFor();

      assert.equal(await page.title(), "Harlume \u2014 Local File Transfer");
      assert.equal(await text(page.locator(".bar h1")), "\uD83D\uDCC1 Local File Transfer");
      assert.equal(await text(page.locator(".bar button")), "Choose folder");
      assert.equal(await page.locator(".bar code").count(), 0);
      assert.doesNotMatch(await text(page.locator(".bar")), /Shared folder/);

      assert.equal(await page.locator(".block").count(), 1);
      assert.equal(await page.locator(".bh").count(), 0);
      assert.equal(await text(page.locator(".block .bd.empty")), NO_FOLDER_TEXT);
      assert.equal(await page.locator("#zone").count(), 0);
      assert.equal(await page.locator("button.go").innerText(), "Choose shared folder");

      // Still an online device for the others.
      await polled;
    });
  }

  it("loads the palette first and the library before the application script", async () => {
    const server = await startServer();
    const context = await newContext(server);
    const page = await openPage(context, server.url);
    const order = await page.evaluate(() => {
      const head = [...document.head.children].map((e) =>
        e.tagName === "SCRIPT"
          ? e.src
            ? "script:" + e.getAttribute("src")
            : "script:theme"
          : e.tagName === "LINK"
            ? "link:" + e.getAttribute("href")
            : e.tagName.toLowerCase(),
      );
      const body = [...document.body.children].map((e) =>
        e.tagName === "SCRIPT" ? (e.src ? "script:" + e.getAttribute("src") : "script:inline") : "#" + e.id,
      );
      return {
        head,
        body,
        lang: document.documentElement.lang,
        viewport: document.querySelector("meta[name=viewport]").content,
        charset: document.characterSet,
      };
    });
    assert.deepEqual(
      order.head.filter((e) => e !== "meta"),
      ["title", "script:theme", "link:/theme.css", "style"],
    );
    assert.deepEqual(order.body, ["#app", "script:/vue.global.js", "script:inline"]);
    assert.equal(order.lang, "en");
    assert.equal(order.charset, "UTF-8");
    assert.equal(order.viewport, "width=device-width,initial-scale=1,viewport-fit=cover");
  });
});

describe("with a shared folder", () => {
  it("shows the folder in the top bar and the address, devices and files blocks", async () => {
    const share = scratch();
    writeTree(share, { "a.txt": "a" });
    const server = await startServer({ root: share });
    const context = await newContext(server);
    const page = await openPage(context, server.url);
    await page.locator(".bar code").waitFor();

    assert.equal(
      await text(page.locator(".bar")),
      `\uD83D\uDCC1 Local File Transfer Shared folder ${share} Change folder`,
    );
    assert.equal(await page.locator(".bar code").innerText(), share);

    const headers = await page
      .locator(".block .bh")
      .evaluateAll((els) =>
        els.map((e) => [e.querySelector(".ttl").textContent.trim(), e.querySelector(".desc").textContent.trim()]),
      );
    assert.deepEqual(headers, [
      [
        "\uD83D\uDCE1 Open in your phone's browser",
        "Must be on the same WiFi. Once multiple devices connect, they can also send files directly to each other (below).",
      ],
      [
        "\uD83D\uDD01 Online devices",
        "Click \u201cSend file\u201d to send directly to a device (phone\u2194phone works too)",
      ],
      [
        "\uD83D\uDCC2 Files",
        "Drag files onto the dashed box below to upload to the current folder; click a filename to download",
      ],
    ]);
    assert.equal(await page.locator(".bd.empty").count(), 0, "no-folder block gone");

    const nameRow = page.locator(".root");
    assert.match(await text(nameRow), /^This device's name · No other devices$/);
    const field = nameRow.locator("input[type=text]");
    assert.equal(await field.getAttribute("placeholder"), "Name this device");
    assert.equal(await field.getAttribute("maxlength"), "40");
    assert.equal(
      await text(page.locator(".block").nth(1).locator("li.empty")),
      "No other devices yet. Have someone open the address above in their browser and they'll show up here.",
    );

    assert.equal(await text(page.locator(".crumbs")), "\uD83C\uDFE0 Root");
    assert.equal(await text(page.locator("#zone")), "Drag files here, or Choose files to upload Uploading to: /");
    assert.equal(await page.locator("#bar-wrap").isVisible(), false);
    assert.equal(await page.locator("#st").innerText(), "");
    assert.equal(await page.locator("input[type=file].hide").count(), 2);
  });

  const addressCases = [
    { name: "no LAN address", ips: null },
    { name: "one LAN address", ips: ["192.168.1.20"] },
    { name: "two LAN addresses", ips: ["10.0.0.5", "192.168.1.20"] },
  ];
  for (const { name, ips } of addressCases) {
    it(`address block with ${name}`, async () => {
      const server = await startServer({ root: scratch() });
      const context = await newContext(server);
      const page = await context.newPage();
      await withAddresses(page, ips);
      await page.goto(server.url);
      const body = page.locator(".block").first().locator(".bd");
      await page.locator(".bar code").waitFor();

      if (!ips) {
        assert.equal(
          await text(body),
          "No LAN address detected. Make sure this computer is connected to WiFi or wired network.",
        );
        assert.equal(await body.locator(".addr").count(), 0);
        assert.equal(await body.locator("img").count(), 0);
        return;
      }
      const urls = ips.map((ip) => `http://${ip}:${server.port}`);
      const chips = await body.locator(".addr").evaluateAll((els) =>
        els.map((e) => ({
          text: e.querySelector("a.u").textContent.trim(),
          href: e.querySelector("a.u").getAttribute("href"),
          target: e.querySelector("a.u").getAttribute("target"),
          button: e.querySelector("button").textContent.trim(),
        })),
      );
      assert.deepEqual(
        chips,
        urls.map((u) => ({ text: u, href: u, target: "_blank", button: "Copy" })),
      );

      const qr = body.locator("img.qr");
      assert.equal(await qr.getAttribute("src"), "/lanfile/qr?data=" + encodeURIComponent(urls[0]));
      assert.equal(await qr.getAttribute("alt"), "Scan to open");
      const hint = "If it won't scan, try one of the other addresses above";
      const expected =
        `Scan with your phone camera / browser to open directly ${urls[0]}` + (ips.length > 1 ? ` ${hint}` : "");
      assert.equal(await text(body.locator(".qrbox > div")), expected);
      // The QR image is served by the program itself as a 240-pixel PNG.
      await page.waitForFunction(() => {
        const img = document.querySelector("img.qr");
        return img.complete && img.naturalWidth > 0;
      });
      assert.equal(await qr.evaluate((img) => img.naturalWidth), 240);
    });
  }

  it("keeps the QR code on white in the dark palette", async () => {
    const server = await startServer({ root: scratch() });
    const context = await newContext(server);
    await context.addInitScript(() => localStorage.setItem("theme", "dark"));
    const page = await context.newPage();
    await withAddresses(page, ["192.168.1.20"]);
    await page.goto(server.url);
    const qr = page.locator("img.qr");
    await qr.waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
    assert.equal(await qr.evaluate((e) => getComputedStyle(e).backgroundColor), "rgb(255, 255, 255)");
    assert.deepEqual(await qr.evaluate((e) => [e.offsetWidth, e.offsetHeight]), [148, 148]);
  });

  // Without the asynchronous clipboard (a phone on plain http) the page copies through a selected,
  // temporary field; the button says whether that worked.
  const copyCases = [
    { name: "with the clipboard interface", clipboard: true, label: "Copied" },
    { name: "through the copy command", clipboard: false, label: "Copied" },
    { name: "when the copy command refuses", clipboard: false, execCommand: "false", label: "Copy failed" },
    { name: "when the copy command throws", clipboard: false, execCommand: "throw", label: "Copy failed" },
  ];
  for (const { name, clipboard, execCommand, label } of copyCases) {
    it(`Copy reads "${label}" for 1200 ms ${name}`, async () => {
      const server = await startServer({ root: scratch() });
      const context = await newContext(server);
      if (clipboard) await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.origin });
      else
        await context.addInitScript(() => {
          delete Object.getPrototypeOf(navigator).clipboard;
        });
      if (execCommand) {
        await context.addInitScript((how) => {
          document.execCommand = () => {
            if (how === "throw") throw new DOMException("no", "SecurityError");
            return false;
          };
        }, execCommand);
      }
      await pauseClock(context);
      const page = await context.newPage();
      await withAddresses(page, ["192.168.1.20", "10.0.0.5"]);
      await page.goto(server.url);
      const button = page.locator(".addr button").nth(1);
      await button.waitFor();
      if (clipboard) await page.evaluate(() => navigator.clipboard.writeText("before"));
      else assert.equal(await page.evaluate(() => "clipboard" in navigator), false);

      await button.evaluate((b) => {
        window.__copyLog = [];
        window.__copied = [];
        new MutationObserver(() => window.__copyLog.push(b.textContent)).observe(b, {
          childList: true,
          characterData: true,
          subtree: true,
        });
        // What the copy command took: the selected part of the focused field.
        document.addEventListener("copy", (e) => {
          const f = e.target;
          const rect = f.getBoundingClientRect();
          window.__copied.push({
            text: f.value.slice(f.selectionStart, f.selectionEnd),
            readOnly: f.readOnly,
            offScreen: rect.right <= 0 || rect.left >= innerWidth,
          });
        });
      });
      // The clock stands still from the click on; the label turns back when it has moved 1200 ms.
      await button.click();
      assert.equal(await button.innerText(), label);
      assert.equal(await page.locator(".addr button").first().innerText(), "Copy", "only the clicked button changes");
      await page.clock.runFor(1199);
      assert.equal(await button.innerText(), label, "1 ms before the 1200 ms are up");
      await page.clock.runFor(1);
      assert.equal(await button.innerText(), "Copy", "when the 1200 ms are up");
      const { log, copied, fields } = await page.evaluate(() => ({
        log: window.__copyLog,
        copied: window.__copied,
        fields: document.querySelectorAll("textarea, input:not([type=file]):not(.root input)").length,
      }));
      assert.deepEqual(log, [label, "Copy"]);
      assert.equal(fields, 0, "the temporary field is gone");

      const url = `http://10.0.0.5:${server.port}`;
      if (clipboard) {
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), url);
        assert.deepEqual(copied, []);
      } else if (!execCommand) {
        assert.deepEqual(copied, [{ text: url, readOnly: true, offScreen: true }]);
      }
    });
  }
});

describe("requests", () => {
  it("asks nothing of any other origin", async () => {
    const share = scratch();
    writeTree(share, { sub: { "f.txt": "f" } });
    const server = await startServer({ root: share });
    const context = await newContext(server);
    const page = await context.newPage();
    await withAddresses(page, ["192.168.1.20"]);
    await page.goto(server.url);
    await page.waitForFunction(() => document.querySelector("img.qr")?.complete);
    await page.locator("a.nm", { hasText: "sub" }).click();
    await page.getByText("f.txt").waitFor();
    await page.waitForRequest((r) => r.url().endsWith("/lanfile/poll"));

    const seen = context.requests.map((r) => new URL(r.url()));
    assert.deepEqual([...new Set(seen.map((u) => u.origin))], [server.origin]);
    const paths = new Set(seen.map((u) => u.pathname));
    for (const p of [
      "/",
      "/theme.css",
      "/vue.global.js",
      "/lanfile/info",
      "/lanfile/poll",
      "/lanfile/list",
      "/lanfile/qr",
    ]) {
      assert.ok(paths.has(p), `requested ${p}`);
    }
  });
});
