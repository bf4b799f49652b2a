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
