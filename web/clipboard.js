// Without the asynchronous clipboard (a phone on plain http): select the text in a
// temporary field and ask for the copy command. True only when the browser says it copied.
/* exported copyBySelection */

function copyBySelection(text) {
  var field = document.createElement("textarea");
  var focused = document.activeElement;
  field.value = text;
  field.setAttribute("readonly", "");
  field.setAttribute("aria-hidden", "true");
  // Off screen; 16px keeps iOS from zooming in on the focused field.
  field.style.cssText = "position:fixed;top:0;left:-9999px;width:1px;height:1px;font-size:16px;opacity:0";
  document.body.appendChild(field);
  var copied = false;
  try {
    field.focus();
    field.select();
    field.setSelectionRange(0, text.length); // iOS selects nothing with select() alone
    copied = document.execCommand("copy") === true;
  } catch (e) {
    copied = false;
  } finally {
    document.body.removeChild(field);
    if (focused && focused.focus) focused.focus();
  }
  return copied;
}
