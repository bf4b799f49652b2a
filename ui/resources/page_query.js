// The pairs of the page's query ("?key=482913&mode=server"), unescaped as
// UTF-8. A pair whose escapes are malformed is left out.
function pageQuery() {
  var pieces = window.location.search.replace(/^\?/, "").split("&");
  var params = {};
  for (var i = 0; i < pieces.length; i++) {
    var at = pieces[i].indexOf("=");
    if (at < 0) continue;
    try {
      params[decodeURIComponent(pieces[i].slice(0, at))] = decodeURIComponent(pieces[i].slice(at + 1));
    } catch (e) {
      // Left out.
    }
  }
  return params;
}

// Fills the page from its query, as the application's web view does before
// it shows the page (that view runs no scripts): an element marked
// data-query="name" shows the query's value of "name" as text when it has
// a non-empty one; data-query-if="name" (or "name=value") keeps an element
// only when the query has a non-empty "name" (equal to "value"), and
// data-query-unless removes it then.
function fillFromQuery() {
  var params = pageQuery();
  function holds(condition) {
    var at = condition.indexOf("=");
    if (at < 0) return !!params[condition];
    return params[condition.slice(0, at)] === condition.slice(at + 1);
  }
  var marked = document.querySelectorAll("[data-query], [data-query-if], [data-query-unless]");
  for (var i = 0; i < marked.length; i++) {
    var element = marked[i];
    var only = element.getAttribute("data-query-if");
    var unless = element.getAttribute("data-query-unless");
    if ((only !== null && !holds(only)) || (unless !== null && holds(unless))) {
      if (element.parentNode) element.parentNode.removeChild(element);
      continue;
    }
    var name = element.getAttribute("data-query");
    // textContent, not markup: what the query carries is shown, never run.
    if (name !== null && params[name]) element.textContent = params[name];
  }
}
