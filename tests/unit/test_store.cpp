// UpdaterStore and UpdaterStoreItem on a temporary directory, and
// the atomic file replacement (aFile_WriteAtomic) they save through.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Log.h"
#include "UpdaterStore.h"
#include "aFile.h"
#include "bird_builder.h"
#include "log_capture.h"
#include "tempdir.h"

using testsupport::LogCapture;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;
namespace fs = std::filesystem;

namespace {

// Checks the updater store against real directories. The UpdaterStore constructor creates or
// refuses its root, and its device calls map a serial to a directory named by eight upper-case hex
// digits that holds a ".settings" attribute file. UpdaterStoreItem writes and reads files below
// that directory through aFile_WriteAtomic. Each test makes its own TempDir, so nothing carries
// over between tests, and most check the directory listing afterwards, so a stray temporary or
// created file fails the test. kTimestamp matches the 24-character "Www Mmm dd hh:mm:ss yyyy" text
// with a space-padded day.
const std::regex kTimestamp(
    R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4})");

// Names of the entries directly inside dir, dot names included, without entering subdirectories.
// It returns a set, so comparisons ignore listing order, and directory_iterator throws if dir is
// missing.
std::set<std::string> namesIn(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Returns the message of the std::runtime_error that f throws, or "(no exception)" when f returns
// normally; other exception types pass through to the test.
std::string runtimeError(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no exception)";
}

// A well-formed package whose build-info block carries build "1234" and version "2.12.5", the
// values ReadBirdFile is later expected to report.
testsupport::Bytes goodPackage() {
    using namespace testsupport;
    return makeBirdFile(makePayload({imageBlock(1, 0x1000, Bytes(32, 0xAA)),
                                     buildInfoBlock("1234", "2.12.5", "40F5849A", "ZV-HUB")}));
}

}  // namespace

// --- Store root --------------------------------------------------------------

