// Optional help on every page, loaded as a classic script: the key field
// goes straight to the key's page, and expiry times are shown in the
// visitor's own zone. Without it the form and the UTC times work the same.

"use strict";
(function () {
  // Typed on any keyboard: full-width digits, a no-break space or an en
  // dash are the digits, space and dash people meant (as the server takes them).
  function normalized(text) {
    const trimmed = text.trim();
    const compatible = trimmed.normalize("NFKC");
    if (!/^[0-9A-Za-z\t\p{Zs}\p{Pd}]*$/u.test(compatible)) return trimmed;
    return compatible.replace(/[\t\p{Zs}\p{Pd}]/gu, "").toLowerCase();
  }
  function isKey(text) {
    return /^[0-9]{6}$/.test(text) || /^[0-9a-z]{8}$/.test(text);
  }
  // A typed key with its words ("964 126 · plum orbit acorn zebra salt
  // maple"): its digits, or null. The words are its secret part: they go to
  // the key's page in this tab's session, never in a URL the server sees.
  function typedKeyDigits(text) {
    const tokens = text.toLowerCase().replace(/[\u00b7\-,.]/g, " ").split(/\s+/).filter(Boolean);
    let digits = "";
    while (tokens.length && /^[0-9]+$/.test(tokens[0])) digits += tokens.shift();
    return digits.length === 6 && tokens.length > 0 && tokens.every(function (t) { return /^[a-z]+$/.test(t); })
      ? digits : null;
  }
  document.addEventListener("DOMContentLoaded", function () {
    // Typed words are for the encrypted key's page they were typed for,
    // which takes them at once: nowhere else do they stay behind.
    if (!document.getElementById("e2e")) {
      try {
        sessionStorage.removeItem("ferrovane.typed");
      } catch {
        // No session storage: nothing was kept.
      }
    }
    const forms = document.querySelectorAll("form.key-form");
    Array.prototype.forEach.call(forms, function (form) {
      form.addEventListener("submit", function (event) {
        const field = form.querySelector("input[name=key]");
        // The encrypted key's words form looks like this one, with its own script.
        if (!field) return;
        const digits = typedKeyDigits(field.value);
        if (digits) {
          event.preventDefault();
          try {
            sessionStorage.setItem("ferrovane.typed", field.value);
          } catch {
            // No session storage: the key's page asks for the words.
          }
          window.location.assign(form.action + "/" + digits);
          return;
        }
        const key = normalized(field.value);
        if (!isKey(key)) return;
        event.preventDefault();
        window.location.assign(form.action + "/" + encodeURIComponent(key));
      });
    });
    const times = document.querySelectorAll("time[datetime]");
    Array.prototype.forEach.call(times, function (time) {
      const when = new Date(time.getAttribute("datetime"));
      if (isNaN(when.getTime())) return;
      time.title = time.textContent;
      time.textContent = when.toLocaleString(undefined, {dateStyle: "medium", timeStyle: "short"});
    });
  });
})();
