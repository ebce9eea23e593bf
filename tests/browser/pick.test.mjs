// Choosing the shared folder through the computer's folder dialog (a fake `zenity` here).
import { describe, it, afterEach, after } from "node:test";
import assert from "node:assert/strict";
import { newContext, openPage, teardown, closeBrowser, text, until, PATIENCE } from "./lib/engines.mjs";
import { startServer, scratch, writeTree, fakeZenity } from "./lib/program.mjs";

afterEach(teardown);
after(closeBrowser);

const crumbs = (page) => text(page.locator(".crumbs"));

/** Clicks a pick button and waits for the server's answer. */
async function pickWith(page, button) {
  const answered = page.waitForResponse((r) => r.url().endsWith("/lanfile/pick"));
  await button.click();
  const response = await answered;
  const request = response.request();
  assert.equal(request.method(), "POST");
  assert.equal(request.postData(), null);
  return response.json();
}

/**
 * Notes every reply body the page reads. The page acts on a reply in promise callbacks of that
 * read, so the first task after the read has finished finds everything done.
 */
async function traceReads(context) {
  await context.addInitScript(() => {
    const json = Response.prototype.json;
    window.__reads = [];
    Response.prototype.json = function () {
      const read = json.call(this);
      window.__reads.push({ url: this.url, read });
      return read;
    };
  });
}
/** Waits until the page has read the reply from `path` and run what it chained on it. */
async function handled(page, path) {
  await page.waitForFunction((p) => window.__reads.some((r) => r.url.endsWith(p)), path);
  await page.evaluate(async (p) => {
    await window.__reads.find((r) => r.url.endsWith(p)).read.catch(() => {});
    await new Promise((r) => setTimeout(r, 0));
  }, path);
}

function collectDialogs(page) {
  const dialogs = [];
  page.on("dialog", (d) => {
    dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
  return dialogs;
}

describe("folder choice", () => {
  it("turns the no-folder page into the folder's listing, and can change folder", async () => {
    const zenity = fakeZenity();
    const first = scratch();
    const second = scratch();
    writeTree(first, { "one.txt": "1" });
    writeTree(second, { "two.txt": "2", "inner": {} });
    const server = await startServer({ pathPrepend: zenity.bin });
    const page = await openPage(await newContext(server), server.url);
    const dialogs = collectDialogs(page);

    zenity.answer(first);
    assert.deepEqual(await pickWith(page, page.getByRole("button", { name: "Choose shared folder" })), {
      ok: true,
      root: first,
    });
    await page.getByText("one.txt").waitFor();
    assert.equal(await page.locator(".bar code").innerText(), first);
    assert.equal(await page.locator(".bar button").innerText(), "Change folder");

    zenity.answer(second);
    await pickWith(page, page.getByRole("button", { name: "Change folder" }));
    await page.getByText("two.txt").waitFor();
    assert.equal(await page.locator(".bar code").innerText(), second);
    assert.equal(await page.getByText("one.txt").count(), 0);
    assert.deepEqual(dialogs, []);
  });

  it("cancelling while a folder is set goes back to its top", async () => {
    const zenity = fakeZenity();
    const share = scratch();
    writeTree(share, { "top.txt": "t", "sub": { "in.txt": "i" } });
    const server = await startServer({ root: share, pathPrepend: zenity.bin });
    const page = await openPage(await newContext(server), server.url);
    await page.locator("a.nm", { hasText: "sub" }).click();
    await page.getByText("in.txt").waitFor();
    assert.equal(await crumbs(page), "\uD83C\uDFE0 Root/sub");

    zenity.cancel();
    assert.deepEqual(await pickWith(page, page.getByRole("button", { name: "Change folder" })), {
      ok: false,
      root: share,
    });
    await page.getByText("top.txt").waitFor();
    assert.equal(await crumbs(page), "\uD83C\uDFE0 Root");
    assert.equal(await page.locator(".bar code").innerText(), share);
  });

  it("cancelling with no folder changes nothing", async () => {
    const zenity = fakeZenity();
    const server = await startServer({ pathPrepend: zenity.bin });
    const context = await newContext(server);
    await traceReads(context);
    const page = await openPage(context, server.url);
    const dialogs = collectDialogs(page);
    zenity.cancel();
    assert.deepEqual(await pickWith(page, page.locator(".bar button")), { ok: false, root: "" });
    await handled(page, "/lanfile/pick");
    assert.equal(await page.locator(".bd.empty").count(), 1);
    assert.equal(await page.locator(".bar button").innerText(), "Choose folder");
    assert.deepEqual(dialogs, []);
  });

  const failures = [
    {
      name: "a plain-text error reply",
      reply: { status: 404, contentType: "text/plain", body: "404 page not found" },
      alert: /^Failed to open folder dialog: .+/,
    },
    { name: "a network failure", abort: true, alert: /^Failed to open folder dialog: .+/ },
    // No dialog program on this computer: the reply's own error text is shown.
    {
      name: "a reply without a folder",
      reply: {
        status: 200,
        contentType: "application/json",
        body: '{"error":"system folder dialog unavailable: no dialog","ok":false}\n',
      },
      alert: /^Failed to open folder dialog: system folder dialog unavailable: no dialog$/,
    },
    {
      name: "a cancelled dialog's reply",
      reply: { status: 200, contentType: "application/json", body: '{"ok":false,"root":""}\n' },
      alert: null,
    },
  ];
  for (const { name, reply, abort, alert } of failures) {
    it(`handles ${name}`, async () => {
      const server = await startServer({ root: scratch() });
      const context = await newContext(server);
      await traceReads(context);
      const page = await openPage(context, server.url);
      await page.locator("#zone").waitFor();
      const dialogs = collectDialogs(page);
      await page.route("**/lanfile/pick", (route) => (abort ? route.abort() : route.fulfill(reply)));
      const settled = abort
        ? page.waitForEvent("requestfailed", (r) => r.url().endsWith("/lanfile/pick"))
        : page.waitForResponse((r) => r.url().endsWith("/lanfile/pick"));
      await page.locator(".bar button").click();
      await settled;
      if (alert) {
        await until(() => dialogs.length === 1, PATIENCE, "an alert");
        assert.match(dialogs[0], alert);
      } else {
        await handled(page, "/lanfile/pick");
        assert.deepEqual(dialogs, []);
      }
      assert.equal(await page.locator("#zone").count(), 1, "the layout stays");
    });
  }
});