TEST(UpdaterStore, CreatesAMissingRootWithItsParents) {
    TempDir dir;
    // Two parent levels are missing, so the constructor has to create the whole chain.
    const std::string root = dir.file("a/b/updater");
    // Capture starts before the constructor so that its "Created directory" line is recorded.
    LogCapture log(DEBUG_Updater);
    UpdaterStore store(root.c_str());
    EXPECT_EQ(store.BasePath(), root);
    struct stat st {};
    ASSERT_EQ(stat(root.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_NE(log.text().find("UpdaterStore: Created directory [" + root + "].\n"),
              std::string::npos);

    // A second store on the now existing root logs "already exists" and does not throw.
    UpdaterStore again(root.c_str());
    EXPECT_NE(log.text().find("UpdaterStore: [" + root + "] already exists.\n"), std::string::npos);
}

TEST(UpdaterStore, ARootThatIsAFileIsRefused) {
    TempDir dir;
    // A regular file where the root should be makes the constructor throw rather than use or
    // replace the file.
    writeFile(dir.file("root"), "x");
    EXPECT_EQ(runtimeError([&] { UpdaterStore s(dir.file("root").c_str()); }),
              "UpdaterStore: " + dir.file("root") + " exists and is a file");
}

TEST(UpdaterStore, AnUncreatableRootIsRefusedWithTheErrorCode) {
    TempDir dir;
    writeFile(dir.file("file"), "x");
    // The parent of this root is a regular file, so the directory cannot be made; the message
    // carries the integer value of aErrPermission.
    const std::string root = dir.file("file/updater");
    EXPECT_EQ(runtimeError([&] { UpdaterStore s(root.c_str()); }),
              "UpdaterStore: Could not create directory " + root + " error " +
                  std::to_string(static_cast<int>(aErrPermission)));
}

// --- Devices -----------------------------------------------------------------

TEST(UpdaterStore, AddDeviceCreatesTheDirectoryAndItsAttributeFile) {
    TempDir dir;
    UpdaterStore store(dir.path().c_str());
    // The serial is printed as eight zero-padded upper-case hex digits: 0x12AB4 becomes
    // "00012AB4".
    UpdaterStoreItem item = store.AddDevice(0x12AB4u);
    EXPECT_EQ(item.parent, dir.path());
    EXPECT_EQ(item.name, "00012AB4");
    EXPECT_EQ(item.kind, STORE_ITEM_DIRECTORY);
    EXPECT_TRUE(item.IsValid());
    EXPECT_TRUE(fs::is_directory(dir.file("00012AB4")));
    EXPECT_EQ((fs::status(dir.file("00012AB4")).permissions() & fs::perms::all),
              static_cast<fs::perms>(0755));
    // A new device's attribute file holds exactly the two timestamp lines, in this order, each
    // value 24 characters long.
    const std::string settings = readFile(dir.file("00012AB4/.settings"));
    std::smatch m;
    EXPECT_TRUE(
        std::regex_match(settings, m, std::regex("CREATED_TIME=(.{24})\nUPDATED_TIME=(.{24})\n")))
        << settings;
    // The item's in-memory attributes mirror the file, with two entries.
    EXPECT_EQ(item.attributes.Size(), 2u);
    EXPECT_TRUE(std::regex_match(item.attributes.GetString("CREATED_TIME"), kTimestamp));

    // The first download's records land in that file.
    const testsupport::Bytes package = goodPackage();
    EXPECT_EQ(item.WriteFile("1234.bird", package.data(), package.size()), aErrNone);
    item.attributes.Add("LATEST_DOWNLOAD", "1234.bird");
    item.attributes.Add("LAST_DOWNLOAD_DATE", KeyValueStore::Timestamp());
    // Save writes the added keys into ".settings"; the leading newline in the checks below shows
    // they are not on the first line, so the timestamps stay ahead of them.
    item.attributes.Save();
    const std::string saved = readFile(dir.file("00012AB4/.settings"));
    EXPECT_NE(saved.find("\nLAST_DOWNLOAD_DATE="), std::string::npos);
    EXPECT_NE(saved.find("\nLATEST_DOWNLOAD=1234.bird\n"), std::string::npos);
    // Only the attribute file and the package exist, so no temporary from the atomic write
    // remains.
    EXPECT_EQ(namesIn(dir.file("00012AB4")), (std::set<std::string>{".settings", "1234.bird"}));

    // Again: the same directory, the attributes as saved.
    UpdaterStoreItem again = store.AddDevice("00012AB4");
    EXPECT_STREQ(again.attributes["LATEST_DOWNLOAD"], "1234.bird");
    EXPECT_EQ(again.attributes.GetString("CREATED_TIME"),
              item.attributes.GetString("CREATED_TIME"));
}

TEST(UpdaterStore, AddDeviceRefusesNamesThatLeaveTheRoot) {
    TempDir dir;
    // The root is a subdirectory, so a name that escapes upward would land in dir, where the check
    // on dir's listing catches it.
    ASSERT_EQ(mkdir(dir.file("root").c_str(), 0755), 0);
    UpdaterStore store(dir.file("root").c_str());
    // Empty, dot, dot-dot, a parent-relative path and a nested path must each throw.
    for (const char* bad : {"", ".", "..", "../escape", "a/b"}) {
        EXPECT_NE(runtimeError([&] { store.AddDevice(bad); }), "(no exception)") << bad;
    }
    // The cast selects the name overload rather than the numeric one; a null name throws as well.
    EXPECT_THROW(store.AddDevice(static_cast<const char*>(nullptr)), std::runtime_error);
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"root"});
    // No refused call created anything beside or inside the root.
    EXPECT_TRUE(namesIn(dir.file("root")).empty());
}

