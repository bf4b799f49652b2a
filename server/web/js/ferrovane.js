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
  document.addEventListener("DOMContentLoaded", function () {
    const forms = document.querySelectorAll("form.key-form");
    Array.prototype.forEach.call(forms, function (form) {
      form.addEventListener("submit", function (event) {
        const field = form.querySelector("input[name=key]");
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
