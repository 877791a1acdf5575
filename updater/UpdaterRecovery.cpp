// Recovery through a module's boot ROM (-U -t RECOVER) and the fingerprint
// that identifies such a module to the update server (-N). NXP LPC parts are
// programmed over the ISP protocol on a serial port; i.MX parts get a small
// loader (the liveloader) into RAM over the serial download protocol and are
// then updated through it like any module.
#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include "BirdFile.h"
#include "HID_SDPLoader.h"
#include "Log.h"
#include "Module.h"
#include "NXPSerial.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader_unix.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterStore.h"
#include "UsbAccessHint.h"
#include "aBytes.h"
#include "aTime.h"
#include "autoGen_SystemClass_CPP.h"

using Veltrina::Zentrovia::Module;
using Veltrina::Zentrovia::SystemClass;

namespace {

constexpr auto Info = UpdaterDisplayInterface::Info;
constexpr auto Error = UpdaterDisplayInterface::Error;

// Values of recoveryChipKind_: Get_Fingerprint sets one, and the switch in Recover_Firmware picks
// the flashing path by it, so a fingerprint must be taken first.
constexpr uint8_t kChipImx = 1;
constexpr uint8_t kChipLpc = 2;
// Recover_Firmware always takes the fingerprint at this rate; the baud it is given is used only
// for the later LPC flashing connection.
constexpr unsigned int kFingerprintBaud = 115200;
constexpr unsigned int kLpcLastSector = 29;
// Largest piece of firmware sent through the device's RAM buffer in one write; longer blocks are
// split into several chunks.
constexpr unsigned int kLpcChunk = 4096;
constexpr uint8_t kIdentifierOption = 39;
// Value used to fill the padding of a page, so padded flash bytes match erased flash.
constexpr uint8_t kErasedByte = 0xFF;
// "USB" names the i.MX boot ROM's HID device instead of a serial port.
const char kUsbPort[] = "USB";

// Copies the library's error text into a std::string for use in messages.
std::string errorText(aErr err) {
    return aError_GetErrorText(err);
}

// Why a serial port could not be opened at all; null when the port opened
// (or the failure was not the port's).
const char* portProblem(aErr err) {
    switch (err) {
        case aErrNotFound:
            return "it does not exist";
        case aErrPermission:
            return "permission denied";
        case aErrIO:
            return "it is not a serial port (terminal)";
        case aErrBusy:
            return "another program is using it";
        default:
            return nullptr;
    }
}

// One write of the LPC recovery: a chunk of at most kLpcChunk bytes.
struct FlashChunk {
    // Flash destination of bytes[0]; consecutive chunks of one block differ by the size of the
    // chunk before.
    uint32_t address;
    std::vector<unsigned char> bytes;
};

}  // namespace

bool Updater::Get_Fingerprint(Fingerprint& fp, std::string port, unsigned int serial,
                              std::string birdFile, unsigned int baud, bool resetAfter) {
    // portError stays aErrNone unless the LPC attempt failed at Connect. Failures in sync or ID
    // reading leave it unset, so the i.MX path is still tried.
    aErr portError = aErrNone;
    if (_get_fingerprint_lpc(port, baud, fp, &portError)) {
        recoveryChipKind_ = kChipLpc;
        return true;
    }
    // The kind is set before the i.MX attempt, so it reads i.MX even when that attempt fails.
    recoveryChipKind_ = kChipImx;
    // A port that cannot be opened at all cannot reach an i.MX ROM either.
    if (port != kUsbPort && portProblem(portError)) {
        display_.message(Error, "Cannot open serial port [%s]: %s", port.c_str(),
                         portProblem(portError));
        return false;
    }
    return _get_fingerprint_imx(display_, *this, port, serial, birdFile, fp, resetAfter);
}

// Connect, sync and the ID read run in that order. Only a Connect error is passed back through
// portError; later failures go to the debug log alone.
bool Updater::_get_fingerprint_lpc(std::string port, unsigned int baud, Fingerprint& fp,
                                   aErr* portError) {
    if (port == kUsbPort) return false;
    NXPSerialClass nxp;
    aErr err = nxp.Connect(port.c_str(), baud);
    if (err != aErrNone) {
        if (portError) *portError = err;
        Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", static_cast<int>(err));
        return false;
    }
    Log::log(DEBUG_APP, "\n\tSync to Device:\n");
    err = nxp.Sync();
    if (err != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n",
                 static_cast<int>(err));
        return false;
    }
    Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
    err = nxp.GetDeviceID();
    if (err != aErrNone) {
        Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
        return false;
    }
    const std::array<uint32_t, 4> id = nxp.DeviceID();
    // The four ID words go into the fingerprint in the order DeviceID returns them.
    for (int i = 0; i < 4; ++i) fp.words[i] = id[i];
    return true;
}