TEST(UpdaterStore, AddDeviceOverAFileThrows) {
    TempDir dir;
    UpdaterStore store(dir.path().c_str());
    // A regular file carrying the serial's name blocks AddDevice, which throws rather than remove
    // it.
    writeFile(dir.file("40F5849A"), "x");
    EXPECT_EQ(runtimeError([&] { store.AddDevice(0x40F5849Au); }),
              "UpdaterStore: " + dir.file("40F5849A") + " exists and is a file");
}

TEST(UpdaterStore, FindDeviceOfAnAbsentSerialSaysNotFound) {
    TempDir dir;
    UpdaterStore store(dir.path().c_str());
    LogCapture log(DEBUG_Updater);
    UpdaterStoreItem item;
    // With no directory for the serial, FindDevice returns false, leaves the out item invalid and
    // logs the serial in its hex form.
    EXPECT_FALSE(store.FindDevice(0x40F5849Au, &item));
    EXPECT_FALSE(item.IsValid());
    EXPECT_NE(log.text().find("UpdaterStore: FindDevice Not Found 40F5849A.\n"), std::string::npos)
        << log.text();
}

TEST(UpdaterStore, FindDeviceMatchesTheExactNameOnly) {
    TempDir dir;
    UpdaterStore store(dir.path().c_str());
    // Names that merely contain the serial text are not the device.
    ASSERT_EQ(mkdir(dir.file("40F5849A.bak").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("X40F5849A").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("140F5849A").c_str(), 0755), 0);
    // This decoy has its own attribute file, so a prefix match would load it.
    writeFile(dir.file("40F5849A.bak/.settings"), "LATEST_DOWNLOAD=9.bird\n");
    EXPECT_FALSE(store.FindDevice(0x40F5849Au));
    EXPECT_FALSE(store.FindDevice("0F5849A"));  // a part of a name is no match either

    // A plain file of that name is not a device directory.
    writeFile(dir.file("40F5849A"), "x");
    EXPECT_FALSE(store.FindDevice(0x40F5849Au));
    // Removed so that the real device directory can take the name.
    ASSERT_EQ(unlink(dir.file("40F5849A").c_str()), 0);

    ASSERT_EQ(mkdir(dir.file("40F5849A").c_str(), 0755), 0);
    writeFile(dir.file("40F5849A/.settings"), "LATEST_DOWNLOAD=1234.bird\n");
    LogCapture log(DEBUG_Updater);
    UpdaterStoreItem item;
    // The exact directory is found and its attribute file is loaded into the item.
    ASSERT_TRUE(store.FindDevice(0x40F5849Au, &item));
    EXPECT_EQ(item.parent, dir.path());
    EXPECT_EQ(item.name, "40F5849A");
    EXPECT_EQ(item.kind, STORE_ITEM_DIRECTORY);
    EXPECT_STREQ(item.attributes["LATEST_DOWNLOAD"], "1234.bird");
    EXPECT_NE(log.text().find("UpdaterStore: FindDevice Found 40F5849A.\n"), std::string::npos);
    // The debug trace of the lookup is matched verbatim, up to the start of its argument list.
    EXPECT_NE(log.text().find("_find_item([" + dir.file("40F5849A") + "], 1, "), std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("searching for 40F5849A\n"), std::string::npos);
    // Case matters: the serial is written in upper case.
    EXPECT_FALSE(store.FindDevice("40f5849a"));
}

