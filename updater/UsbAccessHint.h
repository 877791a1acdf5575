// A device that is attached but may not be opened is not "absent" and not
// "failed to connect": the user is told which udev rule and group grant it.
#pragma once

#include "UpdaterDisplayInterface.h"
#include "aUsbAccess.h"

// Shows the hint when an open was refused since `deniedBefore` was taken
// (aUsbAccess_DeniedCount()); true when it did.
inline bool ShowUsbAccessHint(UpdaterDisplayInterface& display, unsigned deniedBefore) {
    if (aUsbAccess_DeniedCount() == deniedBefore) return false;
    display.message(UpdaterDisplayInterface::Error, "%s", aUsbAccess_Hint().c_str());
    return true;
}
