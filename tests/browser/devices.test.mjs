// Device identity and name, presence polling, and sending files from one browser to another.
import { describe, it, afterEach, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import {
  newContext,
  openPage,
  gotoApp,
  teardown,
  closeBrowser,
  text,
  watchStatus,
  statusLog,
  throttleUploads,
  until,
  pauseClock,
  CLOCK_START,
  PATIENCE,
} from "./lib/engines.mjs";
import { startServer, scratch } from "./lib/program.mjs";

afterEach(teardown);
after(closeBrowser);

const ID = /^c[0-9a-z]{12}$/;
const storage = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);
const devicesBlock = (page) => page.locator(".block", { hasText: "\uD83D\uDD01 Online devices" });
const deviceRows = (page) => devicesBlock(page).locator("ul.files > li:not(.empty) .nm");

async function sharedServer() {
  return startServer({ root: scratch() });
}

describe("device identity", () => {
  const agents = [
    [
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Mobile/15E148 Safari/604.1",
      "iPhone",
    ],
    [
      "Mozilla/5.0 (iPad; CPU OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Mobile/15E148 Safari/604.1",
      "iPad",
    ],
    [
      "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Mobile Safari/537.36",
      "Android",
    ],
    [
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Safari/605.1.15",
      "Mac",
    ],
    [
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36",
      "Windows",
    ],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36", "Linux"],
    ["TestAgent/1.0 (KHTML, like Gecko)", "Device"],
  ];

  it("makes a new id and a default name from the user agent", async () => {
    const server = await sharedServer();
    for (const [userAgent, base] of agents) {
      const context = await newContext(server, { userAgent });
      const page = await openPage(context, server.url);
      const field = devicesBlock(page).locator("input[type=text]");
      await field.waitFor();
      const id = await storage(page, "lanfx_id");
      assert.match(id, ID);
      assert.equal(await field.inputValue(), `${base}-${id.slice(1, 5).toUpperCase()}`, userAgent);
      assert.equal(await storage(page, "lanfx_name"), null, "the default name is not stored");
      await context.close();
    }
  });

  it("keeps a stored id and derives the name from it", async () => {
    const server = await sharedServer();
    const context = await newContext(server, { userAgent: agents[2][0] });
    await context.addInitScript(() => {
      if (!localStorage.getItem("lanfx_id")) localStorage.setItem("lanfx_id", "c4f9kqz81ab3x");
    });
    const page = await openPage(context, server.url);
    const field = devicesBlock(page).locator("input[type=text]");
    await field.waitFor();
    assert.equal(await field.inputValue(), "Android-4F9K");
    await gotoApp(page, server.url);
    assert.equal(await storage(page, "lanfx_id"), "c4f9kqz81ab3x");
    const poll = await page.waitForRequest((r) => r.url().endsWith("/lanfile/poll"));
    assert.equal(poll.postData(), JSON.stringify({ id: "c4f9kqz81ab3x", name: "Android-4F9K" }));
    assert.equal(poll.headers()["content-type"], "application/json");
  });

  it("works for the page's life when storage is unavailable", async () => {
    const server = await sharedServer();
    const blocked = await newContext(server);
    await blocked.addInitScript(() => {
      Object.defineProperty(window, "localStorage", {
        get() {
          throw new DOMException("storage disabled", "SecurityError");
        },
      });
    });
    const page = await blocked.newPage();
    const polls = [];
    page.on("request", (r) => {
      if (r.url().endsWith("/lanfile/poll")) polls.push(JSON.parse(r.postData()));
    });
    await gotoApp(page, server.url);
    const field = devicesBlock(page).locator("input[type=text]");
    await field.waitFor();
    await until(() => polls.length >= 1);
    const { id, name } = polls[0];
    assert.match(id, ID);
    assert.equal(name, `Linux-${id.slice(1, 5).toUpperCase()}`);
    assert.equal(await field.inputValue(), name);

    // Renaming still works; the other device sees it.
    const other = await openPage(await newContext(server), server.url);
    await field.fill("Kiosk");
    await field.press("Enter");
    await deviceRows(other)
      .filter({ hasText: /^Kiosk$/ })
      .waitFor();
    assert.ok(
      polls.every((p) => p.id === id),
      "one id for the page's life",
    );
  });

  it("commits names by the rules", async () => {
    const server = await sharedServer();
    const context = await newContext(server);
    // The clock stands still, so no timer can send the poll that follows a commit: the commit must.
    await pauseClock(context);
    const page = await openPage(context, server.url);
    const field = devicesBlock(page).locator("input[type=text]");
    await field.waitFor();
    const id = await storage(page, "lanfx_id");
    const fallback = `Linux-${id.slice(1, 5).toUpperCase()}`;
    const cases = [
      ["  Pixel 8  ", "Pixel 8"],
      ["     ", fallback],
      ["n".repeat(45), "n".repeat(40)],
      ["\u00e9".repeat(39) + "\uD83D\uDE00", "\u00e9".repeat(39) + "\uD83D"],
    ];
    for (const [typed, expected] of cases) {
      const polled = page.waitForRequest(
        (r) => r.url().endsWith("/lanfile/poll") && JSON.parse(r.postData()).name === expected,
      );
      // The field takes 40 characters at most; set the value directly to reach the commit's own cut.
      await field.evaluate((el, value) => {
        el.value = value;
        el.dispatchEvent(new Event("input", { bubbles: true }));
        el.dispatchEvent(new Event("change", { bubbles: true }));
      }, typed);
      const poll = await polled;
      assert.equal(await field.inputValue(), expected, JSON.stringify(typed));
      assert.equal(await storage(page, "lanfx_name"), expected);
      assert.equal(JSON.parse(poll.postData()).id, id);
    }
    // The stored name comes back after a reload.
    await gotoApp(page, server.url);
    await field.waitFor();
    assert.equal(await field.inputValue(), cases.at(-1)[1]);
  });
});

