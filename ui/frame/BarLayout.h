#pragma once
// Where the screens that place their tables by hand start their content:
// below the status and navigation bars from interface version 7.0 on (the
// view lies under the bars there), at the view's top before it. Main thread.

namespace fv {

// 0 before interface version 7.0; from it on `tabletTop` on a tablet, and on
// a phone 52 while the status bar is in a landscape orientation, else 64.
double topBelowBars(double tabletTop);

}  // namespace fv