// Gets a liveloader package from an explicit file, from the device's LATEST_DOWNLOAD in the store,
// or from a download made now. It sends that package to the boot ROM, reaches the module over USB
// through it, and reads the four identifier words back.
bool Updater::_get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater,
                                   std::string port, unsigned int serial, std::string birdFile,
                                   Fingerprint& fp, bool resetAfter) {
    auto store = _createUpdaterStore(display, updater.storeDirectory_, "_get_fingerprint_imx");
    if (!store) return false;
    // Serial 0 means unknown and is replaced by kBlankSerial; both the explicit-file check and the
    // reconnect below use the result.
    if (serial == 0) serial = kBlankSerial;
    UpdaterStoreItem entry;
    bool found = store->FindDevice(serial, &entry);

    BirdFile package;
    try {
        if (!birdFile.empty()) {
            // An explicit package is accepted only with a serial number; with the blank serial the
            // caller must leave the file out and take the store or download path.
            if (serial == kBlankSerial) {
                display.message(Error,
                                "Add serial number or remove the bird filename to use a default "
                                "recovery image.");
                return false;
            }
            package = BirdFile(birdFile.c_str());
        } else {
            std::string name;
            if (found) {
                name = entry.attributes.GetString("LATEST_DOWNLOAD");
            } else {
                // Messages are muted while the download runs. The build number it returns names
                // the file, e.g. build 1234 gives "1234.bird", and the store entry is looked up
                // again after the download.
                display.mute_messages(true);
                Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
                const unsigned int build = updater.Download_Firmware(serial, "", false, false);
                if (build != 0) {
                    name = std::to_string(build) + ".bird";
                    found = store->FindDevice(serial, &entry);
                }
                display.mute_messages(false);
            }
            // Throwing here sends this case to the catch below with the other load failures, so
            // every missing-package case ends with a debug log and false.
            if (!found || name.empty()) throw std::runtime_error("no liveloader package");
            package = entry.ReadBirdFile(name.c_str());
        }
    } catch (const std::exception& e) {
        Log::log(DEBUG_APP, "%s\n", e.what());
        return false;
    }

    if (updater._transfer_recovery_loader(display, package, port) != aErrNone) {
        Log::log(DEBUG_APP, "Error loading liveloader.\n");
        return false;
    }

    // _disableEther must succeed before ReconnectRestartedModule looks for a USB module under this
    // serial, which is the one the liveloader presents.
    Module module(0, static_cast<uint8_t>(0));
    if (_disableEther(module, display) != aErrNone) return false;
    ModuleRestart liveloader;
    liveloader.spec.type = USB;
    liveloader.spec.serial_num = serial;
    if (ReconnectRestartedModule(module, liveloader) != aErrNone) {
        Log::log(DEBUG_APP, "Could not connect to device.\n");
        return false;
    }
    SystemClass system;
    system.init(&module, 0);
    // Index i is stored in words[3 - i], so index 0 ends in words[3] and index 3 in words[0], the
    // reverse of the LPC order; any failed read gives up the fingerprint.
    for (uint8_t i = 0; i < 4; ++i) {
        uint32_t word = 0;
        if (system.getUEI32(kIdentifierOption, i, &word) != aErrNone) {
            Log::log(DEBUG_APP, "Error getting Identifier %d.\n", i);
            return false;
        }
        fp.words[3 - i] = word;
    }
    // Recover_Firmware passes false, which leaves the liveloader running for _recover_firmware_imx
    // to reconnect to.
    if (resetAfter) system.reset();
    return true;
}