describe("presence", () => {
  it("polls every 2 s while visible and not while hidden", async () => {
    const server = await startServer();
    const context = await newContext(server);
    await pauseClock(context);
    // When the page sends each poll, by its own clock: exact, where the network's events come later.
    await context.addInitScript(() => {
      const send = window.fetch;
      window.__polls = [];
      window.fetch = function (url) {
        if (String(url).endsWith("/lanfile/poll")) window.__polls.push(Date.now());
        return send.apply(this, arguments);
      };
    });
    const page = await context.newPage();
    const sent = [];
    page.on("request", (r) => {
      if (r.url().endsWith("/lanfile/poll")) sent.push(r);
    });
    await gotoApp(page, server.url);
    const polls = async () => (await page.evaluate(() => window.__polls)).map((t) => t - CLOCK_START);
    const setHidden = (hidden) =>
      page.evaluate((h) => {
        if (h) Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
        else delete document.hidden;
      }, hidden);

    let expected = [0];
    assert.deepEqual(await polls(), expected, "one poll at mount");
    // [ms the clock moves on, hidden meanwhile, polls sent meanwhile in ms after mount]
    const steps = [
      [1999, false, []],
      [1, false, [2000]],
      [4000, false, [4000, 6000]],
      [6000, true, []],
      [1999, false, []],
      [1, false, [14000]],
    ];
    for (const [advance, hidden, due] of steps) {
      await setHidden(hidden);
      await page.clock.runFor(advance);
      expected = [...expected, ...due];
      assert.deepEqual(await polls(), expected, `after ${advance} ms more, ${hidden ? "hidden" : "visible"}`);
    }
    await until(() => sent.length === expected.length, PATIENCE, "every poll on the network");
  });

  it("shows two tabs of one browser as one device", async () => {
    const server = await sharedServer();
    const first = await newContext(server);
    const tabA = await openPage(first, server.url);
    const tabB = await openPage(first, server.url);
    const other = await openPage(await newContext(server), server.url);
    assert.equal(await storage(tabA, "lanfx_id"), await storage(tabB, "lanfx_id"));

    const count = (page) => text(devicesBlock(page).locator(".root > span").last());
    for (const page of [tabA, tabB, other]) {
      await devicesBlock(page).getByText("\u00B7 1 online").waitFor();
      assert.equal(await count(page), "\u00B7 1 online");
      assert.equal(await deviceRows(page).count(), 1);
    }
  });
});

