// The firmware update flow behind -U: choose and load the package, patch the
// device's serial number into it, connect directly or through a router,
// check that package and device belong together, send the loader and then
// the firmware, and record the transfer in the store.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "BirdFile.h"
#include "BuildPath.h"
#include "KeyValueStore.h"
#include "Log.h"
#include "Module.h"
#include "StopRequest.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterEntity.h"
#include "UpdaterStore.h"
#include "UsbAccessHint.h"
#include "aDefs.h"
#include "aDirectory.h"
#include "aTime.h"
#include "autoGen_SystemClass_CPP.h"

using Veltrina::Zentrovia::Module;
using Veltrina::Zentrovia::SystemClass;

namespace {

// Shorthands for the two message kinds passed to display_.message and display.message throughout
// this file.
constexpr auto Info = UpdaterDisplayInterface::Info;
constexpr auto Error = UpdaterDisplayInterface::Error;

// Tries per firmware block; a reconnect before the first block resets the count, so a block can
// get five tries after each reconnect.
constexpr int kFirmwareAttempts = 5;
// Times the firmware phase follows a module whose link dropped before its
// first block went through (a loader that restarts after echoing LOAD).
constexpr int kFirmwareReconnects = 2;
// How long a link whose write failed gets to show that it dropped.
constexpr uint32_t kDropAfterFailedWriteMs = 1000;

// Attribute key _choose_build falls back to when the server's build is not available locally; only
// its leading decimal number is used.
const char kLatestDownload[] = "LATEST_DOWNLOAD";
// Attribute key that _record_transfer sets to the package name sent (for example "12345.bird" or
// the -f path) and _choose_build uses as the last fallback.
const char kLatestTransfer[] = "LATEST_TRANSFER";

// Written by _record_transfer with KeyValueStore::Timestamp() in the same save as LATEST_TRANSFER.
const char kLastTransferDate[] = "LAST_TRANSFER_DATE";
// Set before the loader starts and removed once the transfer is recorded:
// while it is there, the module may wait in its loader under the blank
// serial number, where the next run for it picks the update up again.
const char kUnfinishedUpdate[] = "UNFINISHED_UPDATE";

// The leading decimal build number of a text such as "12345.bird"; 0 when
// there is none or it does not fit.
unsigned int leadingBuild(const std::string& text) {
    // A leading sign or blank is refused here, since strtoull would otherwise accept "+12" or "
    // 12".
    if (text.empty() || text[0] < '0' || text[0] > '9') return 0;
    errno = 0;
    // Parsing stops at the first non-digit, so "12345.bird" yields 12345.
    const unsigned long long value = strtoull(text.c_str(), nullptr, 10);
    // Values above 32 bits read as 0: "4294967296.bird" gives 0, "4294967295.bird" gives
    // 4294967295.
    return errno == ERANGE || value > 0xFFFFFFFFull ? 0 : static_cast<unsigned int>(value);
}

// The server's newest build for the device; 0 when there is none or its
// text is not a number.
unsigned int serverBuild(unsigned int serial, const std::string& url) {
    std::string build, firmware;
    // A failed query counts as no build, so the caller falls back to the store's records.
    if (!UpdateServerRequest::QueryBuild(serial, build, firmware, url.c_str())) return 0;
    // Stricter than leadingBuild: the whole text must be digits, so "123a" gives 0 here, while
    // leadingBuild alone would give 123.
    const bool digits =
        !build.empty() && build.find_first_not_of("0123456789") == std::string::npos;
    // A number that is all digits but overflows, or is "0", also ends as 0 and is logged.
    const unsigned int number = digits ? leadingBuild(build) : 0;
    if (number == 0)
        Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", build.c_str());
    return number;
}

const char* errorText(aErr err) {
    return aError_GetErrorText(err);
}

// Why a module could not be found again after a restart.
void showRestartFailure(UpdaterDisplayInterface& display, aErr err, uint32_t serial) {
    // aErrDuplicate means several modules answer under kBlankSerial, so the restarted one cannot
    // be picked out.
    if (err == aErrDuplicate) {
        display.message(Error,
                        "Module %08X restarted without its serial number and more than one module "
                        "now presents the blank serial number %08X: cannot tell which one it is. "
                        "Detach the others and run the update again.",
                        serial, kBlankSerial);
    } else {
        display.message(Error,
                        "Module %08X did not come back after restarting into its loader [%d, %s]",
                        serial, static_cast<int>(err), errorText(err));
    }
    // Its loader may have enumerated as a device the user may not open.
    ShowUsbAccessHint(display, 0);
}

// True when the module's link has dropped, or is dropping: a request that
// could not be written means the transport failed, and the link says so a
// moment later.
bool sLinkDropping(Module& module, aErr err) {
    // A module that already reports no connection counts as dropped without waiting.
    if (!module.isConnected()) return true;
    // Other errors, such as a timeout, are not taken as a sign of a dropping link.
    if (err != aErrWrite && err != aErrIO) return false;
    const Veltrina::Zentrovia::Link* link = module.getLink();
    // Waits up to kDropAfterFailedWriteMs; without a link object nothing can be awaited, so the
    // answer is false.
    return link && link->awaitDrop(kDropAfterFailedWriteMs);
}

// Text a POSIX shell takes back as one word.
std::string shellWord(const std::string& text) {
    // Text made only of these characters goes out unquoted; an empty text fails the first test and
    // becomes ''.
    if (!text.empty() &&
        text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                               "0123456789_-./=:+,@%") == std::string::npos)
        return text;
    std::string quoted = "'";
    // Each single quote closes the quoting, adds an escaped quote and reopens it: my file's.bird
    // becomes 'my file'\''s.bird'.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

bool Updater::Update_Firmware(unsigned int serial, unsigned int build, std::string birdFile,
                              unsigned char moduleAddress, unsigned int routerSerial,
                              bool overrideModel) {
    // Serial 0 is refused before the store is touched; every later step needs a specific module.
    if (serial == 0) {
        display_.message(Error, "Update command must specify the specific device");
        return false;
    }
    auto store = _createUpdaterStore(display_, storeDirectory_, "Update_Firmware");
    if (!store) return false;
    UpdaterStoreItem entry;
    // When the device has no directory, entry stays empty and IsValid() is false; the directory is
    // created later, only once something must be recorded.
    store->FindDevice(serial, &entry);
    // A record that cannot be read could neither choose the build nor take
    // the transfer afterwards.
    if (!entry.attributes.Error().empty()) {
        display_.message(Error, "The store's record of %08X %s", serial,
                         entry.attributes.Error().c_str());
        return false;
    }
    // The "Update time" shown at the end counts from here, build choice and package load included.
    const uint64_t start = aTime_GetMonotonicMSTicks();

    // A named package file bypasses the build choice; build is then only used in the resume
    // command.
    if (birdFile.empty()) {
        build = _choose_build(serial, build, entry);
        if (build == 0) return false;
    }
    BirdFile package;
    if (!_load_package(package, birdFile, serial, build)) return false;

    // Address 0 with a router makes _connect_target look the module up on the network.
    Module target(moduleAddress, static_cast<uint8_t>(0));
    // Only a note left by an earlier interrupted run lets the connection fall back to a module
    // waiting under the blank serial number.
    const bool mayWaitInLoader = entry.IsValid() && entry.attributes[kUnfinishedUpdate] != nullptr;
    bool inLoader = false;
    // inLoader reports that the module was reached in its loader under kBlankSerial rather than
    // under its own serial.
    aErr status = _connect_target(target, serial, routerSerial, mayWaitInLoader, &inLoader);
    if (status == aErrNone && !overrideModel &&
        !_validate_birdfile(display_, package, target, serial, inLoader ? kBlankSerial : serial)) {
        display_.message(Error, "Birdfile failed validation");
        return false;
    }
    // A module reached in its loader already has the note, so it is written only before a loader
    // is sent; a failed note stops the run before anything goes to the module.
    if (status == aErrNone && !inLoader && !_note_unfinished_update(*store, entry, serial))
        return false;

    // A first SIGINT or SIGTERM from here on stops between two blocks.
    StopRequest::Span stoppable;
    // Tells the stop message whether the module may already be in its loader.
    bool loaderStarted = inLoader;
    if (status == aErrNone && inLoader) {
        // Its loader runs already. It comes back under its own serial number
        // once the firmware starts; until then it is the one blank module.
        restart_ = ModuleRestartBefore(target, false);
        // Reconnects after the firmware starts look for the module's own serial, and no blank
        // module is counted as present beforehand.
        restart_.spec.serial_num = serial;
        restart_.blankModulesBefore = 0;
    } else if (status == aErrNone) {
        // The restart record is taken before the loader starts so the module can be found again
        // after it restarts; the flag marks a routed connection.
        restart_ = ModuleRestartBefore(target, routerSerial != 0);
        status = _transfer_loader(display_, target, package);
        // Any error from the loader phase, a stop included, means the loader was not started,
        // since _transfer_loader returns cancel before LoaderStart.
        loaderStarted = status == aErrNone;
    }
    // Starting the loader can drop the link; the module is then looked for again before the
    // firmware phase.
    if (status == aErrNone && !target.isConnected()) status = _await_restart(target, serial);
    if (status == aErrNone)
        status = _transfer_firmware(display_, target, package, routerSerial != 0, ueiBytesLoad_);

    // The resume command repeats the device, router, build or file and a non-default store, so the
    // next run can pick the update up.
    if (status == aErrCancel) {
        display_.message(Error,
                         loaderStarted ? "Stopped at your request: module %08X is left in its "
                                         "loader with its firmware incomplete. Resume with: %s"
                                       : "Stopped at your request: module %08X still runs its "
                                         "firmware and nothing was written. Resume with: %s",
                         serial, resumeCommand(serial, build, birdFile, routerSerial).c_str());
    }
    // Every failure path has already shown its message, so here it is only logged.
    if (status != aErrNone) {
        Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", static_cast<int>(status));
        return false;
    }
    // The name recorded for a build is formed from it: build 12345 becomes "12345.bird".
    const std::string name = birdFile.empty() ? std::to_string(build) + ".bird" : birdFile;
    // Recording also removes the UNFINISHED_UPDATE note in the same save.
    status = _record_transfer(*store, entry, serial, name);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    // Shown even when recording fails, as the firmware was written.
    display_.message(Info, "Update time: %.4f sec",
                     static_cast<double>(aTime_GetMonotonicMSTicks() - start) / 1000.0);
    if (status != aErrNone) return false;
    // Verification runs only when enabled and after a successful record; otherwise success is
    // reported without reading the module back.
    return !verify_ || _verify_update(target, package, serial);
}

bool Updater::_verify_update(Module& target, const BirdFile& package, unsigned int serial) {
    display_.message(Info, "Verifying: waiting for module %08X to restart", serial);
    // The reboot dropped the link; the module comes back under its own
    // serial number, found by the same bounded wait as after the loader.
    aErr err = target.isConnected() ? aErrNone : ReconnectRestartedModule(target, restart_);
    if (err != aErrNone) {
        display_.message(Error,
                         "Verification failed: module %08X did not come back after the update "
                         "[%d, %s]",
                         serial, static_cast<int>(err), errorText(err));
        return false;
    }
    DeviceInfo info;
    err = _get_version(target, info);
    // The build is asked for only when the version came back; 0 marks a failure either way.
    const unsigned int build = err == aErrNone ? _get_build_number(target) : 0;
    // Released before comparing, so the module is disconnected on every path past this point.
    target.disconnect();
    if (err != aErrNone || build == 0) {
        display_.message(Error,
                         "Verification failed: module %08X did not report its firmware version "
                         "and build [%d, %s]",
                         serial, static_cast<int>(err), errorText(err));
        return false;
    }
    display_.message(Info, "Module %08X runs firmware %d.%d.%d build %u", serial, info.major,
                     info.minor, info.patch, build);
    // The package's version text as major.minor.patch; anything else cannot
    // match.
    unsigned major = 0, minor = 0, patch = 0;
    const std::string version = package.GetVersion();
    // sscanf stops after the third number, so "1.2.3-rc" parses as 1.2.3 while "1.2" fails and
    // reports a mismatch.
    const bool parsed = std::sscanf(version.c_str(), "%u.%u.%u", &major, &minor, &patch) == 3;
    // All four must agree: the package's build and its three version parts against what the module
    // reports.
    if (build != package.GetBuild() || !parsed || major != info.major || minor != info.minor ||
        patch != info.patch) {
        display_.message(Error,
                         "Verification failed: the package holds firmware %s build %u, module "
                         "%08X runs %d.%d.%d build %u",
                         version.c_str(), package.GetBuild(), serial, info.major, info.minor,
                         info.patch, build);
        return false;
    }
    display_.message(Info, "Verified: module %08X runs the package's firmware", serial);
    return true;
}

unsigned int Updater::_choose_build(unsigned int serial, unsigned int build,
                                    const UpdaterStoreItem& entry) {
    // A build given by the caller is returned as it stands, without checking the store for its
    // package.
    if (build == 0) {
        build = serverBuild(serial, serverUrl_);
        const std::string name = std::to_string(build) + ".bird";
        // The server's build is taken only when its package is already in the device's directory:
        // with 500 on the server and no 500.bird, the run falls back to the store's records.
        if (build != 0 && !(entry.IsValid() && entry.HasBirdFile(name.c_str()))) {
            display_.message(Info,
                             "New firmware is available.  Updater will proceed if valid firmware "
                             "is found locally.");
            build = 0;
        }
    }
    if (build == 0) {
        // For example, a LATEST_DOWNLOAD of "480.bird" gives 480; a missing or non-numeric value
        // gives 0 and moves on.
        build = leadingBuild(entry.attributes.GetString(kLatestDownload));
        if (build != 0) display_.message(Info, "Updating with the Latest Download");
    }
    if (build == 0) {
        build = leadingBuild(entry.attributes.GetString(kLatestTransfer));
        if (build != 0) display_.message(Info, "Updating with the Latest Transfer");
    }
    if (build == 0) display_.message(Error, "Could not find valid build for this device.");
    return build;
}

bool Updater::_load_package(BirdFile& package, const std::string& birdFile, unsigned int serial,
                            unsigned int build) {
    // Found out now, not after the module was written.
    if (!birdFile.empty() && !KeyValueStore::CanStore(kLatestTransfer, birdFile)) {
        display_.message(Error,
                         "The package path [%s] cannot be recorded in the store (line ends or "
                         "blanks at its ends); rename the file",
                         birdFile.c_str());
        return false;
    }
    try {
        package = load_bird("Updating", birdFile, serial, build, false);
    } catch (const std::exception&) {
        display_.message(Error, "Failed to load bird file");
        return false;
    }
    // Nothing goes to the device from a package that is not sound.
    const std::vector<std::string> problems = package.PackageProblems();
    if (!problems.empty()) {
        display_.message(Error, "Failed to load bird file");
        for (const std::string& problem : problems)
            display_.message(Error, "  %s", problem.c_str());
        return false;
    }
    // A package with a serial number block gets this module's serial written into it, so the
    // firmware sent carries it.
    if (package.HasSerialNumberBlock()) {
        Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
        if (!package.ReplaceSerialNumber(serial)) {
            Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
            display_.message(Error, "Unable to write the serial number into the firmware");
            return false;
        }
        Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
    }
    return true;
}

aErr Updater::_connect_target(Module& target, unsigned int serial, unsigned int routerSerial,
                              bool mayWaitInLoader, bool* inLoader) {
    // Done on the target before either connection kind is tried; a failure returns without trying
    // to connect.
    aErr status = _disableEther(target, display_);
    if (status != aErrNone) return status;
    // The USB access denials counted before connecting are handed to ShowUsbAccessHint, which
    // decides whether a hint replaces the plain failure message.
    const unsigned denied = aUsbAccess_DeniedCount();
    if (routerSerial == 0) {
        status = target.connect(USB, serial);
        // TCP/IP is tried only when USB found nothing; other USB errors are returned as they are.
        if (status == aErrNotFound) status = target.connect(TCPIP, serial);
        if (status == aErrNotFound && mayWaitInLoader) {
            status = _connect_waiting_loader(target, serial);
            *inLoader = status == aErrNone;
            // The duplicate case already showed its message, so no hint or second message follows.
            if (status == aErrDuplicate) return status;
        }
        if (status != aErrNone && !ShowUsbAccessHint(display_, denied))
            display_.message(Error, "Failed to connect to module [%08X]", serial);
        return status;
    }
    // A routed module without an address is looked up among the router's network devices by
    // serial.
    if (target.getModuleAddress() == 0) {
        const std::vector<DeviceInfo> devices = Discover_ZVNetwork_Devices(routerSerial, INVALID);
        if (devices.empty()) {
            display_.message(Error, "Unable to find modules on Network");
            return aErrNotFound;
        }
        uint16_t found = 0;
        // The loop keeps going after a match, so the last device reporting this serial supplies
        // the address.
        for (const DeviceInfo& device : devices)
            if (device.spec.serial_num == serial) found = device.networkAddress;
        // An address of 0 counts as not found, the same as no match.
        if (found == 0) {
            display_.message(Error,
                             "Module address required for indirect firmware update, could not "
                             "find serial number [0x%08X] on network",
                             serial);
            return aErrNotFound;
        }
        // The network address is narrowed to eight bits for the module.
        target.setModuleAddress(static_cast<uint8_t>(found));
    }
    // The target shares the router's link; the router object goes with this call.
    Module router(0, static_cast<uint8_t>(0));
    aErr routed = _disableEther(router, display_);
    if (routed == aErrNone) {
        // The router is reached the same way as a direct target: USB first, then TCP/IP on
        // aErrNotFound.
        routed = router.connect(USB, routerSerial);
        if (routed == aErrNotFound) routed = router.connect(TCPIP, routerSerial);
    }
    if (routed != aErrNone) {
        if (!ShowUsbAccessHint(display_, denied))
            display_.message(Error, "Failed to connect to link module [%08X]", routerSerial);
        return routed;
    }
    // A routed connection leaves inLoader false: a module waiting in its loader is only looked for
    // on a direct link.
    status = target.connectThroughLinkModule(&router);
    if (status != aErrNone) display_.message(Error, "Failed to connect to module [%08X]", serial);
    return status;
}

aErr Updater::_connect_waiting_loader(Module& target, unsigned int serial) {
    size_t blanks = 0;
    // blanks receives how many modules present the blank serial number, for the message when there
    // is more than one.
    const aErr status = ConnectLoneBlankModule(target, &blanks);
    if (status == aErrDuplicate) {
        display_.message(Error,
                         "Module %08X was left in its loader by an earlier update, but %zu "
                         "modules now present the blank serial number DEADDEAD: cannot tell "
                         "which one it is. Detach the others and run the update again.",
                         serial, blanks);
    } else if (status == aErrNone) {
        display_.message(Info,
                         "Module %08X was left in its loader by an earlier update and waits "
                         "under the blank serial number DEADDEAD: the update goes on there",
                         serial);
    }
    return status;
}

bool Updater::_note_unfinished_update(UpdaterStore& store, UpdaterStoreItem& entry,
                                      unsigned int serial) {
    std::string reason;
    try {
        // A device without a directory gets one here; AddDevice may throw, caught below.
        if (!entry.IsValid()) entry = store.AddDevice(serial);
        // The timestamp is the note's value; its presence is what the next run reads.
        if (entry.RecordAttributes({{kUnfinishedUpdate, KeyValueStore::Timestamp()}}, &reason))
            return true;
    } catch (const std::runtime_error& e) {
        reason = e.what();
    }
    // Without the note a module left in its loader could not be found again.
    display_.message(Error,
                     "The store cannot note that module %08X is being updated, so nothing was "
                     "written: %s",
                     serial, reason.c_str());
    return false;
}

aErr Updater::_await_restart(Module& target, unsigned int serial) {
    // The loader's restart dropped the link and the module did not come back
    // while the loader was started: look for it again.
    const aErr status = ReconnectRestartedModule(target, restart_);
    // A stop request is reported by Update_Firmware with the resume command, so only other
    // failures are shown here.
    if (status != aErrNone && status != aErrCancel) showRestartFailure(display_, status, serial);
    return status;
}

aErr Updater::_record_transfer(UpdaterStore& store, UpdaterStoreItem& entry, unsigned int serial,
                               const std::string& name) {
    std::string reason;
    try {
        // Creates the device directory when the run began without one, so the transfer can still
        // be recorded.
        if (!entry.IsValid()) entry = store.AddDevice(serial);
        if (entry.RecordAttributes(
                {{kLatestTransfer, name}, {kLastTransferDate, KeyValueStore::Timestamp()}}, &reason,
                {kUnfinishedUpdate}))
            return aErrNone;
    } catch (const std::runtime_error& e) {
        // An entry that cannot be opened is a record that was not written.
        Log::log(DEBUG_Updater, "Could not open the store entry: %s\n", e.what());
        reason = e.what();
    }
    // The store must not claim an older transfer than the module holds.
    display_.message(Error,
                     "The firmware was written, but the transfer could not be recorded in the "
                     "store: %s",
                     reason.c_str());
    // aErrWrite makes Update_Firmware report failure and skip verification even though the
    // firmware went out.
    return aErrWrite;
}

bool Updater::_validate_birdfile(UpdaterDisplayInterface& display, BirdFile& package,
                                 Module& module, unsigned int serial, unsigned int presented) {
    // A package without blocks fails silently here; the caller shows "Birdfile failed validation".
    if (package.Blocks().empty()) return false;
    // Only a package without a serial number block must name this serial; one with the block was
    // patched in _load_package.
    if (!package.HasSerialNumberBlock() && !package.ValidateSerialNumber(serial)) {
        display.message(Error, "The BIRD file is for device [%08X], not [%08X]",
                        package.GetSerialNumber(), serial);
        return false;
    }
    Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
    SystemClass system;
    system.init(&module, 0);
    uint32_t deviceSerial = 0;
    aErr err = system.getSerialNumber(&deviceSerial);
    // presented is kBlankSerial for a module in its loader and the serial otherwise; the serial is
    // used when presented is 0.
    if (err != aErrNone || deviceSerial != (presented ? presented : serial)) {
        Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n",
                 static_cast<int>(err));
        return false;
    }
    uint8_t model = 0;
    err = system.getModel(&model);
    // The model number is turned into a name, which the package checks against its own model.
    const char* name = aDefs_GetModelName(model);
    if (err != aErrNone || !package.ValidateModel(name)) {
        display.message(Error, "Connected device model and Bird file model do not match [%s] (%d)",
                        name, static_cast<int>(err));
        return false;
    }
    return true;
}