aErr Updater::_transfer_recovery_loader(UpdaterDisplayInterface& display, BirdFile& package,
                                        std::string port) {
    Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    // Nothing goes to a boot ROM from a damaged package: the parser leaves
    // out what it could not read, such as a block too short for its address.
    if (!package.StructureOk()) {
        for (const std::string& problem : package.StructureProblems())
            display.message(Error, "The recovery package is damaged: %s", problem.c_str());
        return aErrParse;
    }
    // All length checks finish before any transport is opened, so a bad block fails before the
    // boot ROM is touched.
    const std::vector<BirdBlock> loaders = package.FindBlocks(BirdFile::BLOCK_LOADER);
    // A block must hold its load address; a shorter one is not read past.
    for (const BirdBlock& block : loaders) {
        if (block.length < 4) {
            display.message(Error,
                            "The recovery loader has a block of %u bytes, too short for "
                            "its load address",
                            static_cast<unsigned>(block.length));
            return aErrParam;
        }
    }
    SDPLoader loader;
    Serial_SDPLoader* serial = nullptr;
    // The port name picks the transport: "USB" uses the HID boot ROM with the fixed VID/PID, and
    // any other name is a serial device. serial is kept only to fetch its init error text.
    if (port == kUsbPort) {
        loader.setLoader(new HID_SDPLoader(IMX1050::VID, IMX1050::PID));
    } else {
        serial = new Serial_SDPLoader(port.c_str());
        loader.setLoader(serial);
    }
    // Read before init and passed to ShowUsbAccessHint; when that shows no hint, a plain not-found
    // message names the HID IDs searched.
    const unsigned denied = aUsbAccess_DeniedCount();
    if (loader.init() != aErrNone) {
        if (serial)
            display.message(Error, "%s", serial->initErrorText().c_str());
        else if (!ShowUsbAccessHint(display, denied))
            display.message(Error, "No i.MX boot ROM found on USB (HID %04X:%04X)", IMX1050::VID,
                            IMX1050::PID);
        return aErrNotReady;
    }

    // Each block is a big-endian 4-byte load address followed by its payload, so a 1028-byte block
    // sends 1024 bytes to that address. Blocks go in package order, and the first rejected write
    // ends the transfer.
    for (size_t i = 0; i < loaders.size(); ++i) {
        zv::ByteReader r(loaders[i].data, loaders[i].length);
        const uint32_t address = r.u32be();
        const unsigned char* data = r.view(r.remaining());
        std::vector<unsigned char> bytes(data, data + (loaders[i].length - 4));
        Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", static_cast<int>(i),
                 bytes.size(), static_cast<int>(address));
        const int written = loader.writeLoader(bytes, address);
        if (written != SDPLoader::kOk) {
            if (written == SDPLoader::kNoAnswer)
                display.message(Error, "The i.MX boot ROM on %s does not answer", port.c_str());
            else if (written == SDPLoader::kDataDuringTransfer)
                display.message(Error, "The i.MX boot ROM on %s broke off the loader transfer",
                                port.c_str());
            else
                display.message(Error, "The i.MX boot ROM on %s did not accept the loader",
                                port.c_str());
            return aErrConnection;
        }
    }
    // Only the first BLOCK_START_ADDRESS block counts, and only if it holds at least 4 bytes;
    // otherwise the jump goes to the default IVT address.
    uint32_t start = IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS;
    const std::vector<BirdBlock> starts = package.FindBlocks(BirdFile::BLOCK_START_ADDRESS);
    if (!starts.empty() && starts.front().length >= 4) {
        zv::ByteReader r(starts.front().data, starts.front().length);
        start = r.u32be();
    }
    loader.startLoader(start);
    return aErrNone;
}

