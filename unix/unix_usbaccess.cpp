/*
 * Remembers USB devices that refused to open for lack of permission, counting every denial and
 * keeping the text of the last one, and turns that text into a setup hint for the user. The count
 * is atomic; the last text is guarded by a mutex.
 */
#include <atomic>
#include <cstdio>
#include <mutex>

#include "aUsbAccess.h"

namespace {

std::atomic<unsigned> sDenied{0};
std::mutex sLastLock;
std::string sLast;

}  // namespace

void aUsbAccess_NoteDenied(uint16_t vendorId, uint16_t productId, const char* what) {
    char text[160];
    std::snprintf(text, sizeof text, "%04X:%04X%s%s", vendorId, productId, what ? " " : "",
                  what ? what : "");
    std::lock_guard<std::mutex> lock(sLastLock);
    sLast = text;
    ++sDenied;
}

unsigned aUsbAccess_DeniedCount() {
    return sDenied.load();
}

std::string aUsbAccess_Hint() {
    std::string device;
    {
        std::lock_guard<std::mutex> lock(sLastLock);
        // Empty when nothing was denied, so callers can test the hint for emptiness.
        if (sDenied.load() == 0) return {};
        device = sLast;
    }
    return "USB device " + device +
           " is attached but cannot be opened: permission denied. Install the udev rule " +
           aUSB_ACCESS_RULE_FILE + " (in /etc/udev/rules.d or /usr/lib/udev/rules.d), add your " +
           "user to the " + aUSB_ACCESS_GROUP + " group (sudo usermod -aG " + aUSB_ACCESS_GROUP +
           " $USER, then log in again), and plug the device in again.";
}
