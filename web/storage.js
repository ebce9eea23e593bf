// Browser storage that may be missing or blocked (private modes, sandboxed frames): a read then
// gives null and a write is dropped, so what the page keeps there lasts as long as the page.
/* exported safeStorage */

// `open` returns the storage; even reaching it can throw.
function safeStorage(open) {
  return {
    load: function (key) {
      try {
        return open().getItem(key);
      } catch (e) {
        return null;
      }
    },
    store: function (key, value) {
      try {
        open().setItem(key, value);
      } catch (e) {
        /* keep it in memory only */
      }
    },
  };
}
