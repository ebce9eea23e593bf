// The page on a computer that asks for a key: opened at the address its QR code carries, it
// trades the key for a cookie and the key leaves the address bar; opened without it, it asks.
import { describe, it, afterEach, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { teardown, closeBrowser, newContext, openPage, text } from "./lib/engines.mjs";
import { readPortLine, scratch, stopProcess, writeTree } from "./lib/program.mjs";

const KEY = "correct-horse-battery-staple";
const started = [];

afterEach(async () => {
  await Promise.all(started.splice(0).map((child) => stopProcess(child)));
  await teardown();
});
after(closeBrowser);

/** A headless server on an OS-chosen port sharing a small folder, with the key given. */
async function keyedServer() {
  const share = scratch();
  writeTree(share, { "a.txt": "a" });
  const env = { ...process.env, HOME: scratch("harlume-home-"), TMPDIR: scratch("harlume-tmp-") };
  const args = ["-headless", "-addr", "127.0.0.1:0", "-root", share, `-key=${KEY}`];
  const child = spawn(process.env.HARLUME_BINARY, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  started.push(child);
  const port = await readPortLine(child);
  return { origin: `http://127.0.0.1:${port}`, url: `http://127.0.0.1:${port}/` };
}

const listingShown = (page) => page.locator(".rows a.nm", { hasText: "a.txt" }).waitFor();

describe("a computer that asks for a key", () => {
  it("opens at once from the QR code's address, and the key leaves the address bar and every address", async () => {
    const server = await keyedServer();
    const context = await newContext(server);
    const page = await openPage(context, `${server.url}#key=${encodeURIComponent(KEY)}`);
    await listingShown(page);
    assert.equal(page.url(), server.url, "no key left in the address bar");
    const addresses = context.requests.map((r) => r.url());
    assert.ok(addresses.length > 3);
    for (const url of addresses) assert.ok(!url.includes("horse"), `${url} holds the key`);

    const [cookie] = await context.cookies();
    assert.deepEqual(
      { httpOnly: cookie.httpOnly, sameSite: cookie.sameSite, path: cookie.path },
      { httpOnly: true, sameSite: "Strict", path: "/" },
    );
    assert.ok(!cookie.value.includes("horse"), "the cookie is not the key itself");
    const days = (cookie.expires * 1000 - Date.now()) / 86400000;
    assert.ok(days > 29 && days <= 30, `the cookie lasts 30 days, not ${days}`);

    await page.reload();
    await listingShown(page);
  });

  it("asks for the key without it, and works once it is typed", async () => {
    const server = await keyedServer();
    const context = await newContext(server);
    const page = await openPage(context, server.url);
    const prompt = page.locator(".key");
    await prompt.waitFor();
    assert.match(
      await text(prompt),
      /^🔑 This computer asks for a key\. Scan its QR code again, or type the key shown under it\. Open$/u,
    );
    const field = page.getByRole("textbox", { name: "Key" });
    await field.fill("not-the-key-at-all");
    await page.getByRole("button", { name: "Open" }).click();
    await page.getByText("That is not the key. Try again.").waitFor();
    await field.fill(` ${KEY} `);
    await page.getByRole("button", { name: "Open" }).click();
    await listingShown(page);
    assert.equal(await prompt.count(), 0);
  });
});
