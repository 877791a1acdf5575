// The update engine: every command of the program is one operation here.
// Operations report to the user through the display and return bool, or a
// value in which 0 means failure.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DeviceInfo.h"
#include "Fingerprint.h"
#include "ModuleRestart.h"
#include "UpdaterDisplayInterface.h"
#include "aLinkSpec.h"

class BirdFile;
class UpdaterStore;

// What the store holds for one device (-I -d), for the text view and --json.
struct StoredBuild {
    enum State { Sound, Damaged, NotBird, Unloadable };
    std::string file;
    State state = NotBird;
    uint32_t build = 0;  // build information of a loaded package
    std::string version;
    std::string model;
};
struct StoredDevice {
    uint32_t serial = 0;
    std::string name;  // the store's directory name
    std::string path;
    std::map<std::string, std::string> attributes;
    std::vector<StoredBuild> builds;  // by build number, then name
    std::string error;                // an attribute file that cannot be read (-I list)
};
class UpdaterStoreItem;
namespace Veltrina::Zentrovia {
class Module;
}

class Updater {
  public:
    Updater(const char* serverUrl, const char* storeDirectory, UpdaterDisplayInterface& display);

    void Set_UEIBytes_Load(bool enable) { ueiBytesLoad_ = enable; }

    // Firmware acquisition and build lists.
    unsigned int Download_Firmware(unsigned int serial, std::string build, bool overrideModel,
                                   bool noCalibration);
    unsigned int Download_Firmware(Fingerprint fingerprint, std::string build, bool overrideModel);
    BirdFile load_bird(const char* verb, std::string birdFile, unsigned int serial,
                       unsigned int build, bool allowDownload);
    std::map<std::string, std::string> Get_BuildList(unsigned int serial);
    // The same, telling a failure (already shown) from an empty list.
    bool Get_BuildList(unsigned int serial, std::map<std::string, std::string>& builds);
    std::map<std::string, std::string> Get_BuildListLocal(unsigned int serial);
    std::string Get_JWT(unsigned int serial);
    bool Get_JWT(unsigned int serial, std::string& token);
    bool _valid_build(unsigned int serial, unsigned int build, const char* serverUrl);

    // Discovery and identification. Type 0 searches USB, then TCP/IP; for the
    // router scan it means that the router's link type is found first.
    std::vector<DeviceInfo> Discover_Devices(linkType type);
    std::vector<DeviceInfo> Discover_ZVNetwork_Devices(unsigned int routerSerial, linkType type);
    // 0 on any failure.
    static unsigned int _get_build_number(Veltrina::Zentrovia::Module& module);
    static aErr _get_version(Veltrina::Zentrovia::Module& module, DeviceInfo& info);
    static aErr _get_device_name(Veltrina::Zentrovia::Module& module, DeviceInfo& info);
    // Sharing and fallback off, loopback only; applied to every Module before it connects.
    static aErr _disableEther(Veltrina::Zentrovia::Module& module,
                              UpdaterDisplayInterface& display);
    // 0 when the device was not found.
    static linkType _discover_link_type(unsigned int serial);
    static bool _discovered_device(const linkSpec* spec, bool* accepted, void* context);
    static bool _discovered_link(const linkSpec* spec, bool* accepted, void* context);