TEST(UpdaterStore, FindLocalBuildsListsEverythingButDotNames) {
    TempDir dir;
    UpdaterStore store(dir.path().c_str());
    std::vector<UpdaterStoreItem> items;
    items.emplace_back();  // the vector is appended to, not replaced
    EXPECT_TRUE(store.FindLocalBuilds(0x40F5849Au, items));  // not in the store: unchanged
    EXPECT_EQ(items.size(), 1u);

    UpdaterStoreItem device = store.AddDevice(0x40F5849Au);
    const testsupport::Bytes package = goodPackage();
    ASSERT_EQ(device.WriteFile("1234.bird", package.data(), package.size()), aErrNone);
    // A non-.bird file and a dot file sit beside the package to show which names are listed.
    writeFile(dir.file("40F5849A/notes"), "n");
    writeFile(dir.file("40F5849A/.hidden"), "h");
    LogCapture log(DEBUG_Updater);
    EXPECT_TRUE(store.FindLocalBuilds(0x40F5849Au, items));
    // The placeholder plus "1234.bird" and "notes"; ".settings" and ".hidden" are skipped.
    ASSERT_EQ(items.size(), 3u);
    std::vector<std::string> names;
    for (size_t i = 1; i < items.size(); ++i) {
        names.push_back(items[i].name);
        EXPECT_EQ(items[i].parent, dir.file("40F5849A"));
        EXPECT_EQ(items[i].kind, STORE_ITEM_FILE);
        // The attribute path lies below a file: only the timestamps, in memory.
        EXPECT_EQ(items[i].attributes.Size(), 2u);
        EXPECT_TRUE(items[i].attributes["CREATED_TIME"]);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"1234.bird", "notes"}));
    // The skipped dot files stay on disk, and no attribute file was written next to the build
    // files.
    EXPECT_EQ(namesIn(dir.file("40F5849A")),
              (std::set<std::string>{".settings", ".hidden", "1234.bird", "notes"}));
    EXPECT_NE(log.text().find("_find_items([" + dir.file("40F5849A/1234.bird") + "], 0, "),
              std::string::npos)
        << log.text();
}

TEST(UpdaterStore, ListDevicesShowsDeviceDirectoriesOnlyAndCreatesNothing) {
    TempDir dir;
    UpdaterStore store(dir.path().c_str());
    // The added key stays in memory on a temporary item and is never saved; the CREATED_TIME
    // checked below comes from the file AddDevice wrote.
    store.AddDevice(0x40F5849Au).attributes.Add("x", "y");
    ASSERT_EQ(mkdir(dir.file("00012AB4").c_str(), 0755), 0);  // no attribute file
    ASSERT_EQ(mkdir(dir.file("40F5849A.bak").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("notaserial").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("abcdef01").c_str(), 0755), 0);  // lower case: not "%08X"
    writeFile(dir.file("DEADBEEF"), "a file, not a device");
    std::vector<UpdaterStoreItem> devices;
    EXPECT_TRUE(store.ListDevices(devices));
    // Only directories whose names are eight upper-case hex digits qualify, and the test expects
    // them in this order.
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].name, "00012AB4");
    // A device directory without ".settings" is listed with no attributes, and unlike AddDevice
    // the listing does not create the file.
    EXPECT_EQ(devices[0].attributes.Size(), 0u);
    EXPECT_EQ(devices[1].name, "40F5849A");
    EXPECT_TRUE(devices[1].attributes["CREATED_TIME"]);
    EXPECT_FALSE(fs::exists(dir.file("00012AB4/.settings")));
}

TEST(UpdaterStore, AnUnreadableAttributeFileIsReportedAndKept) {
    TempDir dir;
    UpdaterStore store(dir.path().c_str());
    const std::string settings = dir.file("40F5849A/.settings");
    fs::create_directories(settings);  // a directory in the place of the file
    writeFile(settings + "/inside", "keep");
    // The expected text joins the path with the system message for reading a directory.
    const std::string error = "cannot read the attribute file " + settings + ": Is a directory";

    UpdaterStoreItem found;
    // FindDevice still reports the device, and the read failure is kept in Error().
    ASSERT_TRUE(store.FindDevice(0x40F5849Au, &found));
    EXPECT_EQ(found.attributes.Error(), error);
    // AddDevice does not replace the unreadable file with a fresh one, so there are no attributes
    // and the error is the same.
    UpdaterStoreItem added = store.AddDevice(0x40F5849Au);
    EXPECT_EQ(added.attributes.Error(), error);
    EXPECT_EQ(added.attributes.Size(), 0u);
    added.attributes.Add("LATEST_DOWNLOAD", "1234.bird");
    added.attributes.Save();
    EXPECT_TRUE(added.attributes.Changed());  // refused: the record is not lost

    std::vector<UpdaterStoreItem> devices;
    store.ListDevices(devices);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].attributes.Error(), error);
    // Reloading fails in the same way and returns false.
    EXPECT_FALSE(devices[0].LoadExistingAttributes());
    EXPECT_EQ(readFile(settings + "/inside"), "keep");
    // The directory standing in for the attribute file, and its content, survive every call.
    EXPECT_EQ(namesIn(settings), std::set<std::string>{"inside"});
}

