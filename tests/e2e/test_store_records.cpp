// The device records of the store through the real Updater binary: an
// attribute file that cannot be read is reported and left exactly as it was,
// and whatever a record holds survives the next save.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "tempdir.h"
#include "update_server.h"

using testsupport::readFile;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::UpdateServer;
using testsupport::writeFile;
namespace fs = std::filesystem;

namespace {

const std::string kSerial = "40F5849A";
const std::string kBirdtool = std::string(BUILD_DIR) + "/tools/birdtool/birdtool";
const unsigned kOtherId = 65534;

// The words that run a program as another user when this test runs as root,
// so that file modes apply; none when it is not root (they apply already).
// Nothing when no other user can be taken.
std::optional<std::vector<std::string>> otherUser() {
    if (geteuid() != 0) return std::vector<std::string>{};
    const std::vector<std::vector<std::string>> ways = {
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
        {"runuser", "-u", "nobody", "--"},
    };
    for (const auto& way : ways) {
        std::vector<std::string> argv = way;
        argv.push_back("true");
        if (testsupport::run(argv).status == 0) return way;
    }
    return std::nullopt;
}

// Everything below a path, as root sees it: kind, permissions, inode and
// content, so that "left as it was" is checked byte for byte.
std::string snapshot(const std::string& path) {
    std::string out;
    auto describe = [&](const fs::path& p) {
        struct stat st {};
        if (lstat(p.c_str(), &st) != 0) {
            out += p.string() + " missing\n";
            return;
        }
        out += p.string() + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_ino);
        if (S_ISREG(st.st_mode)) out += " [" + readFile(p.string()) + "]";
        out += "\n";
    };
    describe(path);
    if (fs::is_directory(path))
        for (const auto& e : fs::recursive_directory_iterator(path)) describe(e.path());
    return out;
}

// One package of build 1234 for the device, on an update server.
struct Mirror {
    TempDir root;
    TempDir work;
    Mirror() {
        const std::string dir = root.file(kSerial);
        fs::create_directories(dir);
        writeFile(work.file("fw.bin"), std::string(3000, '\x5A'));
        writeFile(work.file("loader.bin"), "LOADER-CODE");
        RunResult r = testsupport::run(
            {kBirdtool, "pack", "-o", dir + "/1234.bird", "--loader",
             "0x20000000:" + work.file("loader.bin"), "--firmware", "0x8000:" + work.file("fw.bin"),
             "--build", "1234", "--version", "2.12.5", "--serial", kSerial, "--model", "ZV-Hub8"});
        EXPECT_EQ(r.status, 0) << r.err;
    }
};

struct Store {
    TempDir home;
    std::string root() const { return home.file("updater"); }
    std::string device(const std::string& name = "") const {
        return root() + "/" + kSerial + (name.empty() ? "" : "/" + name);
    }
    RunResult run(std::vector<std::string> args, const std::vector<std::string>& as = {}) {
        std::vector<std::string> argv = as;
        argv.insert(argv.end(), {UPDATER_BIN, "-i", home.path()});
        argv.insert(argv.end(), args.begin(), args.end());
        testsupport::RunOptions options;
        options.timeoutSeconds = 30;
        return testsupport::run(argv, options);
    }
    // The other user owns the store, as its own user would.
    void handTo(const std::vector<std::string>& as) {
        if (as.empty()) return;
        ASSERT_EQ(chmod(home.path().c_str(), 0755), 0);
        for (const auto& e : fs::recursive_directory_iterator(root()))
            ASSERT_EQ(lchown(e.path().c_str(), kOtherId, kOtherId), 0) << e.path();
        ASSERT_EQ(lchown(root().c_str(), kOtherId, kOtherId), 0);
    }
};

std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

}  // namespace

