#pragma once
// Opens the content chooser's pickers: installs the LaterScreens makers of
// the document browser (rooted at the directory given, the top level) and
// of the photo and video album list. Main thread; once at start-up (tests
// install them for themselves).

namespace fv {

struct LaterScreens;

void installPickerScreens(LaterScreens& later);

}  // namespace fv
