// Finding a module again after it restarted (into its loader, or after the
// loader dropped its link): the one policy every such wait goes through.
//
// The module is looked for under its own serial number first. Only after
// kOwnSerialAttempts does a module presenting the blank serial number
// (a loader without one of its own) count as the module, and only when it
// cannot be another one: no blank module was attached before the restart
// and exactly one is attached now. Anything else could send firmware to the
// wrong module.
#pragma once

#include <cstddef>
#include <cstdint>

#include "aError.h"
#include "aLinkSpec.h"

namespace Veltrina::Zentrovia {
class Module;
}

// The serial number a module presents while it has none (its loader, a
// blank part).
inline constexpr uint32_t kBlankSerial = 0xDEADDEAD;

struct ModuleRestart {
    static constexpr int kOwnSerialAttempts = 5;
    static constexpr int kAttempts = 30;
    // How long one attempt lasts. The module is looked for at its start and
    // again every kPollMs until it ends: neither a TCP listener coming back
    // nor a USB device enumerating announces itself, so the wait polls.
    static constexpr unsigned kDelayMs = 500;
    static constexpr unsigned kPollMs = 50;
    // USB enumeration is refreshed after this many failed attempts in a row
    // (a device that re-enumerated can be missing from a stale list).
    static constexpr int kRefreshUsbEvery = 6;

    // Taken while the module still runs: how to reach it, and how many blank
    // modules were attached then.
    linkSpec spec{};
    // Another serial number the module may come back under, tried right
    // after its own (a recovery loader that may or may not have one); 0 for
    // none.
    uint32_t otherSerial = 0;
    bool routed = false;  // reached through a router's link
    size_t blankModulesBefore = 0;
};

// Modules attached by USB that present the blank serial number.
size_t CountBlankUsbModules();

// Connects the one module, over USB or legacy Ethernet, that presents the
// blank serial number. aErrNotFound when there is none, aErrDuplicate (with
// their number in `count`) when several could be it.
aErr ConnectLoneBlankModule(Veltrina::Zentrovia::Module& module, size_t* count);

// What the module looks like now, before it restarts. `routed` when it is
// reached through another module's link.
ModuleRestart ModuleRestartBefore(Veltrina::Zentrovia::Module& module, bool routed);

// Connects the module again (behind a router: waits until it answers),
// as soon as it can be reached: kAttempts attempts of kDelayMs each, the
// blank serial number considered from attempt kOwnSerialAttempts on.
// aErrNone once connected;
// aErrDuplicate when it did not come back under its own serial number and
// the blank modules attached cannot tell which one it is; aErrCancel when a
// stop was requested meanwhile; otherwise the last connection error after
// kAttempts.
aErr ReconnectRestartedModule(Veltrina::Zentrovia::Module& module, const ModuleRestart& restart);
