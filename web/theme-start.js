// Runs before the stylesheet so the dark set is in place before the first paint.
(function () {
  var root = document.documentElement;
  function apply(value) {
    if (value === "dark") root.setAttribute("data-theme", "dark");
    else root.removeAttribute("data-theme");
  }
  try {
    if (window.localStorage.getItem("theme") === "dark") apply("dark");
  } catch (e) {
    /* unreadable storage: stay light */
  }
  // Other pages of this origin change the preference; a full clear (key null) is ignored.
  window.addEventListener("storage", function (e) {
    if (e.key === "theme") apply(e.newValue);
  });
})();
