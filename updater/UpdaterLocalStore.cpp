// Views of the local side: checking a package (-C) and the store's contents (-I).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "BirdFile.h"
#include "BirdParser.h"
#include "Updater.h"
#include "UpdaterStore.h"

namespace {

constexpr auto kInfo = UpdaterDisplayInterface::Info;
constexpr auto kError = UpdaterDisplayInterface::Error;

// Text from a package or an attribute file, made safe for the console.
std::string printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    return out;
}

// Joins the parts with "; ", so {"bad header", "short block"} gives "bad header; short block", and
// an empty list gives an empty string. The separator is added only once out already holds text, so
// an empty leading part adds none.
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& part : parts) {
        if (!out.empty()) out += "; ";
        out += part;
    }
    return out;
}

// Leading decimal digits of a name ("1234.bird" gives 1234); none gives -1.
long long buildOf(const std::string& name) {
    // A name not starting with a digit gets -1, which sorts it before every numbered build.
    // strtoll stops at the first non-digit, so "1234.bird" yields 1234.
    if (name.empty() || name[0] < '0' || name[0] > '9') return -1;
    return strtoll(name.c_str(), nullptr, 10);
}

}  // namespace

// Returns true only when the file loads and PackageProblems reports nothing; every outcome is also
// printed.
bool Updater::Check_BirdFile(const std::string& path) {
    if (path.empty()) {
        display_.message(kError, "No BIRD file given: -C checks the file named with -f FILE");
        return false;
    }
    display_.message(kInfo, "Checking BIRD file %s", path.c_str());

    BirdFile bird;
    // When Load fails, the header check and the parser's structure problems are joined into one
    // error line, so the message says why loading failed.
    if (!bird.Load(path.c_str())) {
        std::vector<std::string> problems;
        if (!BirdFile::VerifyFile(path.c_str()))
            problems.push_back(
                "the header is not a BIRD header (\"bird\" and a version with two non-zero bytes)");
        for (const std::string& p : bird.StructureProblems()) problems.push_back(p);
        display_.message(kError, "BIRD file %s could not be loaded: %s", path.c_str(),
                         joined(problems).c_str());
        return false;
    }

    display_.message(kInfo, "Format version: 0x%04X", bird.Version());
    // Build fields are printed only when a BLOCK_BUILD_INFO block is present; otherwise a single
    // line says there is none.
    const bool hasBuildInfo = !bird.FindBlocks(BirdFile::BLOCK_BUILD_INFO).empty();
    if (hasBuildInfo) {
        display_.message(kInfo, "Build: %u", bird.GetBuild());
        display_.message(kInfo, "Version: %s", printable(bird.GetVersion()).c_str());
        display_.message(kInfo, "Serial number: %08X", bird.GetSerialNumber());
        display_.message(kInfo, "Model: %s", printable(bird.GetModel()).c_str());
    } else {
        display_.message(kInfo, "Build information: none");
    }
    // Both counts appear only when the header's block count differs from the number of blocks
    // parsed, e.g. "Blocks: 5 (the file reports 7)".
    if (bird.ReportedBlockCount() != bird.BlockCount())
        display_.message(kInfo, "Blocks: %u (the file reports %u)", bird.BlockCount(),
                         bird.ReportedBlockCount());
    else
        display_.message(kInfo, "Blocks: %u", bird.BlockCount());
    display_.message(kInfo, "    #  Type               Flags      Length  Address");
    unsigned index = 0;
    for (const BirdBlock& block : bird.Blocks()) {
        // Only loader and firmware blocks show a load address; every other block type shows "-" in
        // that column.
        const bool image =
            block.type == BirdFile::BLOCK_LOADER || block.type == BirdFile::BLOCK_FIRMWARE;
        char address[16] = "-";
        if (image) snprintf(address, sizeof address, "0x%08X", block.address);
        display_.message(kInfo, "  %3u  %2u %-15s %5u  %10u  %s", index++, block.type,
                         bird::BlockTypeName(block.type), block.flags, block.length, address);
    }
    if (bird.HasSerialNumberBlock())
        display_.message(kInfo, "Serial number location: 0x%08X, descriptor: 0x%08X",
                         bird.SerialNumberAddress(), bird.DescriptorAddress());
    uint32_t start = 0;
    if (bird.GetStartAddress(&start))
        display_.message(kInfo, "Loader start address: 0x%08X", start);

    // A file that loads can still fail here: each PackageProblems entry is printed, and -C reports
    // the file as damaged and returns false.
    const std::vector<std::string> problems = bird.PackageProblems();
    if (!problems.empty()) {
        for (const std::string& p : problems) display_.message(kError, "Problem: %s", p.c_str());
        display_.message(kError, "BIRD file %s is damaged", path.c_str());
        return false;
    }
    display_.message(kInfo, "BIRD file %s is sound", path.c_str());
    return true;
}

