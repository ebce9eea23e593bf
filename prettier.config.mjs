// Prettier for the page, its stylesheet and the JavaScript of the tests and the bench: the
// defaults, with lines as long as the code already has them, and an object's keys all quoted when
// one must be (a tree of file names: { "a.txt": "a", "sub": {} }).
// In HTML every run of white space stays where it is ("strict"). The markup inside #app is a Vue
// template compiled in the browser, and Vue keeps the spaces at the edges of a text that the
// default ("css") would drop as insignificant next to a block's edge.
export default {
  printWidth: 120,
  quoteProps: "consistent",
  overrides: [{ files: "*.html", options: { htmlWhitespaceSensitivity: "strict" } }],
};
