// Qt scales every window by the screen's factor (the platform's DPI, or the
// per-screen factors a desktop sets). The window here is laid out in pixels and
// must keep its size, so that scaling is turned off for this program only.
#pragma once

namespace ScreenScaling {

// Before the application object is made: Qt reads its scaling settings from
// the environment once, while it is made.
void TurnOff();

// After: the settings of the user's environment come back, so the programs
// this one starts (browser, file manager, engine) scale as they would.
void RestoreEnvironment();

}  // namespace ScreenScaling
