// USB devices that were seen but could not be opened for lack of
// permission. The platform's USB code notes them as it meets them; the
// application turns the note into a hint naming the udev rule and group
// that grant access, instead of reporting the device as absent.
#pragma once

#include <cstdint>
#include <string>

// The rule file the package installs and the group it grants the devices to.
inline constexpr const char* aUSB_ACCESS_RULE_FILE = "70-zentrovia.rules";
inline constexpr const char* aUSB_ACCESS_GROUP = "plugdev";

// Notes one refused open (vendor and product id; `what` names the device,
// e.g. a node path, or is null).
void aUsbAccess_NoteDenied(uint16_t vendorId, uint16_t productId, const char* what);
// Refusals noted since the process started.
unsigned aUsbAccess_DeniedCount();
// The user-facing hint for the last refusal; empty when there was none.
std::string aUsbAccess_Hint();