aErr Updater::_transfer_loader(UpdaterDisplayInterface& display, Module& module,
                               BirdFile& package) {
    UpdaterEntity entity;
    // The init flags differ from the firmware phase, where the fourth one follows
    // skipLinkDropWait.
    entity.init(&module, 0, true, false);
    // The entity gets the restart record so it can follow the module when LoaderStart makes it
    // restart.
    entity.setRestart(restart_);
    aErr err = entity.LoaderInit();
    if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", static_cast<int>(err),
                 errorText(err));
        display.message(Error, "Error starting loader [%d, %s]", static_cast<int>(err),
                        errorText(err));
        return err;
    }
    display.message(Info, "Transferring loader to device");
    const std::vector<BirdBlock> loaders = package.FindBlocks(BirdFile::BLOCK_LOADER);
    display.display_progress(true);
    unsigned int transferred = 0, bytes = 0;
    for (size_t i = 0; i < loaders.size() && err == aErrNone; ++i) {
        const BirdBlock& block = loaders[i];
        display.message(Info, "Transferring loader block %d of %d, %d bytes",
                        static_cast<int>(i + 1), static_cast<int>(loaders.size()),
                        static_cast<int>(block.length));
        unsigned short blockSize = 0;
        err = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
        // A prepare timeout is tolerated: the block is still sent, and err is overwritten by the
        // transfer's result.
        if (err != aErrNone && err != aErrTimeout) {
            Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", static_cast<int>(err),
                     errorText(err));
            break;
        }
        // A loader with a damaged block must not be started.
        err = entity.LoaderTransfer(block.data, block.length);
        if (err != aErrNone) {
            Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", static_cast<int>(err),
                     errorText(err));
            break;
        }
        ++transferred;
        bytes += block.length;
        // For four loader blocks, block 2 moves the bar to 0.5.
        display.update_progress(static_cast<double>(i + 1) / loaders.size(), nullptr);
        // A stop is acted on only between blocks; one arriving after the last block is caught
        // after the loop.
        if (StopRequest::Pending() && i + 1 < loaders.size()) err = aErrCancel;
    }
    display.display_progress(false);
    display.message(Info, "Transferred %d blocks, %d total bytes", static_cast<int>(transferred),
                    static_cast<int>(bytes));
    // The loader is not started once a stop was asked for: the module keeps
    // running its firmware.
    if (err == aErrNone && StopRequest::Pending()) err = aErrCancel;
    if (err == aErrCancel) return err;
    if (err != aErrNone) {
        display.message(Error, "Failed to transfer the loader [%d, %s]", static_cast<int>(err),
                        errorText(err));
        return err;
    }
    display.message(Info, "Starting Load on Device");
    err = entity.LoaderStart();
    // LOAD went out: the firmware phase takes a stop request from here.
    if (err == aErrCancel) err = aErrNone;
    if (err == aErrTimeout) {
        Log::log(DEBUG_Updater,
                 "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
        err = aErrNone;
    } else if (err == aErrDuplicate) {
        // The restart record names the module that cannot be told apart from the other blank ones.
        showRestartFailure(display, err, restart_.spec.serial_num);
    } else if (err != aErrNone) {
        display.message(Error, "Error starting loader [%d, %s]", static_cast<int>(err),
                        errorText(err));
    }
    return err;
}

