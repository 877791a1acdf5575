/*
 * Reconnects a module after it restarts. ModuleRestartBefore is called while the module is still
 * connected; it saves the link spec and, for a direct USB module, how many USB modules present the
 * blank serial number. ReconnectRestartedModule then polls in timed attempts, trying the saved
 * serial number, then restart.otherSerial, and from attempt kOwnSerialAttempts a single newly
 * appeared blank module. Behind a router, the router link is kept and the module counts as back
 * once it answers a debug echo.
 */
#include "ModuleRestart.h"

#include <algorithm>

#include "Log.h"
#include "Module.h"
#include "StopRequest.h"
#include "aTime.h"
#include "discover.h"

using Veltrina::Zentrovia::Module;

namespace {

bool sCountBlank(const linkSpec* spec, bool* found, void* ref) {
    // Returning true keeps the enumeration going, so every USB module is counted.
    if (spec->serial_num == kBlankSerial) {
        ++*static_cast<size_t*>(ref);
        *found = true;
    }
    return true;
}

bool sUsb(const ModuleRestart& restart) {
    return !restart.routed && restart.spec.type == USB;
}

// The module under its own serial number, as it was reached before.
aErr sConnectOwn(Module& module, const ModuleRestart& restart) {
    if (!restart.routed) {
        module.disconnect();
        return module.connectFromSpec(restart.spec);
    }
    // Behind a router the router's link stays up while the module restarts:
    // the module is back when it answers an echo.
    if (!module.isConnected()) {
        module.disconnect();
        const aErr err = module.reconnect();
        if (err != aErrNone) return err;
    }
    static const uint8_t kProbe[] = {'z', 'v'};
    // A reply to the two-byte probe shows that the module itself is running again, not just the
    // router's link.
    return module.debug(kProbe, sizeof kProbe);
}

// One look for the module: its own serial number, the other one, and from
// attempt kOwnSerialAttempts on a single new blank module. aErrDuplicate
// when blank modules appeared that cannot be told apart.
aErr sLookOnce(Module& module, const ModuleRestart& restart, bool blankMayBeIt, int attempt) {
    aErr err = sConnectOwn(module, restart);
    if (err == aErrNone) return err;
    // otherSerial is tried only on a direct link.
    if (restart.otherSerial != 0 && !restart.routed) {
        linkSpec other = restart.spec;
        other.serial_num = restart.otherSerial;
        module.disconnect();
        err = module.connectFromSpec(other);
        if (err == aErrNone) return err;
    }
    // Blank modules are considered only in later attempts, which gives the module time to come
    // back under its own serial number first.
    if (!blankMayBeIt || attempt < ModuleRestart::kOwnSerialAttempts) return err;
    const size_t blanks = CountBlankUsbModules();
    // Only a rise in the count can point to this module.
    if (blanks <= restart.blankModulesBefore) return err;
    // It came back without its serial number. That is safe to follow only
    // when no other blank module could be it.
    if (restart.blankModulesBefore > 0 || blanks > 1) {
        Log::log(DEBUG_Network,
                 "NETWORK: %zu modules present the blank serial number (%zu before the "
                 "restart); none is taken.\n",
                 blanks, restart.blankModulesBefore);
        module.disconnect();
        return aErrDuplicate;
    }
    module.disconnect();
    Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect DEFAULT sn. Attempt: %d of %d\n",
             attempt, ModuleRestart::kAttempts);
    return module.connect(USB, kBlankSerial);
}

struct BlankModules {
    size_t count = 0;
    linkSpec first{};
};

bool sNoteBlank(const linkSpec* spec, bool* found, void* ref) {
    if (spec->serial_num != kBlankSerial) return true;
    auto& blanks = *static_cast<BlankModules*>(ref);
    // Keeps the spec of the first blank module found, which is used when it turns out to be the
    // only one.
    if (blanks.count++ == 0) blanks.first = *spec;
    *found = true;
    return true;
}

}  // namespace

