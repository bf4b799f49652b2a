#pragma once
// Puts the option menu and the key help pages behind the screen bases:
// installs the LaterScreens entries that show and take away the shared
// OptionMenu (the screen as its parent and delegate) and that make the key
// help page for the screen asking for it. Main thread; once at start-up
// (tests install them for themselves).

namespace fv {

struct LaterScreens;

void installMenuScreens(LaterScreens& later);

}  // namespace fv