    // Firmware update.
    bool Update_Firmware(unsigned int serial, unsigned int build, std::string birdFile,
                         unsigned char moduleAddress, unsigned int routerSerial,
                         bool overrideModel);
    // `presented` is the serial number the module answers with, when not
    // its own (a loader waiting under the blank one); 0 for its own.
    bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& package,
                            Veltrina::Zentrovia::Module& module, unsigned int serial,
                            unsigned int presented = 0);
    aErr _transfer_loader(UpdaterDisplayInterface& display, Veltrina::Zentrovia::Module& module,
                          BirdFile& package);
    aErr _transfer_firmware(UpdaterDisplayInterface& display, Veltrina::Zentrovia::Module& module,
                            BirdFile& package, bool skipLinkDropWait, bool tryUEIBytes);

    // Recovery through the boot ROM, and the fingerprint that identifies a
    // device. "USB" as the port names the i.MX boot ROM's HID device.
    bool Get_Fingerprint(Fingerprint& fingerprint, std::string port, unsigned int serial,
                         std::string birdFile, unsigned int baud, bool resetAfter);
    bool Recover_Firmware(std::string port, unsigned int build, unsigned int baud,
                          unsigned int serial, std::string birdFile, bool overrideModel);
    // An LPC part's identifier over the ISP protocol; *portError receives
    // why the port itself could not be opened.
    bool _get_fingerprint_lpc(std::string port, unsigned int baud, Fingerprint& fingerprint,
                              aErr* portError = nullptr);
    // An i.MX part's: the liveloader goes into RAM and is asked over USB.
    static bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater,
                                     std::string port, unsigned int serial, std::string birdFile,
                                     Fingerprint& fingerprint, bool resetAfter);
    aErr _transfer_recovery_loader(UpdaterDisplayInterface& display, BirdFile& package,
                                   std::string port);
    bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& package,
                               std::string& port, unsigned int baud, Fingerprint& fingerprint);
    bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& package,
                               unsigned int serial, bool tryUEIBytes);

    // Local packages and store (-C, -I): report through the display and
    // return false (exit status 1) after an Error message.
    // -C -f FILE: loads the package and shows its build information and
    // blocks; true when it is sound.
    bool Check_BirdFile(const std::string& path);
    // -I -d SERIAL: the device's stored attributes and local builds; false
    // when the store holds nothing for it.
    bool Show_StoredDevice(unsigned int serial);
    // -I: every device in the store with its latest download and transfer;
    // nothing is shown for an empty store.
    bool List_StoredDevices();
    // The data behind the two views; the same failures, shown the same way.
    bool Read_StoredDevice(unsigned int serial, StoredDevice& device);
    // Every device in the store; a record that cannot be read keeps its
    // error (not shown here). False when there is no store at all.
    bool Read_StoredDevices(std::string& storePath, std::vector<StoredDevice>& devices);

    // -U --verify: after the reboot, connect again and compare the firmware
    // version and build the module reports with the package's.
    void Set_Verify(bool enable) { verify_ = enable; }

    // A new store on the directory, or null after showing "Failed to Create
    // UpdaterStore in: <operation> - Exception: <text>".
    static std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                             const std::string& storeDirectory,
                                                             const char* operation);

    const std::string& serverUrl() const { return serverUrl_; }
    const std::string& storeDirectory() const { return storeDirectory_; }
    UpdaterDisplayInterface& display() { return display_; }

  private:
    // Phases of Update_Firmware, in their order; each shows its own messages.
    // 0 when no build can be chosen.
    unsigned int _choose_build(unsigned int serial, unsigned int build,
                               const UpdaterStoreItem& entry);
    // Loads the package, refuses an unsound one, writes the serial number in.
    bool _load_package(BirdFile& package, const std::string& birdFile, unsigned int serial,
                       unsigned int build);
    // Directly, or through the router (finding the module's address on its
    // network when the target has none). A direct module that is not found
    // and `mayWaitInLoader` (an earlier update did not finish) is looked
    // for as the one module in its loader; `inLoader` tells it was.
    aErr _connect_target(Veltrina::Zentrovia::Module& target, unsigned int serial,
                         unsigned int routerSerial, bool mayWaitInLoader, bool* inLoader);
    aErr _connect_waiting_loader(Veltrina::Zentrovia::Module& target, unsigned int serial);
    // Notes in the store that the module's update is under way; false (with
    // a message) when it cannot.
    bool _note_unfinished_update(UpdaterStore& store, UpdaterStoreItem& entry, unsigned int serial);
    aErr _await_restart(Veltrina::Zentrovia::Module& target, unsigned int serial);
    // Reconnects after the final reboot and reads the firmware back; true
    // when it is the package's.
    bool _verify_update(Veltrina::Zentrovia::Module& target, const BirdFile& package,
                        unsigned int serial);
    aErr _record_transfer(UpdaterStore& store, UpdaterStoreItem& entry, unsigned int serial,
                          const std::string& name);
    // The command that picks an interrupted update up again.
    std::string resumeCommand(unsigned int serial, unsigned int build, const std::string& birdFile,
                              unsigned int routerSerial) const;

    std::string serverUrl_;
    std::string storeDirectory_;
    UpdaterDisplayInterface& display_;
    bool ueiBytesLoad_ = false;
    bool verify_ = false;
    uint8_t recoveryChipKind_ = 0;  // 1 i.MX, 2 LPC; set by Get_Fingerprint
    // The module being updated, as it was before its loader started.
    ModuleRestart restart_;
};
