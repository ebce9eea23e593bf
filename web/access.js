// The access key, when this computer asks for one: it comes in the address's fragment (where the
// QR code and the shown addresses carry it) or typed by the user, and is traded once for a
// cookie, in a request body, never in an address.
/* exported keyInFragment, tradeKey, keyedURL */

// The key of a fragment "#key=…", or "" when it carries none.
function keyInFragment(hash) {
  var found = /^#(?:[^&]*&)*key=([^&]*)/.exec(hash || "");
  if (!found) return "";
  try {
    return decodeURIComponent(found[1]).trim();
  } catch (e) {
    return "";
  }
}

// `url` with the key in its fragment, or as it is without a key.
function keyedURL(url, key) {
  return key ? url + "/#key=" + encodeURIComponent(key) : url;
}

// Trades `key` for the cookie through `request` (fetch). Resolves "ok", "wrong" (refused),
// "wait" (too many wrong keys from here: refused for a minute) or "unreachable".
function tradeKey(request, key) {
  return request("/lanfile/key", { method: "POST", headers: { "Content-Type": "text/plain" }, body: key }).then(
    function (reply) {
      if (reply.ok) return "ok";
      return reply.status === 429 ? "wait" : "wrong";
    },
    function () {
      return "unreachable";
    },
  );
}