TEST(StoreRecords, AnUnreadableAttributeFileIsReportedAndLeftAsItWas) {
    const std::string record =
        "CREATED_TIME=Tue Dec  8 10:00:00 2026\nLAST_TRANSFER_DATE=Thu Dec 10 08:00:00 2026\n"
        "LATEST_DOWNLOAD=1234.bird\nLATEST_TRANSFER=1234.bird\n";
    const auto other = otherUser();
    struct Case {
        const char* what;
        bool needsOtherUser;
        std::function<void(const std::string&)> make;
        const char* reason;
    } cases[] = {
        {"a directory in its place", false,
         [&](const std::string& p) {
             fs::create_directories(p);
             writeFile(p + "/LATEST_DOWNLOAD", record);
         },
         "Is a directory"},
        // Root reads any file: the program runs as another user for this one.
        {"no permission to read it", true,
         [&](const std::string& p) {
             writeFile(p, record);
             ASSERT_EQ(chmod(p.c_str(), 0), 0);
         },
         "Permission denied"},
    };
    Mirror mirror;
    UpdateServer server(mirror.root.path());
    ASSERT_TRUE(server.ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsOtherUser && !other) GTEST_SKIP() << "no other user to run as";
        const std::vector<std::string> as = c.needsOtherUser ? *other : std::vector<std::string>{};
        Store store;
        fs::create_directories(store.device());
        fs::create_directories(store.root() + "/00012AB4");
        writeFile(store.root() + "/00012AB4/.settings", "LATEST_DOWNLOAD=7.bird\n");
        c.make(store.device(".settings"));
        store.handTo(as);
        const std::string before = snapshot(store.root());
        const std::string error =
            "cannot read the attribute file " + store.device(".settings") + ": " + c.reason + "\n";

        // Viewing reports it instead of an empty record, and changes nothing.
        RunResult r = store.run({"-I", "-d", kSerial}, as);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, error);
        EXPECT_EQ(r.out, firstLine(r.out) + "\n");
        r = store.run({"-I"}, as);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, error);
        EXPECT_NE(r.out.find("\n  00012AB4  latest download: 7.bird  latest transfer: none\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(snapshot(store.root()), before);

        // A download may store its package, but never replaces the record.
        const std::string settingsBefore = snapshot(store.device(".settings"));
        store.run({"-u", server.url(), "-G", "-d", kSerial}, as);
        EXPECT_EQ(snapshot(store.device(".settings")), settingsBefore);
    }
}

TEST(StoreRecords, WhatARecordHoldsSurvivesTheNextSave) {
    // A 2,092-character package path, as "-U -f" records it, and a key that
    // begins with "#".
    const std::string path = "/" + std::string(2091, 'p');
    Store store;
    fs::create_directories(store.device());
    writeFile(store.device(".settings"),
              " #note=kept\nCREATED_TIME=Tue Dec  8 10:00:00 2026\n"
              "LAST_TRANSFER_DATE=Thu Dec 10 08:00:00 2026\nLATEST_TRANSFER=" +
                  path + "\nUPDATED_TIME=Thu Dec 10 08:00:00 2026\n");
    Mirror mirror;
    UpdateServer server(mirror.root.path());
    ASSERT_TRUE(server.ok());

    RunResult r = store.run({"-u", server.url(), "-G", "-d", kSerial});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string saved = readFile(store.device(".settings"));
    for (const std::string& line :
         std::vector<std::string>{" #note=kept\n", "CREATED_TIME=Tue Dec  8 10:00:00 2026\n",
                                  "LAST_TRANSFER_DATE=Thu Dec 10 08:00:00 2026\n",
                                  "LATEST_DOWNLOAD=1234.bird\n", "LATEST_TRANSFER=" + path + "\n"})
        EXPECT_NE(saved.find(line), std::string::npos) << line.substr(0, 40) << "\n" << saved;
    EXPECT_EQ(saved.rfind(" #note=kept\n", 0), 0u) << saved;

    // The next load gives all of it back (a console message holds at most
    // 2047 characters, so only the start of the path shows), the entries
    // after the long line included.
    r = store.run({"-I", "-d", kSerial});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string& line : std::vector<std::string>{
             "\n  #note = kept\n", "\n  LATEST_DOWNLOAD = 1234.bird\n",
             "\n  LATEST_TRANSFER = " + path.substr(0, 1000), "\n  UPDATED_TIME = "})
        EXPECT_NE(r.out.find(line), std::string::npos) << line.substr(0, 40) << "\n" << r.out;
}