aErr Updater::_transfer_firmware(UpdaterDisplayInterface& display, Module& module,
                                 BirdFile& package, bool skipLinkDropWait, bool tryUEIBytes) {
    UpdaterEntity entity;
    // Also rerun after a reconnect, so the entity works with the new link and asks again whether
    // UEI data and pooled packets are supported.
    auto begin = [&] {
        entity.init(&module, 0, true, skipLinkDropWait);
        entity.setRestart(restart_);
        // Pooled packet support is asked for only when UEI bytes are requested and the module
        // supports UEI data.
        if (tryUEIBytes && entity.CheckUEIDataSupport() == aErrNone)
            entity.CheckPooledPacketsSupport();
    };
    begin();
    Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", package.Path().c_str());
    const std::vector<BirdBlock> blocks = package.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    // The phase is timed without the wait for a module that restarts only
    // after its LOAD echo (that wait is logged on its own).
    uint64_t started = aTime_GetMonotonicMSTicks();
    aErr err = aErrNone;
    unsigned int transferred = 0, bytes = 0, payload = 0;
    int reconnects = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        // A stop is honoured before each block, so the module is left between whole blocks.
        if (StopRequest::Pending()) {
            display.message(Info, "Stopping before firmware block %u of %u",
                            static_cast<unsigned>(i + 1), static_cast<unsigned>(blocks.size()));
            err = aErrCancel;
            break;
        }
        const BirdBlock& block = blocks[i];
        for (int attempt = 0; attempt < kFirmwareAttempts; ++attempt) {
            display.message(Info, "Transferring firmware block %u of %u, %d bytes",
                            static_cast<unsigned>(i + 1), static_cast<unsigned>(blocks.size()),
                            static_cast<int>(block.length));
            if (attempt > 0) display.message(Info, "  Retry %d", attempt);
            unsigned short blockSize = 0;
            err = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
            const bool prepared = err == aErrNone;
            // The transfer runs only after a successful prepare; a failed prepare keeps its error
            // for the checks below.
            if (prepared)
                err = entity.FirmwareTransfer(block.data, block.length, blockSize, display);
            if (err == aErrNone) break;

            // A loader may echo LOAD and restart only then: its link drops
            // (behind a router: it falls silent) before the first block went
            // through. Follow it and start the block again.
            if (transferred == 0 && reconnects < kFirmwareReconnects &&
                (restart_.routed || sLinkDropping(module, err))) {
                ++reconnects;
                Log::log(DEBUG_Updater,
                         "The link dropped before the first firmware block; "
                         "connecting to the module again.\n");
                const aErr found = ReconnectRestartedModule(module, restart_);
                if (found != aErrNone) {
                    // A duplicate or lost module gets its message here; a stop is left to the
                    // caller's message.
                    if (found != aErrCancel)
                        showRestartFailure(display, found, restart_.spec.serial_num);
                    err = found;
                    break;
                }
                begin();
                // Restarting the clock keeps the reconnect wait out of the logged phase time.
                started = aTime_GetMonotonicMSTicks();
                // The loop's ++attempt turns -1 into 0, so the block starts again with its full
                // count of tries.
                attempt = -1;
                continue;
            }
            // A prepare failure ends the block at once; only transfer failures get another
            // attempt.
            if (!prepared) {
                Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n",
                         static_cast<int>(err), errorText(err));
                break;
            }
            Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", static_cast<int>(err),
                     errorText(err));
        }
        // After five failed attempts err still holds the last error, which ends the whole phase.
        if (err != aErrNone) {
            Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
            break;
        }
        ++transferred;
        bytes += block.length;
        // Each block adds four bytes less than its length: a 260-byte block adds 256 to the logged
        // payload.
        payload += block.length - 4;
    }
    display.message(Info, "Transferred %d blocks, %d total bytes", static_cast<int>(transferred),
                    static_cast<int>(bytes));
    if (err == aErrCancel) return err;
    if (err != aErrNone) {
        // Duplicate failures were already explained by showRestartFailure.
        if (err != aErrDuplicate)
            display.message(Error, "Failed to transfer the firmware [%d, %s]",
                            static_cast<int>(err), errorText(err));
        return err;
    }
    Log::log(DEBUG_Updater, "Firmware phase: %u payload bytes in %llu ms (%s data)\n", payload,
             static_cast<unsigned long long>(aTime_GetMonotonicMSTicks() - started),
             entity.usesUEIData() ? "UEI bytes" : "packet");
    // The reboot error is returned too, so Update_Firmware counts a module that did not restart as
    // a failed update.
    err = entity.LoaderReboot(display);
    if (err == aErrTimeout)
        display.message(Error,
                        "The device did not restart after the update; power-cycle it to start "
                        "the new firmware");
    else if (err != aErrNone)
        display.message(Error, "Failed to reboot the device [%d, %s]", static_cast<int>(err),
                        errorText(err));
    return err;
}