bool Updater::Recover_Firmware(std::string port, unsigned int build, unsigned int baud,
                               unsigned int serial, std::string birdFile, bool) {
    // Milliseconds from a monotonic clock, so clock changes do not affect the reported time; 12345
    // ms prints as 12.3450 sec.
    const uint64_t begin = aTime_GetMonotonicMSTicks();
    Fingerprint fp;
    if (!Get_Fingerprint(fp, port, serial, birdFile, kFingerprintBaud, false)) {
        display_.message(Error, "Could not get Device Identifier");
        return false;
    }
    // Without a file, the server maps the fingerprint to the device's serial and a recovery build,
    // and a nonzero build request still overrides the server's build. With a file, build is reset
    // to 0 and the given serial is kept.
    if (birdFile.empty()) {
        unsigned int knownSerial = 0, recoveryBuild = 0;
        if (!UpdateServerRequest::GetRecoveryInfo(fp.words, &knownSerial, &recoveryBuild,
                                                  serverUrl_.c_str())) {
            display_.message(Error, "Failed to retrieve recovery information from Veltrina server");
            return false;
        }
        serial = knownSerial;
        if (build == 0) build = recoveryBuild;
    } else {
        build = 0;
    }

    BirdFile package;
    try {
        package = load_bird("Recovering", birdFile, serial, build, true);
    } catch (const std::exception&) {
        display_.message(Error, "Failed to load bird file");
        return false;
    }
    // This check runs before the chip kind is consulted, so it applies to both recovery paths.
    if (package.HasSerialNumberBlock()) {
        display_.message(Error, "Updater does not support offline recovery");
        return false;
    }

    bool recovered = false;
    switch (recoveryChipKind_) {
        case kChipImx:
            recovered = _recover_firmware_imx(display_, package, serial, ueiBytesLoad_);
            break;
        case kChipLpc:
            // LPC firmware blocks are decoded with the fingerprint words before flashing; a
            // package that does not decode is reported as a load failure.
            if (!package.DecodeFirmwareBlocks(fp.words)) {
                display_.message(Error, "Failed to load bird file");
                return false;
            }
            recovered = _recover_firmware_lpc(display_, package, port, baud, fp);
            break;
        default:
            display_.message(Error, "Unknown device");
            return false;
    }
    display_.message(Info, "Update time: %.4f sec",
                     static_cast<double>(aTime_GetMonotonicMSTicks() - begin) / 1000.0);
    return recovered;
}