// out is reset and filled only after the device and its attribute file pass the checks; on either
// failure an error is printed, false is returned and out is left as it was.
bool Updater::Read_StoredDevice(unsigned int serial, StoredDevice& out) {
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display_, storeDirectory_, "Show_StoredDevice");
    if (!store) return false;
    // Viewing only reads: the attribute file is loaded when it is there, not
    // created as FindDevice's item would.
    if (!store->FindDevice(serial)) {
        display_.message(kError, "The store at %s holds nothing for device %08X",
                         store->BasePath().c_str(), serial);
        return false;
    }
    UpdaterStoreItem device;
    device.parent = store->BasePath();
    device.name = UpdaterStore::SerialText(serial);
    device.kind = STORE_ITEM_DIRECTORY;
    // An attribute file that cannot be read is not an empty record.
    const bool loaded = device.LoadExistingAttributes();
    // Error is checked apart from loaded, so a read failure stops the view. A plain false from
    // LoadExistingAttributes with no error only means the device has no attributes.
    if (!device.attributes.Error().empty()) {
        display_.message(kError, "%s", device.attributes.Error().c_str());
        return false;
    }
    out = StoredDevice{};
    out.serial = serial;
    out.path = device.Path();
    if (loaded) out.attributes = device.attributes.Entries();

    std::vector<UpdaterStoreItem> items;
    store->ListBuilds(serial, items);
    // Numeric order by leading build number, then by name. "987.bird" (987) comes before
    // "1234.bird" (1234), though plain string order would reverse them, and names without a
    // leading digit (-1) come first in name order.
    std::sort(items.begin(), items.end(), [](const UpdaterStoreItem& a, const UpdaterStoreItem& b) {
        long long ba = buildOf(a.name), bb = buildOf(b.name);
        return ba != bb ? ba < bb : a.name < b.name;
    });
    for (const UpdaterStoreItem& item : items) {
        StoredBuild build;
        build.file = item.name;
        const std::string path = item.Path();
        BirdFile bird;
        // A directory, or a file that fails the header check, is NotBird. A good header that will
        // not load is Unloadable. A loaded package is Sound or Damaged by StructureOk alone, and
        // both of those still report build, version and model.
        if (item.kind != STORE_ITEM_FILE || !BirdFile::VerifyFile(path.c_str())) {
            build.state = StoredBuild::NotBird;
        } else if (!bird.Load(path.c_str())) {
            build.state = StoredBuild::Unloadable;
        } else {
            build.state = bird.StructureOk() ? StoredBuild::Sound : StoredBuild::Damaged;
            build.build = bird.GetBuild();
            build.version = bird.GetVersion();
            build.model = bird.GetModel();
        }
        out.builds.push_back(build);
    }
    return true;
}