TEST(UpdaterStore, ListBuildsOnlyReads) {
    TempDir dir;
    UpdaterStore store(dir.path().c_str());
    fs::create_directories(dir.file("40F5849A/sub"));
    writeFile(dir.file("40F5849A/1234.bird"), "x");
    std::vector<UpdaterStoreItem> items;
    // ListBuilds returns both the file and the subdirectory, with no attributes loaded and no
    // error recorded.
    EXPECT_TRUE(store.ListBuilds(0x40F5849Au, items));
    ASSERT_EQ(items.size(), 2u);
    for (const UpdaterStoreItem& item : items) {
        EXPECT_EQ(item.attributes.Size(), 0u) << item.name;
        EXPECT_EQ(item.attributes.Error(), "") << item.name;
    }
    // Nothing was created in the device directory or in its subdirectory.
    EXPECT_EQ(namesIn(dir.file("40F5849A")), (std::set<std::string>{"1234.bird", "sub"}));
    EXPECT_TRUE(namesIn(dir.file("40F5849A/sub")).empty());
    EXPECT_TRUE(store.ListBuilds(0x12345678u, items));  // not in the store: unchanged
    EXPECT_EQ(items.size(), 2u);
}

// --- Items -------------------------------------------------------------------

TEST(UpdaterStoreItem, EmptyItemIsInvalidAndTouchesNothing) {
    UpdaterStoreItem empty;
    EXPECT_FALSE(empty.IsValid());
    EXPECT_EQ(empty.kind, STORE_ITEM_NONE);
    EXPECT_EQ(empty.attributes.Size(), 0u);
    // An empty parent makes the item invalid even with a name and a kind, and no attribute lookup
    // happens.
    UpdaterStoreItem half("", "name", STORE_ITEM_DIRECTORY);
    EXPECT_FALSE(half.IsValid());
    EXPECT_EQ(half.attributes.Size(), 0u);  // no attribute file looked for
}

TEST(UpdaterStoreItem, FileExistsMatchesTheExactName) {
    TempDir dir;
    UpdaterStore store(dir.path().c_str());
    UpdaterStoreItem device = store.AddDevice(0x40F5849Au);
    // Names that contain or extend "1234.bird" must not count as that file.
    writeFile(dir.file("40F5849A/11234.bird"), "x");
    writeFile(dir.file("40F5849A/1234.bird.old"), "x");
    ASSERT_EQ(mkdir(dir.file("40F5849A/1234.bird").c_str(), 0755), 0);  // a directory is no file
    LogCapture log(DEBUG_Updater);
    // The only entry with that exact name is a directory, so the result is false; the miss is
    // logged with the same "FindDevice Not Found" line that devices use.
    EXPECT_FALSE(device.FileExists("1234.bird"));
    EXPECT_NE(log.text().find("UpdaterStore: FindDevice Not Found 1234.bird.\n"),
              std::string::npos);
    ASSERT_EQ(rmdir(dir.file("40F5849A/1234.bird").c_str()), 0);
    writeFile(dir.file("40F5849A/1234.bird"), "x");
    EXPECT_TRUE(device.FileExists("1234.bird"));
    // Dot names are found here even though the listing calls skip them.
    EXPECT_TRUE(device.FileExists(".settings"));
    // An empty name and a null name both give false.
    EXPECT_FALSE(device.FileExists(""));
    EXPECT_FALSE(device.FileExists(nullptr));
}

