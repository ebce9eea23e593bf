// The device id and name by which other devices see this browser, kept in its storage.
/* exported guessName, deviceIdentity */

// Leading base-36 digits of a random number in [0, 1); a short expansion gives fewer.
function randomDigits(random, count) {
  return random()
    .toString(36)
    .slice(2, 2 + count);
}

function guessName(id, userAgent) {
  var ua = userAgent || "";
  var has = function (s) {
    return ua.indexOf(s) !== -1;
  };
  var base = has("iPhone")
    ? "iPhone"
    : has("iPad")
      ? "iPad"
      : has("Android")
        ? "Android"
        : has("Macintosh") || has("Mac OS")
          ? "Mac"
          : has("Windows")
            ? "Windows"
            : has("Linux")
              ? "Linux"
              : "Device";
  return base + "-" + id.slice(1, 5).toUpperCase();
}

// The stored id, or a new one stored at once; the stored name, or a default that is not stored.
function deviceIdentity(storage, userAgent, random) {
  var id = storage.load("lanfx_id");
  if (!id) {
    id = "c" + randomDigits(random, 8) + randomDigits(random, 4);
    storage.store("lanfx_id", id);
  }
  return { id: id, name: storage.load("lanfx_name") || guessName(id, userAgent) };
}