bool Updater::_recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& package,
                                    std::string& port, unsigned int baud, Fingerprint&) {
    // Connects at the caller's baud rather than kFingerprintBaud. An open failure adds the reason
    // from portProblem when there is one.
    NXPSerialClass nxp;
    const aErr connected = nxp.Connect(port.c_str(), baud);
    if (connected != aErrNone) {
        Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
        const char* why = portProblem(connected);
        display.message(Error, "Could not connect to %s%s%s", port.c_str(), why ? ": " : "",
                        why ? why : "");
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
    if (nxp.Unlock() != aErrNone) {
        Log::log(DEBUG_Network, "Could not unlock\n");
        display.message(Error, "Could not unlock the device's flash");
        return false;
    }
    // The whole flash goes first: no sector of the old image survives.
    Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    if (nxp.Prepare(0, kLpcLastSector) != aErrNone) {
        Log::log(DEBUG_Network, "Could not prepare\n");
        display.message(Error, "Could not prepare the device's flash");
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
    if (nxp.Erase(0, kLpcLastSector) != aErrNone) {
        Log::log(DEBUG_Network, "Could not erase\n");
        display.message(Error, "Could not erase the device's flash");
        return false;
    }
    // Echo stays off for the bulk transfer and is turned back on only after the last chunk.
    nxp.SetEcho(false);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", package.Path().c_str());

    const std::vector<BirdBlock> blocks = package.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    const int shownCount = static_cast<int>(blocks.size());
    // Chunks are written in block order, except that those holding sector 0
    // (the vector table) go last: until they are written the chip has no
    // valid user code and its boot ROM stays in ISP after a reset, so an
    // interrupted recovery never boots a half-written image.
    std::vector<FlashChunk> first, last;
    unsigned int transferred = 0, bytes = 0;
    for (size_t b = 0; b < blocks.size(); ++b) {
        const BirdBlock& block = blocks[b];
        zv::ByteReader r(block.data, block.length);
        // Each firmware block starts with a big-endian load address; error messages number the
        // blocks from 1.
        uint32_t address = r.u32be();
        if (!r.ok()) {
            display.message(Error, "Firmware block %d is too short for its load address",
                            static_cast<int>(b + 1));
            return false;
        }
        const size_t length = r.remaining();
        // A block with exactly 4 bytes after its address stops the loop, so that block and all
        // later ones are neither queued nor counted.
        if (length == 4) break;
        display.message(Info, "Transferring firmware block %d of %d, %d bytes",
                        static_cast<int>(b + 1), shownCount, static_cast<int>(length));
        while (!r.atEnd()) {
            // Splitting works like this: 10000 bytes at address A give chunks of 4096 at A, 4096
            // at A+4096 and 1808 at A+8192. A chunk goes to last only when its start address lies
            // in sector 0.
            const size_t take = std::min<size_t>(r.remaining(), kLpcChunk);
            const unsigned char* data = r.view(take);
            FlashChunk chunk{address, std::vector<unsigned char>(data, data + take)};
            (NXPSerialClass::SectorFromAddress(address) == 0 ? last : first)
                .push_back(std::move(chunk));
            address += static_cast<uint32_t>(take);
        }
        ++transferred;
        // bytes counts whole block lengths, address fields included, so the summary exceeds the
        // data written by 4 per block.
        bytes += block.length;
    }

    std::vector<FlashChunk> chunks = std::move(first);
    for (FlashChunk& chunk : last) chunks.push_back(std::move(chunk));
    size_t done = 0, total = 0;
    // total sums the unpadded chunk sizes, the same measure done adds, so progress reaches exactly
    // 1.0 after the last chunk.
    for (const FlashChunk& chunk : chunks) total += chunk.bytes.size();
    display.display_progress(true);
    for (const FlashChunk& chunk : chunks) {
        // The copy takes whole 256-byte pages; what the chunk does not fill
        // stays erased instead of taking stale bytes from the RAM buffer.
        const unsigned int copy =
            NXPSerialClass::CopyLength(static_cast<unsigned int>(chunk.bytes.size()));
        std::vector<unsigned char> page(chunk.bytes);
        page.resize(copy, kErasedByte);
        if (nxp.Write(NXPSerialClass::WRITE_ADDRESS, copy, page.data()) != aErrNone) {
            Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
            display.display_progress(false);
            display.message(Error, "Writing to the device's RAM failed at %08X", chunk.address);
            return false;
        }
        // Each chunk goes to the RAM buffer, then through Prepare, then CopyToFlash. The ISP copy
        // needs the sectors prepared beforehand, so every chunk prepares again, over the padded
        // range up to chunk.address + copy - 1.
        const unsigned int firstSector = NXPSerialClass::SectorFromAddress(chunk.address);
        const unsigned int lastSector = NXPSerialClass::SectorFromAddress(chunk.address + copy - 1);
        if (nxp.Prepare(firstSector, lastSector) != aErrNone) {
            Log::log(DEBUG_Updater, "\t Prepare failed\n");
            display.display_progress(false);
            display.message(Error, "Preparing flash sectors %u to %u failed", firstSector,
                            lastSector);
            return false;
        }
        if (nxp.CopyToFlash(chunk.address, NXPSerialClass::WRITE_ADDRESS, copy) != aErrNone) {
            Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
            display.display_progress(false);
            display.message(Error, "Writing flash at %08X failed", chunk.address);
            return false;
        }
        done += chunk.bytes.size();
        display.update_progress(static_cast<double>(done) / static_cast<double>(total), nullptr);
    }
    display.display_progress(false);
    display.message(Info, "Transferred %d blocks, %d total bytes", static_cast<int>(transferred),
                    static_cast<int>(bytes));
    // Echo back on is the last exchange before the start: a device that does
    // not take it is not started, and the recovery has failed.
    const aErr echo = nxp.SetEcho(true);
    if (echo != aErrNone) {
        display.message(Error, "Recovery Error transfering data to device ==> [%d, %s]",
                        static_cast<int>(echo), errorText(echo).c_str());
        return false;
    }
    display.message(Info, "Rebooting Device");
    // Execution starts at address 0, the sector-0 vector table that was written last.
    nxp.ExecuteFrom(0);
    return true;
}

bool Updater::_recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& package,
                                    unsigned int serial, bool tryUEIBytes) {
    // _disableEther must succeed before the reconnect; either failure is reported and returns
    // false without any transfer.
    Module module(0, static_cast<uint8_t>(0));
    if (_disableEther(module, display) != aErrNone) {
        display.message(Error, "Failed to transfer firmware");
        return false;
    }
    // The liveloader presents the blank serial number, or the module's own.
    ModuleRestart liveloader;
    liveloader.spec.type = USB;
    liveloader.spec.serial_num = kBlankSerial;
    if (serial != kBlankSerial) liveloader.otherSerial = serial;
    if (ReconnectRestartedModule(module, liveloader) != aErrNone) {
        display.message(Error, "Could not connect to device");
        return false;
    }
    // restart_ is recorded from the connected module before _transfer_firmware runs.
    restart_ = ModuleRestartBefore(module, false);
    if (_transfer_firmware(display, module, package, false, tryUEIBytes) != aErrNone) {
        display.message(Error, "Failed to transfer firmware");
        return false;
    }
    return true;
}