TEST(UpdaterStoreItem, WriteFileRefusesNullDataAndCreatesNothing) {
    TempDir dir;
    UpdaterStore store(dir.path().c_str());
    UpdaterStoreItem device = store.AddDevice(0x40F5849Au);
    // Null data with a non-zero size returns aErrNotFound and creates nothing.
    EXPECT_EQ(device.WriteFile("1234.bird", nullptr, 10), aErrNotFound);
    EXPECT_FALSE(fs::exists(dir.file("40F5849A/1234.bird")));
    for (const char* bad : {"", ".", "..", "../x", "a/b"}) {
        const unsigned char byte = 1;
        // Each name that is not a single plain component is refused with aErrParam.
        EXPECT_EQ(device.WriteFile(bad, &byte, 1), aErrParam) << bad;
    }
    EXPECT_EQ(namesIn(dir.file("40F5849A")), std::set<std::string>{".settings"});
}

TEST(UpdaterStoreItem, WriteFileReplacesAtomically) {
    TempDir dir;
    UpdaterStore store(dir.path().c_str());
    UpdaterStoreItem device = store.AddDevice(0x40F5849Au);
    const std::string path = dir.file("40F5849A/1234.bird");
    const unsigned char first[] = "first";
    // Under umask 022 the new file is expected to get mode 0644; the old mask is restored straight
    // after the call.
    mode_t oldMask = umask(022);
    ASSERT_EQ(device.WriteFile("1234.bird", first, 5), aErrNone);
    umask(oldMask);
    EXPECT_EQ(readFile(path), "first");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    // Opened on the first version before the replacement; the rename swaps only the directory
    // entry, so this open stream still reads the old bytes.
    std::ifstream reader(path, std::ios::binary);
    const unsigned char second[] = "second!";
    ASSERT_EQ(device.WriteFile("1234.bird", second, 7), aErrNone);
    EXPECT_EQ(readFile(path), "second!");
    std::string seen((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
    EXPECT_EQ(seen, "first");
    // No temporary from either write is left behind.
    EXPECT_EQ(namesIn(dir.file("40F5849A")), (std::set<std::string>{".settings", "1234.bird"}));
}

TEST(UpdaterStoreItem, WriteFileFailuresLeaveTheOldContent) {
    TempDir dir;
    UpdaterStore store(dir.path().c_str());
    UpdaterStoreItem device = store.AddDevice(0x40F5849Au);
    // The name is a directory: the rename fails, the directory stays.
    ASSERT_EQ(mkdir(dir.file("40F5849A/1234.bird").c_str(), 0755), 0);
    writeFile(dir.file("40F5849A/1234.bird/keep"), "k");
    const unsigned char data[] = "data";
    // Renaming a file over a non-empty directory fails with aErrIO, and the directory and its
    // content are kept.
    EXPECT_EQ(device.WriteFile("1234.bird", data, 4), aErrIO);
    EXPECT_EQ(readFile(dir.file("40F5849A/1234.bird/keep")), "k");
    EXPECT_EQ(namesIn(dir.file("40F5849A")), (std::set<std::string>{".settings", "1234.bird"}));
    // The device directory vanished: cannot be created.
    fs::remove_all(dir.file("40F5849A"));
    // With the device directory gone, WriteFile returns aErrNotFound and does not recreate the
    // directory.
    EXPECT_EQ(device.WriteFile("1234.bird", data, 4), aErrNotFound);
    EXPECT_FALSE(fs::exists(dir.file("40F5849A")));
}

TEST(UpdaterStoreItem, ReadBirdFile) {
    TempDir dir;
    UpdaterStore store(dir.path().c_str());
    UpdaterStoreItem device = store.AddDevice(0x40F5849Au);
    // A missing file is reported as an invalid bird together with its full path.
    EXPECT_EQ(runtimeError([&] { device.ReadBirdFile("1234.bird"); }),
              "Invalid bird " + dir.file("40F5849A/1234.bird"));

    const testsupport::Bytes package = goodPackage();
    ASSERT_EQ(device.WriteFile("1234.bird", package.data(), package.size()), aErrNone);
    // Build, version and path are read back from the package written through WriteFile.
    BirdFile bird = device.ReadBirdFile("1234.bird");
    EXPECT_EQ(bird.GetBuild(), 1234u);
    EXPECT_EQ(bird.GetVersion(), "2.12.5");
    EXPECT_EQ(bird.Path(), dir.file("40F5849A/1234.bird"));

    // A BIRD header over a payload that is no zlib stream.
    const unsigned char broken[] = {'b', 'i', 'r', 'd', 1,   1,   'n',
                                    'o', 't', ' ', 'z', 'l', 'i', 'b'};
    // A valid header over a bad payload gives the load-failure message, which has no path, unlike
    // a bad header.
    ASSERT_EQ(device.WriteFile("9.bird", broken, sizeof broken), aErrNone);
    EXPECT_EQ(runtimeError([&] { device.ReadBirdFile("9.bird"); }), "Failed to load bird data");
    // A header that is not a BIRD header.
    const unsigned char notBird[] = {'b', 'i', 'r', 'x', 1, 1, 0, 0};
    ASSERT_EQ(device.WriteFile("8.bird", notBird, sizeof notBird), aErrNone);
    EXPECT_EQ(runtimeError([&] { device.ReadBirdFile("8.bird"); }),
              "Invalid bird " + dir.file("40F5849A/8.bird"));
}

// --- aFile_WriteAtomic -------------------------------------------------------

TEST(FileWriteAtomic, RefusesBadArguments) {
    TempDir dir;
    // A null or empty path, and null data with a non-zero size, all return aErrParam.
    EXPECT_EQ(aFile_WriteAtomic(nullptr, "x", 1), aErrParam);
    EXPECT_EQ(aFile_WriteAtomic("", "x", 1), aErrParam);
    EXPECT_EQ(aFile_WriteAtomic(dir.file("f").c_str(), nullptr, 1), aErrParam);
    // A name that alone fills aFILE_MAX_PATH pushes the full path over the limit, so the result is
    // aErrFileNameLength.
    EXPECT_EQ(
        aFile_WriteAtomic((dir.path() + "/" + std::string(aFILE_MAX_PATH, 'a')).c_str(), "x", 1),
        aErrFileNameLength);
    // A missing parent directory gives aErrNotFound.
    EXPECT_EQ(aFile_WriteAtomic(dir.file("missing/f").c_str(), "x", 1), aErrNotFound);
    // A path ending in a slash names the directory itself and fails with aErrIO.
    EXPECT_EQ(aFile_WriteAtomic((dir.path() + "/").c_str(), "x", 1), aErrIO);
    // None of the refused calls left a file or a temporary in dir.
    EXPECT_TRUE(namesIn(dir.path()).empty());
}

TEST(FileWriteAtomic, WritesNewAndEmptyFiles) {
    TempDir dir;
    mode_t old = umask(022);
    EXPECT_EQ(aFile_WriteAtomic(dir.file("f").c_str(), "hello", 5), aErrNone);
    // Null data is accepted when the size is zero and yields an empty file.
    EXPECT_EQ(aFile_WriteAtomic(dir.file("empty").c_str(), nullptr, 0), aErrNone);
    umask(old);
    EXPECT_EQ(readFile(dir.file("f")), "hello");
    EXPECT_TRUE(fs::exists(dir.file("empty")));
    EXPECT_EQ(fs::file_size(dir.file("empty")), 0u);
    EXPECT_EQ(fs::status(dir.file("f")).permissions() & fs::perms::all,
              static_cast<fs::perms>(0644));
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"f", "empty"}));
}