describe("sending to another device", () => {
  it("sends a file that the other device receives once", async () => {
    const server = await sharedServer();
    const alice = await openPage(await newContext(server), server.url);
    const bob = await openPage(await newContext(server), server.url);
    const bobId = await storage(bob, "lanfx_id");
    const bobName = await devicesBlock(bob).locator("input[type=text]").inputValue();

    const aliceField = devicesBlock(alice).locator("input[type=text]");
    await aliceField.fill("Ann's phone & co");
    await aliceField.press("Enter");
    await deviceRows(bob)
      .filter({ hasText: /^Ann's phone & co$/ })
      .waitFor();
    await deviceRows(alice).filter({ hasText: bobName }).waitFor();
    assert.equal(await bob.locator(".block", { hasText: "Received files" }).count(), 0);

    await watchStatus(alice);
    await throttleUploads(alice, 1024 * 1024);
    const payload = Buffer.alloc(1536 * 1024);
    for (let i = 0; i < payload.length; i++) payload[i] = (i * 7 + 3) & 0xff;
    const sent = alice.waitForRequest((r) => r.url().includes("/lanfile/send"));
    const [chooser] = await Promise.all([
      alice.waitForEvent("filechooser"),
      devicesBlock(alice).locator("li", { hasText: bobName }).getByRole("button", { name: "Send file" }).click(),
    ]);
    assert.equal(chooser.isMultiple(), true);
    await chooser.setFiles([{ name: "photo 1.jpg", mimeType: "image/jpeg", buffer: payload }]);
    const request = await sent;
    const query = new URL(request.url()).searchParams;
    assert.deepEqual(
      [...query],
      [
        ["to", bobId],
        ["from", "Ann's phone & co"],
      ],
    );
    // Shown for 1500 ms only: the record of the status line keeps it for a busy machine.
    await alice.waitForFunction(() => window.__status.some((e) => e.text === "\u2705 Send complete"));
    const progress = (await statusLog(alice)).map((e) => e.text).filter((t) => t.startsWith("Send"));
    assert.ok(progress.length > 0, "progress was reported");
    for (const t of progress) assert.match(t, /^Sending\u2026 \d{1,3}%$/);

    const received = bob.locator(".block", { hasText: "\uD83D\uDCE5 Received files" });
    await received.waitFor();
    assert.equal(
      await text(received.locator(".bh")),
      "\uD83D\uDCE5 Received files Click \u201cDownload\u201d to save to this device",
    );
    const row = received.locator("li");
    assert.equal(await text(row), "\uD83D\uDCC4 photo 1.jpg from Ann's phone & co \u00B7 1.5 MB Download");
    // The received-files block sits above the devices block.
    const titles = await bob.locator(".block .ttl").allInnerTexts();
    assert.ok(titles.indexOf("\uD83D\uDCE5 Received files") < titles.indexOf("\uD83D\uDD01 Online devices"));

    const link = row.getByRole("link", { name: "Download" });
    assert.match(await link.getAttribute("href"), /^\/lanfile\/receive\?tid=xfer-\d+\.bin$/);
    const [download] = await Promise.all([bob.waitForEvent("download"), link.click()]);
    assert.equal(download.suggestedFilename(), "photo 1.jpg");
    assert.ok(readFileSync(await download.path()).equals(payload), "bytes match");
    await received.waitFor({ state: "detached" });
  });
});