size_t CountBlankUsbModules() {
    size_t count = 0;
    aDiscovery_EnumerateUSB(sCountBlank, &count);
    return count;
}

aErr ConnectLoneBlankModule(Module& module, size_t* count) {
    BlankModules blanks;
    aDiscovery_EnumerateUSB(sNoteBlank, &blanks);
    // Blank modules reached over TCPIP are counted too, so a second blank module on either
    // transport makes the choice ambiguous.
    aDiscovery_EnumerateModules(TCPIP, sNoteBlank, &blanks, 0);
    // The count is reported before the verdict, so a caller learns how many there were even on
    // aErrNotFound or aErrDuplicate.
    if (count) *count = blanks.count;
    if (blanks.count == 0) return aErrNotFound;
    if (blanks.count > 1) return aErrDuplicate;
    module.disconnect();
    return module.connectFromSpec(blanks.first);
}

ModuleRestart ModuleRestartBefore(Module& module, bool routed) {
    ModuleRestart restart;
    restart.routed = routed;
    module.getLinkSpecifier(&restart.spec);
    // A module that already presents the blank serial number cannot be told apart from other blank
    // ones, so it gets no count and never takes the blank path.
    if (sUsb(restart) && restart.spec.serial_num != kBlankSerial)
        restart.blankModulesBefore = CountBlankUsbModules();
    return restart;
}

aErr ReconnectRestartedModule(Module& module, const ModuleRestart& restart) {
    const bool blankMayBeIt = sUsb(restart) && restart.spec.serial_num != kBlankSerial;
    const uint64_t begun = aTime_GetMonotonicMSTicks();
    aErr err = aErrConnection;
    int attempt = 1;
    for (; attempt <= ModuleRestart::kAttempts; ++attempt) {
        // The first attempt runs without checking for a stop request.
        if (attempt > 1 && StopRequest::Pending()) return aErrCancel;
        // The refresh runs before attempt n when n − 1 is a multiple of kRefreshUsbEvery, and
        // never before the first attempt.
        if (sUsb(restart) && attempt > 1 && (attempt - 1) % ModuleRestart::kRefreshUsbEvery == 0) {
            Log::log(DEBUG_APP, "Failed enumeration after %d tries, refreshing libusb context.\n",
                     attempt - 1);
            Veltrina::Zentrovia::Link::refreshUsbEnumeration();
        }
        Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect. Attempt: %d of %d\n", attempt,
                 ModuleRestart::kAttempts);
        const uint64_t attemptEnd = aTime_GetMonotonicMSTicks() + ModuleRestart::kDelayMs;
        for (;;) {
            err = sLookOnce(module, restart, blankMayBeIt, attempt);
            if (err == aErrNone || err == aErrDuplicate) break;
            const uint64_t now = aTime_GetMonotonicMSTicks();
            if (now >= attemptEnd) break;
            if (StopRequest::Pending()) return aErrCancel;
            // Sleeps at most kPollMs and never past the end of the attempt.
            aTime_MSSleep(static_cast<uint32_t>(
                std::min<uint64_t>(attemptEnd - now, ModuleRestart::kPollMs)));
        }
        // aErrDuplicate also ends the attempts, because further waiting cannot tell the blank
        // modules apart.
        if (err == aErrNone || err == aErrDuplicate) break;
        Log::log(DEBUG_Network, "NETWORK: Couldn't reconnect to device within %d ms\n",
                 static_cast<int>(ModuleRestart::kDelayMs));
    }
    // sLookOnce has already disconnected before returning aErrDuplicate.
    if (err == aErrDuplicate) return err;
    // attempt still holds the number of the attempt that succeeded, because the break comes before
    // the increment.
    if (err == aErrNone) {
        Log::log(DEBUG_Network, "NETWORK: Reconnected to device after %llu ms (attempt %d)\n",
                 static_cast<unsigned long long>(aTime_GetMonotonicMSTicks() - begun), attempt);
    } else if (!restart.routed) {
        module.disconnect();
    }
    return err;
}