TEST(FileWriteAtomic, AReplacedFileKeepsItsPermissions) {
    TempDir dir;
    writeFile(dir.file("private"), "old");
    ASSERT_EQ(chmod(dir.file("private").c_str(), 0600), 0);
    // The replacement takes the old file's 0600 mode rather than one derived from the umask.
    EXPECT_EQ(aFile_WriteAtomic(dir.file("private").c_str(), "new", 3), aErrNone);
    EXPECT_EQ(readFile(dir.file("private")), "new");
    EXPECT_EQ(fs::status(dir.file("private")).permissions() & fs::perms::all,
              static_cast<fs::perms>(0600));
}

TEST(FileWriteAtomic, RelativePathsUseTheCurrentDirectory) {
    TempDir dir;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The relative name resolves against the current directory, so the test moves there for the
    // call.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    aErr err = aFile_WriteAtomic("plain", "abc", 3);
    // The result is checked only after returning to the old directory, so a failing check cannot
    // skip the restore.
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(err, aErrNone);
    EXPECT_EQ(readFile(dir.file("plain")), "abc");
}

TEST(FileWriteAtomic, ASymbolicLinkIsReplacedNotFollowed) {
    TempDir dir;
    writeFile(dir.file("target"), "target");
    ASSERT_EQ(symlink("target", dir.file("link").c_str()), 0);
    // The write replaces the link's own name: the link becomes a regular file with the new
    // content, and its target keeps the old one.
    EXPECT_EQ(aFile_WriteAtomic(dir.file("link").c_str(), "new", 3), aErrNone);
    EXPECT_EQ(readFile(dir.file("target")), "target");
    EXPECT_FALSE(fs::is_symlink(dir.file("link")));
    EXPECT_EQ(readFile(dir.file("link")), "new");
}