std::string Updater::resumeCommand(unsigned int serial, unsigned int build,
                                   const std::string& birdFile, unsigned int routerSerial) const {
    char number[16];
    std::snprintf(number, sizeof number, "%08X", serial);
    std::string command = std::string("Updater -U -d ") + number;
    if (routerSerial != 0) {
        std::snprintf(number, sizeof number, "%08X", routerSerial);
        command += std::string(" -r ") + number;
    }
    // Either a build number or the file path is repeated, the path quoted for the shell by
    // shellWord.
    command += birdFile.empty() ? " -b " + std::to_string(build) : " -f " + shellWord(birdFile);
    // The store named with -i, unless it is the default one.
    const std::string suffix = "/updater";
    std::string base = storeDirectory_;
    // Only a longer path ending in "/updater" loses that suffix: "/data/store/updater" becomes
    // "/data/store", while "/updater" alone stays as it is.
    if (base.size() > suffix.size() &&
        base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0)
        base.resize(base.size() - suffix.size());
    char home[2048];
    // The default store is the path BuildPath forms from the home directory and ".veltrina"; when
    // the home directory cannot be read, -i is always added.
    const bool isDefault = aDirectory_GetHomeDirectory(home, sizeof home) == aErrNone &&
                           base == BuildPath(home, ".veltrina", nullptr);
    if (!isDefault) command += " -i " + shellWord(base);
    return command;
}
