#pragma once
// Opens the history boxes from the screen bases: installs the LaterScreens
// makers of each box, with the screen as its delegate (the screen presents
// it in a navigation controller of its own as a form sheet). Main thread; once at
// start-up (tests install them for themselves).

namespace fv {

struct LaterScreens;

void installBoxScreens(LaterScreens& later);

}  // namespace fv
