/*
 * Small helpers for the window code: the program's folder, a browser-emulation setting that always
 * reports success, and the unlock-gesture test.
 */
#include "gui/uAppHelpers.h"

#include "bridge/uAppPaths.h"

namespace uAppHelpers {

std::string ApplicationDir() {
  return uAppPaths::ProgramDir();
}

bool SetBrowserEmulation(const std::string&, std::int32_t) {
  return true;
}

// True for a left double click with Ctrl held, whatever other modifiers are held too.
bool IsUnlockGesture(Qt::MouseButton button, Qt::KeyboardModifiers modifiers, bool doubleClick) {
  return button == Qt::LeftButton && modifiers.testFlag(Qt::ControlModifier) && doubleClick;
}

}  // namespace uAppHelpers