bool Updater::Show_StoredDevice(unsigned int serial) {
    StoredDevice device;
    if (!Read_StoredDevice(serial, device)) return false;
    display_.message(kInfo, "Device %08X (%s)", serial, device.path.c_str());
    if (device.attributes.empty()) {
        display_.message(kInfo, "Attributes: none");
    } else {
        display_.message(kInfo, "Attributes:");
        for (const auto& [key, value] : device.attributes)
            display_.message(kInfo, "  %s = %s", printable(key).c_str(), printable(value).c_str());
    }
    if (device.builds.empty()) {
        display_.message(kInfo, "Local builds: none");
        return true;
    }
    display_.message(kInfo, "Local builds:");
    for (const StoredBuild& build : device.builds) {
        // Every file name, attribute and build field read from disk passes through printable
        // before it reaches the console.
        const std::string name = printable(build.file);
        if (build.state == StoredBuild::NotBird) {
            display_.message(kInfo, "  %s (not a BIRD file)", name.c_str());
        } else if (build.state == StoredBuild::Unloadable) {
            display_.message(kInfo, "  %s (cannot be loaded)", name.c_str());
        } else {
            display_.message(kInfo, "  %s build %u, version %s, model %s%s", name.c_str(),
                             build.build, printable(build.version).c_str(),
                             printable(build.model).c_str(),
                             build.state == StoredBuild::Sound ? "" : " (damaged)");
        }
    }
    return true;
}

// storePath is set as soon as the store opens, so the caller can name it even when no devices are
// found; out is cleared before filling.
bool Updater::Read_StoredDevices(std::string& storePath, std::vector<StoredDevice>& out) {
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display_, storeDirectory_, "List_StoredDevices");
    if (!store) return false;
    storePath = store->BasePath();
    std::vector<UpdaterStoreItem> devices;
    store->ListDevices(devices);
    out.clear();
    for (const UpdaterStoreItem& item : devices) {
        StoredDevice device;
        device.name = item.name;
        // ListDevices returns only names of eight uppercase hex digits, so base-16 parsing takes
        // the whole name, e.g. "40F5849A" gives 0x40F5849A.
        device.serial = static_cast<uint32_t>(strtoul(item.name.c_str(), nullptr, 16));
        device.path = item.Path();
        // A device whose attribute file could not be read keeps its error text and gets no
        // attributes, but it stays in the list so the caller can report it.
        device.error = item.attributes.Error();
        if (device.error.empty()) device.attributes = item.attributes.Entries();
        out.push_back(std::move(device));
    }
    return true;
}

bool Updater::List_StoredDevices() {
    std::string storePath;
    std::vector<StoredDevice> devices;
    if (!Read_StoredDevices(storePath, devices)) return false;
    if (devices.empty()) return true;  // an empty store shows nothing beyond the version line

    // Gives "none" when fileKey is missing or empty. Otherwise it gives the file name, followed by
    // the date key's value in parentheses when that value is present, e.g. 1234.bird then the
    // date.
    auto describe = [](const std::map<std::string, std::string>& attributes, const char* fileKey,
                       const char* dateKey) {
        const auto file = attributes.find(fileKey);
        if (file == attributes.end() || file->second.empty()) return std::string("none");
        std::string text = printable(file->second);
        const auto date = attributes.find(dateKey);
        if (date != attributes.end() && !date->second.empty())
            text += " (" + printable(date->second) + ")";
        return text;
    };
    display_.message(kInfo, "Devices in the store at %s:", storePath.c_str());
    bool ok = true;
    for (const StoredDevice& device : devices) {
        // The others are still shown; the run fails.
        if (!device.error.empty()) {
            display_.message(kError, "%s", device.error.c_str());
            ok = false;
            continue;
        }
        display_.message(
            kInfo, "  %s  latest download: %s  latest transfer: %s", device.name.c_str(),
            describe(device.attributes, "LATEST_DOWNLOAD", "LAST_DOWNLOAD_DATE").c_str(),
            describe(device.attributes, "LATEST_TRANSFER", "LAST_TRANSFER_DATE").c_str());
    }
    // ok turns false when any device's attributes could not be read, even though every other
    // device was still listed.
    return ok;
}
