#pragma once
// Opens the history boxes from the screen bases: installs the LaterScreens
// entries that present each box, in a navigation controller of its own as
// a form sheet, with the screen as its delegate. Main thread; once at
// start-up (tests install them for themselves).

namespace fv {

struct LaterScreens;

void installBoxScreens(LaterScreens& later);

}  // namespace fv
