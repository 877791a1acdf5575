// Entry point: one command line becomes at most a few Updater operations and
// one exit status (0 or 1).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "BuildPath.h"
#include "CLI_Display.h"
#include "HTTPRequest.h"
#include "JsonPrinters.h"
#include "ListPrinters.h"
#include "Log.h"
#include "Parameters.h"
#include "StopRequest.h"
#include "Updater.h"
#include "Usage.h"
#include "aDirectory.h"

namespace {

// Short aliases for the two message levels that every display.message call in this file passes.
constexpr auto Info = UpdaterDisplayInterface::Info;
constexpr auto Error = UpdaterDisplayInterface::Error;

// The run's one JSON document (--json): the lists add their members; it is
// printed at the end when any did.
struct JsonDocument {
    // enabled copies --json once in main; filled records whether any command has opened the
    // top-level object yet.
    bool enabled = false;
    bool filled = false;
    JsonWriter writer;

    // Only the first call opens the top-level object, so several commands in one run (for example
    // -N followed by -D) add their members to one object instead of printing separate documents.
    JsonWriter& add() {
        if (!filled) writer.beginObject();
        filled = true;
        return writer;
    }
    // Nothing is printed when JSON is off or when no command added a member, not even an empty
    // object.
    void print() {
        if (!enabled || !filled) return;
        writer.endObject();
        fprintf(stdout, "%s\n", writer.text().c_str());
    }
};

// A first SIGINT or SIGTERM while a transfer can stop safely lets it finish
// its block; any other ends the run as the signal would have.
void onStopSignal(int signal) {
    // Only a fixed notice is written when the stop can wait; write() is used instead of stdio
    // because a signal handler may only make async-signal-safe calls.
    if (StopRequest::Request()) {
        static const char notice[] =
            "\nStopping after the current block; signal again to stop at once.\n";
        ssize_t ignored = write(STDERR_FILENO, notice, sizeof notice - 1);
        (void)ignored;
        return;
    }
    ::signal(signal, SIG_DFL);
    raise(signal);
}

void installStopSignals() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets system calls interrupted by a deferred first signal resume instead of
    // failing with EINTR partway through a transfer.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// The store directory, created when missing; empty on failure (already reported).
std::string prepareStoreDirectory(CLI_Display& display, const Parameters& params) {
    // With no -i, the base is a fixed hidden directory under the home directory; in both cases the
    // store is the "updater" subdirectory of the base.
    std::string base = params.storeBase;
    if (base.empty()) {
        char home[2048];
        aErr err = aDirectory_GetHomeDirectory(home, sizeof home);
        if (err != aErrNone) {
            Log::log(DEBUG_APP, "Updater: FailedaDirectory_GetHomeDirectory()==> %d\n",
                     static_cast<int>(err));
            display.message(
                Error,
                "Could not find the home directory for the firmware store; use -i <directory>");
            // The empty string is the failure signal to run(), which then returns 1 without
            // printing anything further.
            return {};
        }
        base = BuildPath(home, ".veltrina", nullptr);
    }
    std::string store = BuildPath(base.c_str(), "updater", nullptr);
    // Asks for the directory to be created with mode 0755 when it is absent.
    if (aDirectory_Ensure(store.c_str(), 0755) != aErrNone) {
        display.message(Error, "Could not find updater directory at %s", store.c_str());
        return {};
    }
    return store;
}

int discover(CLI_Display& display, Updater& updater, const Parameters& params, JsonDocument& json) {
    // INVALID means no transport was chosen. RECOVER selects the serial-port path of update(), not
    // a discovery transport, so discovery treats it as unspecified.
    linkType type = INVALID;
    if (params.transportGiven && params.transport != kTransportRecover)
        type = static_cast<linkType>(params.transport);
    std::vector<DeviceInfo> devices;
    // A nonzero router serial switches to discovery through that router, and INVALID is passed on
    // unchanged; plain discovery falls back to USB instead.
    if (params.routerSerial) {
        display.message(Info, "Searching for Zentrovia Network devices connected to %08X",
                        params.routerSerial);
        devices = updater.Discover_ZVNetwork_Devices(params.routerSerial, type);
    } else {
        display.message(Info, "Searching for Zentrovia devices");
        if (type == INVALID) type = USB;
        devices = updater.Discover_Devices(type);
    }
    // Discovery reports no failure of its own, so this path returns 0 even when no device was
    // found.
    if (json.enabled)
        _json_device_list(json.add(), devices, type, params.routerSerial);
    else
        _display_device_list(display, devices, type);
    return 0;
}

int update(CLI_Display& display, Updater& updater, const Parameters& params) {
    char* end = nullptr;
    // run() may have replaced params.build with the build number that -G just downloaded, so -G
    // together with -U updates to the fetched build.
    unsigned build = _get_int_arg(params.build.c_str(), &end);
    updater.Set_UEIBytes_Load(params.ueiBytes);
    updater.Set_Verify(params.verify);
    bool ok;
    // RECOVER talks to the chip over the port given with -s and passes -d along as it is; every
    // other transport needs -d to choose the running module.
    if (params.transport == kTransportRecover) {
        if (params.verify) {
            display.message(Error,
                            "--verify checks an update of a running module; it does not apply to "
                            "-t RECOVER");
            return 1;
        }
        ok = updater.Recover_Firmware(params.serialPort, build, params.baudRate,
                                      params.deviceSerial, params.birdFile, params.modelOverride);
    } else {
        if (!params.deviceSerial) {
            display.message(Error, "Must specify the specific device to be updated");
            return 1;
        }
        ok = updater.Update_Firmware(params.deviceSerial, build, params.birdFile,
                                     params.moduleAddress, params.routerSerial,
                                     params.modelOverride);
    }
    return ok ? 0 : 1;
}

// -B, -L and -J all need a serial number; the message names the command.
bool requireSerial(CLI_Display& display, const Parameters& params, const char* command) {
    // Prints the error and the short usage; the caller turns false into exit status 1.
    if (params.deviceSerial) return true;
    display.message(Error, "Error must supply a serial number for the %s command", command);
    _display_usage(false, false);
    return false;
}

// Declared ahead so that run() can hand over to it after -N and -G.
int runCommand(CLI_Display& display, Updater& updater, const Parameters& params,
               JsonDocument& json);

int run(CLI_Display& display, Parameters& params, JsonDocument& json) {
    // The version line is shown on every run, help included.
    _display_app_version(display);
    // A command line with no command flag counts as a help request and ends with status 0.
    if (params.commands.IsSet(CMD_HELP) || !params.commands.HasCommand()) {
        _display_copyright(display);
        _display_usage(params.logMaskGiven, params.helpRequested);
        return 0;
    }

    // The store and the CA setting are prepared only when a command will run, so help never
    // touches the home directory.
    std::string store = prepareStoreDirectory(display, params);
    if (store.empty()) return 1;
    // Set in the shared HTTP settings before the Updater exists, so requests made through it can
    // pick up this certificate file.
    HTTPRequest::settings().caCertFile = params.caCertFile;
    // One Updater, sending its messages to display, serves every command of this run.
    Updater updater(params.serverUrl.c_str(), store.c_str(), display);
    int status = 0;

    // A missing port returns at once, but a chip that does not answer only sets status, so -G and
    // the main command still run.
    if (params.commands.IsSet(CMD_FINGERPRINT)) {
        if (params.serialPort.empty()) {
            display.message(Error, "Must specify the serial port used for connecting");
            return 1;
        }
        Fingerprint fingerprint;
        if (updater.Get_Fingerprint(fingerprint, params.serialPort, 0xDEADDEAD, params.birdFile,
                                    params.baudRate, true)) {
            if (json.enabled)
                _json_fingerprint(json.add(), fingerprint);
            else
                _display_fingerprint(display, fingerprint);
        } else {
            display.message(Error, "Got no response from chip");
            status = 1;
        }
    }

    // -G runs before the main command, so -G -U in one run updates from the package just fetched.
    if (params.commands.IsSet(CMD_GET_BUILD)) {
        if (!params.deviceSerial) {
            display.message(Error, "-G must specify a specific device via -d");
            display.message(Error, "--help for usage information");
            return 1;
        }
        display.message(Info, "Retrieving firmware for device with serial number %08X",
                        params.deviceSerial);
        if (params.build.empty()) {
            display.message(Info, "No build specified");
            display.message(Info, "Using Latest build");
        } else {
            display.message(Info, "Retrieving firmware build %s", params.build.c_str());
        }
        // Zero means the download failed. Otherwise the returned number replaces params.build:
        // asking for the latest and receiving build 1234 leaves params.build as "1234".
        unsigned obtained = updater.Download_Firmware(params.deviceSerial, params.build,
                                                      params.modelOverride, false);
        if (obtained) {
            params.build = std::to_string(obtained);
        } else {
            status = 1;
        }
    }

    // A failed -N or -G still ends the run with status 1, whatever follows.
    const int command = runCommand(display, updater, params, json);
    return status != 0 ? status : command;
}

// The one command among -D, -U, -B, -L, -J, -C and -I that runs after -N and
// -G; 0 when there is none.
int runCommand(CLI_Display& display, Updater& updater, const Parameters& params,
               JsonDocument& json) {
    // The first flag set in this order wins; when several of these commands are given, only the
    // earliest one in this list runs.
    if (params.commands.IsSet(CMD_DISCOVER)) return discover(display, updater, params, json);
    if (params.commands.IsSet(CMD_UPDATE)) return update(display, updater, params);
    if (params.commands.IsSet(CMD_LIST_BUILDS)) {
        if (!requireSerial(display, params, "List Builds")) return 1;
        std::map<std::string, std::string> builds;
        const bool listed = updater.Get_BuildList(params.deviceSerial, builds);
        // A server that failed is not an empty list.
        if (listed && json.enabled)
            _json_builds(json.add(), builds, params.deviceSerial, "server");
        else if (listed)
            _display_builds(display, builds, params.deviceSerial);
        // A successful query that returns no builds is still printed, and the run still ends with
        // 0.
        return listed ? 0 : 1;
    }
    if (params.commands.IsSet(CMD_LIST_LOCAL)) {
        if (!requireSerial(display, params, "List Local Builds")) return 1;
        // The local list has no failure result, so an empty store prints an empty list and
        // succeeds.
        const auto builds = updater.Get_BuildListLocal(params.deviceSerial);
        if (json.enabled)
            _json_builds(json.add(), builds, params.deviceSerial, "local");
        else
            _display_builds(display, builds, params.deviceSerial);
        return 0;
    }
    if (params.commands.IsSet(CMD_GET_JWT)) {
        if (!requireSerial(display, params, "Get JWT")) return 1;
        std::string token;
        const bool fetched = updater.Get_JWT(params.deviceSerial, token);
        if (fetched && json.enabled)
            _json_jwt(json.add(), params.deviceSerial, token);
        else if (fetched)
            _display_jwt(display, token);
        return fetched ? 0 : 1;
    }
    if (params.commands.IsSet(CMD_CHECK)) {
        if (params.birdFile.empty()) {
            display.message(Error, "-C must name the BIRD file to check with -f FILE");
            return 1;
        }
        // Check_BirdFile reports its findings itself; only its boolean result becomes the status.
        return updater.Check_BirdFile(params.birdFile) ? 0 : 1;
    }
    if (params.commands.IsSet(CMD_INFO)) {
        // Without JSON, the Updater prints the stored records itself; with JSON, they are read and
        // written here.
        if (!json.enabled) {
            if (params.deviceSerial) return updater.Show_StoredDevice(params.deviceSerial) ? 0 : 1;
            return updater.List_StoredDevices() ? 0 : 1;
        }
        if (params.deviceSerial) {
            StoredDevice device;
            if (!updater.Read_StoredDevice(params.deviceSerial, device)) return 1;
            _json_stored_device(json.add(), device);
            return 0;
        }
        std::string storePath;
        std::vector<StoredDevice> devices;
        // Read_StoredDevices fills storePath, which goes into the document next to the records.
        if (!updater.Read_StoredDevices(storePath, devices)) return 1;
        _json_stored_devices(json.add(), storePath, devices);
        // A record that cannot be read is named on standard error and fails the run.
        int status = 0;
        // Unreadable records are already in the document added above; the loop names every error
        // rather than stopping at the first one.
        for (const StoredDevice& device : devices) {
            if (device.error.empty()) continue;
            display.message(Error, "%s", device.error.c_str());
            status = 1;
        }
        return status;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Parameters params;
    CLI_Display display;
    // Log output goes to standard error, so standard output stays free for the JSON document.
    Log::SetOutput(stderr);
    // The handlers are installed before parsing, so the stop rules hold from the start of the
    // process.
    installStopSignals();

    const bool parsed = _get_params(display, argc, argv, &params) == 0;
    // In JSON mode, display messages go to standard error; this is set before the parse result is
    // checked, so the usage path follows it too.
    display.setMessagesToStderr(params.json);
    if (!parsed) {
        _display_app_version(display);
        _display_copyright(display);
        _display_usage(false, false);
        _release_params(&params);
        return 1;
    }
    JsonDocument json;
    json.enabled = params.json;
    int status = run(display, params, json);
    // Runs even when run() returned 1, so members added before a failing command still appear.
    json.print();
    _release_params(&params);
    return status;
}
