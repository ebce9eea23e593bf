// The device's id and default name, and storage that may fail.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { loadParts } from "./load.mjs";
import { memoryStorage } from "./fakes.mjs";

const { safeStorage, guessName, deviceIdentity } = loadParts(["storage.js", "identity.js"]);

describe("the default name", () => {
  const cases = [
    ["Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)", "iPhone"],
    ["Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)", "iPad"],
    ["Mozilla/5.0 (Linux; Android 14; Pixel 8)", "Android"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "Mac"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "Windows"],
    ["Mozilla/5.0 (X11; Linux x86_64)", "Linux"],
    ["curl/8.0", "Device"],
    ["", "Device"],
  ];
  for (const [ua, base] of cases) {
    it(`${base} for "${ua}"`, () => assert.equal(guessName("c4f9k0000abcd", ua), `${base}-4F9K`));
  }
});

describe("the device identity", () => {
  const randoms =
    (...values) =>
    () =>
      values.shift();

  it("makes a new id from two random numbers and stores it, but not the default name", () => {
    const storage = memoryStorage();
    const id = deviceIdentity(
      safeStorage(() => storage),
      "Android",
      randoms(0.123456789, 0.987654321),
    );
    assert.equal(id.id, "c" + (0.123456789).toString(36).slice(2, 10) + (0.987654321).toString(36).slice(2, 6));
    assert.match(id.id, /^c[0-9a-z]{12}$/);
    assert.equal(id.name, `Android-${id.id.slice(1, 5).toUpperCase()}`);
    assert.deepEqual([...storage.items.keys()], ["lanfx_id"]);
  });

  it("keeps a short expansion short", () => {
    const id = deviceIdentity(
      safeStorage(() => memoryStorage()),
      "",
      randoms(0.5, 0.25),
    );
    assert.equal(id.id, "ci" + "9");
  });

  it("takes the stored id and name", () => {
    const storage = memoryStorage({ lanfx_id: "cabc", lanfx_name: "Kitchen" });
    assert.deepEqual(
      deviceIdentity(
        safeStorage(() => storage),
        "",
        randoms(),
      ),
      { id: "cabc", name: "Kitchen" },
    );
  });

  it("lives for the page alone when storage throws, or cannot even be reached", () => {
    for (const open of [() => memoryStorage({}, { throws: true }), () => assert.fail("blocked")]) {
      const storage = safeStorage(open);
      const id = deviceIdentity(storage, "Windows", randoms(0.3, 0.7));
      assert.match(id.id, /^c[0-9a-z]+$/);
      assert.equal(id.name, `Windows-${id.id.slice(1, 5).toUpperCase()}`);
      storage.store("lanfx_name", "x");
      assert.equal(storage.load("lanfx_name"), null);
    }
  });
});
