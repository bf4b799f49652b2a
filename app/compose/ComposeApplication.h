#pragma once
// The application's assembly: fills every seam the screens and libraries
// leave open with what the shipped program uses (the screens the bases open
// through LaterScreens, the social session and the start-up steps behind
// SocialSeams, the screen size the usage reports name). ferrovane-ui calls
// it once at start-up; a test that needs the application as shipped calls
// it too.
//
// Easy to get wrong: the seams are process-wide. Call it on the main thread
// before the application starts; a test that calls it clears the seams
// (LaterScreens::clear, SocialSeams::clear) and puts the screen-size
// provider back afterwards.

namespace fv {

void composeApplication();

}  // namespace fv