// A writer killed mid-write leaves its temporary file; the next write of the
// same file removes it, but never one a live writer holds.
TEST(FileWriteAtomic, TheNextWriteRemovesTemporariesOfKilledWriters) {
    TempDir dir;
    // Temporaries are named ".<target>.tmp.<suffix>"; this one belongs to f and has no live
    // writer.
    writeFile(dir.file(".f.tmp.abc123"), "half a pack");
    writeFile(dir.file(".f.tmp.live00"), "being written");
    // A temporary for another target, g, which a write of f must leave alone.
    writeFile(dir.file(".g.tmp.xyz789"), "another file's");
    const int live = open(dir.file(".f.tmp.live00").c_str(), O_RDONLY);
    ASSERT_GE(live, 0);
    // Holding an exclusive flock marks this temporary as belonging to a live writer, so the write
    // of f must keep it.
    ASSERT_EQ(flock(live, LOCK_EX), 0);
    EXPECT_EQ(aFile_WriteAtomic(dir.file("f").c_str(), "new", 3), aErrNone);
    close(live);
    // Only the stale temporary of f is gone; the locked one and g's temporary remain next to the
    // new f.
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"f", ".f.tmp.live00", ".g.tmp.xyz789"}));
}

TEST(FileWriteAtomic, AFailedWriteLeavesTheOldFileAndNoTemporary) {
    TempDir dir;
    const std::string path = dir.file("f");
    const std::string old(300, 'o');
    writeFile(path, old);
    // The file-size limit is set only in the child process, so the test process keeps its own
    // limits.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Ignoring SIGXFSZ makes a write past the limit return an error instead of ending the
        // process.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {
            1024, 1024
        };
        // Files may grow to at most 1024 bytes, so writing 8192 bytes fails partway.
        setrlimit(RLIMIT_FSIZE, &limit);
        std::string data(8192, 'n');
        aErr err = aFile_WriteAtomic(path.c_str(), data.data(), data.size());
        // The exit status reports whether the failure came back as aErrIO.
        _exit(err == aErrIO ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent still sees the old 300 bytes and no temporary in the directory.
    EXPECT_EQ(readFile(path), old);
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"f"});
}
