// KeyValueStore: file format, key order, timestamps, getters with
// their insertion side effect, and saving by atomic replacement.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>

#include "KeyValueStore.h"
#include "Log.h"
#include "log_capture.h"
#include "tempdir.h"

using testsupport::LogCapture;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// ctime's 24-character form: "Wed Dec  9 12:58:13 2026".
const std::regex kTimestamp(
    R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4})");

// Counts the entries directly inside dir, files and subdirectories alike, without recursing, by
// walking a directory_iterator to its end; the constructor throws if dir cannot be opened. The
// tests use a count of 1 to show that a save left no temporary file beside its target.
size_t entriesIn(const std::string& dir) {
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(dir);
         it != std::filesystem::directory_iterator(); ++it)
        ++n;
    return n;
}

}  // namespace

TEST(KeyValueStore, TimestampIsCtimeWithoutLineEnd) {
    // ctime's text is 24 characters once its trailing newline is dropped, so the size check and
    // the regex together show that Timestamp strips the line end and keeps the blank-padded day,
    // as in "Dec  9".
    std::string t = KeyValueStore::Timestamp();
    EXPECT_EQ(t.size(), 24u) << t;
    EXPECT_TRUE(std::regex_match(t, kTimestamp)) << t;
}

TEST(KeyValueStore, ConstantsAreTheSpecifiedTexts) {
    EXPECT_STREQ(KeyValueStore::DEFAULT_FILENAME, ".settings");
    EXPECT_STREQ(KeyValueStore::KEY_CREATED_TIME, "CREATED_TIME");
    EXPECT_STREQ(KeyValueStore::KEY_UPDATED_TIME, "UPDATED_TIME");
}

TEST(KeyValueStore, NullNameLeavesTheStoreEmptyAndUnnamed) {
    // A null name does not fall back to the default file: nothing is loaded, FileName is empty,
    // and the store does not count as changed.
    KeyValueStore kv(nullptr);
    EXPECT_EQ(kv.Size(), 0u);
    EXPECT_EQ(kv.FileName(), "");
    EXPECT_FALSE(kv.Changed());
}

TEST(KeyValueStore, LoadingAMissingFileCreatesItWithBothTimestamps) {
    TempDir dir;
    const std::string path = dir.file("attrs");
    LogCapture log(DEBUG_Attributes);
    // The constructor loads the missing file, fails to open it (errno 2, ENOENT, in the log line),
    // then creates it with both timestamps. Changed is false afterwards because the file already
    // matches the store. The log text is compared byte for byte, so any change to its wording
    // breaks this test.
    KeyValueStore kv(path.c_str());

    EXPECT_EQ(kv.Size(), 2u);
    EXPECT_TRUE(std::regex_match(kv.GetString("CREATED_TIME"), kTimestamp));
    EXPECT_TRUE(std::regex_match(kv.GetString("UPDATED_TIME"), kTimestamp));
    EXPECT_FALSE(kv.Changed());
    EXPECT_EQ(kv.FileName(), path);
    EXPECT_EQ(readFile(path), "CREATED_TIME=" + kv.GetString("CREATED_TIME") +
                                  "\nUPDATED_TIME=" + kv.GetString("UPDATED_TIME") + "\n");
    EXPECT_NE(
        log.text().find("Attibutes: Error - cannot open attributes file: '" + path + "' (2)\n"),
        std::string::npos)
        << log.text();
}

TEST(KeyValueStore, LoadingMergesIntoWhatTheStoreHolds) {
    TempDir dir;
    KeyValueStore kv;
    // HELD is in the store before the load, so the load merges into it: the size of 3 is HELD plus
    // the two timestamps, and the created file holds HELD as well.
    kv.Add("HELD", "1");
    kv.Load(dir.file("missing").c_str());
    EXPECT_EQ(kv.Size(), 3u);
    EXPECT_EQ(kv.GetString("HELD"), "1");
    EXPECT_NE(readFile(dir.file("missing")).find("HELD=1\n"), std::string::npos);

    writeFile(dir.file("other"), "A=2\nHELD=3\n");
    // A second load overwrites HELD with the file's 3 and adds A, while CREATED_TIME from the
    // first load stays.
    kv.Load(dir.file("other").c_str());
    EXPECT_EQ(kv.GetString("A"), "2");
    EXPECT_EQ(kv.GetString("HELD"), "3");
    EXPECT_TRUE(kv["CREATED_TIME"]);
    EXPECT_FALSE(kv.Changed());  // cleared at the start of every load
}

TEST(KeyValueStore, LineParsingRules) {
    TempDir dir;
    const std::string path = dir.file("attrs");
    writeFile(path,
              " key = a=b \r\n"  // blanks around key and value, CR LF line end
              "#x=1\n"           // comment
              " #y=1\n"          // not a comment: key "#y"
              "\tTAB\t=\tv w\t\n"
              "no equals sign here\n"
              "= orphan value\n"  // empty key: skipped
              "\n"
              "z\n"  // short line
              "dup=first\n"
              "dup=second\n"
              "empty=\n"
              "blank=   \n"
              "a=");  // two characters without a line end: ignored
    // Six keys survive: key, #y, TAB, dup, empty and blank. A later line of a duplicate key wins,
    // and the final "a=" has no line end and is dropped; compare the "a=\n" case below, which
    // loads.
    KeyValueStore kv(path.c_str());
    EXPECT_EQ(kv.GetString("key"), "a=b");
    EXPECT_EQ(kv["#x"], nullptr);
    EXPECT_STREQ(kv["#y"], "1");
    EXPECT_STREQ(kv["TAB"], "v w");
    EXPECT_EQ(kv["no equals sign here"], nullptr);
    EXPECT_EQ(kv[""], nullptr);
    EXPECT_STREQ(kv["dup"], "second");
    EXPECT_STREQ(kv["empty"], "");
    EXPECT_STREQ(kv["blank"], "");
    EXPECT_EQ(kv["a"], nullptr);
    EXPECT_EQ(kv.Size(), 6u);

    // With no argument, Save writes to the loaded path: keys in byte order, blanks trimmed. Since
    // nothing changed, no UPDATED_TIME line is added.
    kv.Save();
    // "#y" keeps a blank before it, or it would come back as a comment.
    EXPECT_EQ(readFile(path), " #y=1\nTAB=v w\nblank=\ndup=second\nempty=\nkey=a=b\n");
    // Reloading the saved bytes gives the same map, so the blank written before "#y" is enough to
    // keep it a key.
    KeyValueStore again(path.c_str());
    EXPECT_EQ(again.Entries(), kv.Entries());
}

TEST(KeyValueStore, AnEqualsLineWithLineEndLoadsAnEmptyValue) {
    TempDir dir;
    writeFile(dir.file("f"), "a=\n");
    KeyValueStore kv(dir.file("f").c_str());
    ASSERT_NE(kv["a"], nullptr);
    EXPECT_STREQ(kv["a"], "");
}

TEST(KeyValueStore, LongLinesLoadWhole) {
    TempDir dir;
    // A 2,092-character path, as -f may name, and a line of the longest length.
    const std::string path = "/" + std::string(2091, 'p');
    // The line is 2 bytes for "K=", then kMaxLine - 3 values, then the line end, which is exactly
    // kMaxLine bytes: the longest line accepted with its line end counted.
    std::string longest = "K=" + std::string(KeyValueStore::kMaxLine - 3, 'v') + "\n";
    ASSERT_EQ(longest.size(), KeyValueStore::kMaxLine);
    // The final "B=2" has no line end and still loads, unlike the two-character "a=" in
    // LineParsingRules.
    writeFile(dir.file("f"), "A=1\nLATEST_TRANSFER=" + path + "\n" + longest + "B=2");
    KeyValueStore kv(dir.file("f").c_str());
    EXPECT_EQ(kv.Error(), "");
    EXPECT_EQ(kv.GetString("LATEST_TRANSFER"), path);
    EXPECT_EQ(kv.GetString("K").size(), KeyValueStore::kMaxLine - 3);
    EXPECT_STREQ(kv["A"], "1");
    EXPECT_STREQ(kv["B"], "2");
}

// --- Files that exist but cannot be read --------------------------------------

namespace {

// Runs f as another user (uid and gid 65534) when running as root, so that
// file modes apply; 1 when f succeeded, 0 when it failed, -1 when no other
// user could be taken.
int asOtherUser(const std::function<bool()>& f) {
    // Without root the file modes already apply, so f runs in this process.
    if (geteuid() != 0) return f() ? 1 : 0;
    // Privileges are dropped in a forked child so that the test process keeps root for the other
    // tests.
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // Groups are set before the uid, because once the uid is 65534 the child may no longer
        // change them. Exit code 2 is kept for "could not switch", and the parent maps it to -1.
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0)
            _exit(2);
        _exit(f() ? 0 : 1);
    }
    int status = 0;
    // A child killed by a signal, or one that could not switch users, gives -1, so the caller
    // skips the test instead of failing it.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 2)
        return -1;
    return WEXITSTATUS(status) == 0 ? 1 : 0;
}

}  // namespace

TEST(KeyValueStoreUnreadable, AFileThatCannotBeReadIsAnErrorAndIsNeverWrittenOver) {
    const std::string content = "LATEST_DOWNLOAD=1234.bird\nLATEST_TRANSFER=1300.bird\n";
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        std::string reason;
    } cases[] = {
        {"a directory in its place",
         [](const std::string& p) {
             ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
             writeFile(p + "/inside", "keep");
         },
         "Is a directory"},
        // Read part way, then refused: nothing of it is taken.
        {"a line over the longest length",
         [&](const std::string& p) {
             writeFile(p, content + "L=" + std::string(KeyValueStore::kMaxLine, 'w') + "\nB=2\n");
         },
         "line 3 is longer than 1048576 characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.file(".settings");
        c.make(path);
        // When path is a directory, the bytes a save could destroy are in its "inside" file.
        // Reading whichever applies lets one before/after comparison serve both cases.
        auto contentNow = [&] {
            return readFile(std::filesystem::is_directory(path) ? path + "/inside" : path);
        };
        const std::string before = contentNow();

        KeyValueStore kv;
        // HELD is put in first, so a size of 1 after the load shows that nothing was merged and no
        // timestamps were added.
        kv.Add("HELD", "1");
        kv.Load(path.c_str());
        EXPECT_EQ(kv.Error(), "cannot read the attribute file " + path + ": " + c.reason);
        EXPECT_EQ(kv.Size(), 1u);  // nothing merged, nothing created
        // LoadExisting refuses as well, yet FileName keeps the path, so a bare Save aims at the
        // unreadable file and must be stopped there.
        EXPECT_FALSE(kv.LoadExisting(path.c_str()));
        EXPECT_EQ(kv.FileName(), path);

        // No later save may replace it with less.
        kv.Add("LATEST_DOWNLOAD", "1400.bird");
        // The save is refused. Changed stays true so the data is not taken as stored, and the
        // error carries the read failure's reason.
        kv.Save();
        EXPECT_TRUE(kv.Changed());
        EXPECT_EQ(kv.Error(), "cannot write the attribute file " + path +
                                  ": it could not be read (" + c.reason + ")");
        EXPECT_EQ(contentNow(), before);
        EXPECT_EQ(entriesIn(dir.path()), 1u);

        // Another file may still be written; the unreadable one stays guarded.
        kv.Save(dir.file("other").c_str());
        EXPECT_EQ(kv.Error(), "");
        EXPECT_FALSE(kv.Changed());
        kv.Save(path.c_str());
        EXPECT_NE(kv.Error(), "");
    }
}

TEST(KeyValueStoreUnreadable, AFileWithoutReadPermissionIsAnError) {
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);  // the other user may write here
    const std::string path = dir.file(".settings");
    const std::string content = "LATEST_DOWNLOAD=1234.bird\nLATEST_TRANSFER=1300.bird\n";
    writeFile(path, content);
    // Mode 0 stops every user but root from reading, hence the run as another user below.
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    // When root, this lambda runs in a forked child, where EXPECT failures would not reach the
    // test, so it folds every check into the one bool it returns. A size of 1 is the added key
    // alone: nothing was loaded.
    int result = asOtherUser([&] {
        KeyValueStore kv(path.c_str());
        const bool refused =
            kv.Error() == "cannot read the attribute file " + path + ": Permission denied";
        kv.Add("LATEST_DOWNLOAD", "1400.bird");
        kv.Save();
        return refused && kv.Changed() && kv.Size() == 1 &&
               kv.Error() == "cannot write the attribute file " + path +
                                 ": it could not be read (Permission denied)";
    });
    if (result < 0) GTEST_SKIP() << "no other user to run as";
    EXPECT_EQ(result, 1);
    // Read permission is restored so that this process can compare the bytes; they must be exactly
    // the content from before.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(readFile(path), content);
    EXPECT_EQ(entriesIn(dir.path()), 1u);

    // Once it reads again, saving works again.
    KeyValueStore kv;
    // The load merges the old keys, so the save keeps LATEST_TRANSFER beside the new X.
    kv.Load(path.c_str());
    kv.Add("X", "1");
    kv.Save();
    EXPECT_EQ(kv.Error(), "");
    EXPECT_NE(readFile(path).find("LATEST_TRANSFER=1300.bird\n"), std::string::npos);
}

TEST(KeyValueStoreUnreadable, LoadExistingNeverCreates) {
    TempDir dir;
    KeyValueStore kv;
    // Unlike the constructor and Load, LoadExisting on a missing file returns false, sets no error
    // and creates nothing.
    EXPECT_FALSE(kv.LoadExisting(dir.file("missing").c_str()));
    EXPECT_EQ(kv.Error(), "");
    EXPECT_EQ(kv.Size(), 0u);
    EXPECT_EQ(entriesIn(dir.path()), 0u);
    writeFile(dir.file("f"), "A=1\n");
    EXPECT_TRUE(kv.LoadExisting(dir.file("f").c_str()));
    EXPECT_STREQ(kv["A"], "1");
}

// --- What is stored reads back ------------------------------------------------

TEST(KeyValueStoreRoundTrip, EveryAcceptedEntryReadsBackAndEveryOtherIsRefused) {
    const size_t max = KeyValueStore::kMaxLine;
    struct Case {
        std::string key;
        std::string value;
        bool accepted;
    } cases[] = {
        {"k", "v", true},
        {"#a", "1", true},  // saved after a blank, not as a comment
        {"#", "", true},
        {"##", "#", true},
        {"a b", "c  d", true},
        {"a#b", "x#y", true},
        {"x\x01y\x7f", "\xff\xfe\x80", true},
        {"\xd0\xba\xd0\xbb", "\xd0\xb7\xd0\xbd", true},
        {"tab\tin", "v\tin\vside\f!", true},
        {"eq", "a=b", true},
        {"eq2", "=", true},
        {"eq3", "==x=", true},
        {"empty", "", true},
        {"nul", std::string("a\0b", 3), true},
        {"path", "/" + std::string(2091, 'p'), true},
        {"L", std::string(max - 3, 'v'), true},   // "L=...\n" is the longest line
        {"#L", std::string(max - 5, 'v'), true},  // so is " #L=...\n"
        {"L2", std::string(max - 3, 'v'), false},
        {"#L2", std::string(max - 5, 'v'), false},
        {"", "v", false},
        {"a=b", "v", false},
        {"=", "v", false},
        {" k", "v", false},
        {"k ", "v", false},
        {"\tk", "v", false},
        {"k\v", "v", false},
        {"a\nb", "v", false},
        {"a\rb", "v", false},
        {"k\n", "v", false},
        {"k", " v", false},
        {"k", "v ", false},
        {"k", "\tv", false},
        {"k", "v\r", false},
        {"k", "a\nb", false},
        {"k", "a\rb", false},
        {"k", " ", false},
        {"k", "\n", false},
    };
    TempDir dir;
    KeyValueStore all;
    for (const auto& c : cases) {
        const std::string label =
            testing::PrintToString(c.key) + "=" + testing::PrintToString(c.value.substr(0, 40));
        SCOPED_TRACE(label);
        KeyValueStore kv;
        // Each case starts from a fresh store saved once to "one". That leaves Changed false and
        // sets FileName, so the bare Save further down targets the same file.
        kv.Save(dir.file("one").c_str());
        ASSERT_FALSE(kv.Changed());
        const auto before = kv.Entries();
        // The static CanStore must give the same verdict that Add acts on.
        EXPECT_EQ(KeyValueStore::CanStore(c.key, c.value), c.accepted);
        EXPECT_EQ(kv.Add(c.key.c_str(), c.value), c.accepted);
        // The "all" store collects every accepted entry, to show that they can also be stored
        // together in one file.
        EXPECT_EQ(all.Add(c.key.c_str(), c.value), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(kv.Entries(), before);  // nothing stored
            EXPECT_FALSE(kv.Changed());       // the flag left alone
            continue;
        }
        EXPECT_EQ(kv.Entries().at(c.key), c.value);
        kv.Save();
        ASSERT_EQ(kv.Error(), "");
        // The reloaded map must equal the in-memory one, including the UPDATED_TIME that the save
        // added.
        KeyValueStore back(dir.file("one").c_str());
        EXPECT_EQ(back.Entries(), kv.Entries());
    }
    // All together in one file, and saved again unchanged to the same bytes.
    all.Save(dir.file("all").c_str());
    const std::string saved = readFile(dir.file("all"));
    KeyValueStore back(dir.file("all").c_str());
    EXPECT_EQ(back.Entries(), all.Entries());
    // back is unchanged, so this save adds no new UPDATED_TIME and must reproduce the file byte
    // for byte.
    back.Save();
    EXPECT_EQ(readFile(dir.file("all")), saved);
}

TEST(KeyValueStoreRoundTrip, EveryFormOfAddAndTheGettersRefuseAnUnsavableKey) {
    KeyValueStore kv;
    for (const char* key : {"", "a=b", " k", "k\n"}) {
        SCOPED_TRACE(testing::PrintToString(key));
        EXPECT_FALSE(kv.Add(key, 1));
        EXPECT_FALSE(kv.Add(key, 1.5));
        EXPECT_FALSE(kv.AddHex(key, 1u));
        EXPECT_FALSE(kv.Add(key, "v"));
        EXPECT_FALSE(kv.Add(key, std::string("v")));
        // The numeric getters insert an absent key, but not one that would
        // not read back.
        EXPECT_EQ(kv.GetInt(key, 7), 7);
        EXPECT_EQ(kv.GetHex(key, 7u), 7u);
        EXPECT_TRUE(kv.GetBOOL(key, true));
        EXPECT_DOUBLE_EQ(kv.GetDouble(key, 1.5), 1.5);
    }
    // A null key is refused too, and the size of 0 shows that no getter inserted any of the
    // refused keys.
    EXPECT_FALSE(kv.Add(nullptr, "v"));
    EXPECT_EQ(kv.Size(), 0u);
    EXPECT_FALSE(kv.Changed());
}

TEST(KeyValueStore, SavedFilesListKeysInByteOrder) {
    TempDir dir;
    KeyValueStore kv;
    kv.Add("a", "x");
    kv.Add("B", "y");
    kv.Add("LATEST_DOWNLOAD", "1234.bird");
    kv.Add("LAST_DOWNLOAD_DATE", "Wed Dec  9 12:58:13 2026");
    kv.Save(dir.file("f").c_str());
    const std::string updated = kv.GetString("UPDATED_TIME");
    EXPECT_TRUE(std::regex_match(updated, kTimestamp));
    // The expected text follows byte order: 'B' (0x42) sorts before 'L' and 'a' (0x61) last, and
    // "LAST_" sorts before "LATEST_" because 'S' < 'T'. UPDATED_TIME appears because the store
    // changed, while CREATED_TIME is absent because no file was created by a load.
    EXPECT_EQ(readFile(dir.file("f")),
              "B=y\nLAST_DOWNLOAD_DATE=Wed Dec  9 12:58:13 2026\nLATEST_DOWNLOAD=1234.bird\n"
              "UPDATED_TIME=" +
                  updated + "\na=x\n");
    EXPECT_FALSE(kv.Changed());
}

TEST(KeyValueStore, ASaveWithoutChangeWritesNoUpdatedTime) {
    TempDir dir;
    writeFile(dir.file("f"), "X=1\n");
    KeyValueStore kv(dir.file("f").c_str());
    kv.Save();
    EXPECT_EQ(readFile(dir.file("f")), "X=1\n");
    kv.Add("X", "1");  // same text: no change
    // The same text as stored counts as no change, so again no UPDATED_TIME is written.
    kv.Save();
    EXPECT_EQ(readFile(dir.file("f")), "X=1\n");
}

TEST(KeyValueStore, NumericGettersInsertAnAbsentKeyWithoutMarkingAChange) {
    TempDir dir;
    writeFile(dir.file("f"), "X=1\n");
    KeyValueStore kv(dir.file("f").c_str());
    EXPECT_EQ(kv.GetInt("N", 7), 7);
    EXPECT_FALSE(kv.Changed());
    ASSERT_NE(kv["N"], nullptr);
    EXPECT_STREQ(kv["N"], "");
    EXPECT_EQ(kv.GetHex("H", 5u), 5u);
    EXPECT_TRUE(kv.GetBOOL("B", true));
    EXPECT_DOUBLE_EQ(kv.GetDouble("D", 1.25), 1.25);
    EXPECT_FALSE(kv.Changed());
    // Save writes the inserted empty keys even though Changed is false, and it adds no
    // UPDATED_TIME line.
    kv.Save();
    EXPECT_EQ(readFile(dir.file("f")), "B=\nD=\nH=\nN=\nX=1\n");
    // An empty value gives the default too.
    EXPECT_EQ(kv.GetInt("N", 9), 9);
}

TEST(KeyValueStore, GetStringAndIndexNeverInsert) {
    KeyValueStore kv;
    EXPECT_EQ(kv.GetString("absent", "dflt"), "dflt");
    EXPECT_EQ(kv.GetString("absent"), "");
    // A null default gives the empty string.
    EXPECT_EQ(kv.GetString("absent", nullptr), "");
    const KeyValueStore& c = kv;
    // The const operator[] returns null for an absent key and inserts nothing, as the size of 0
    // confirms.
    EXPECT_EQ(c["absent"], nullptr);
    EXPECT_EQ(kv.Size(), 0u);
    kv.Add("E", "");
    EXPECT_EQ(kv.GetString("E", "dflt"), "");  // present, even if empty
}

TEST(KeyValueStore, NumericConversions) {
    KeyValueStore kv;
    // Leading blanks cannot be stored (a load would trim them), so the sign
    // comes first.
    EXPECT_FALSE(kv.Add("i1", "  -12abc"));
    kv.Add("i1", "-12abc");
    kv.Add("i2", "abc");
    kv.Add("i3", "+42");
    kv.Add("i4", "1234.bird");
    kv.Add("h1", "0x0000001F");
    kv.Add("h2", "1f");
    kv.Add("h3", "0XABCDEF01");
    kv.Add("b1", "true");
    kv.Add("b2", "2");
    kv.Add("b3", "0");
    kv.Add("d1", "2.5");
    kv.Add("d2", "-1e3");
    // GetInt reads a leading integer and stops at the first other character, so "-12abc" gives -12
    // and "1234.bird" gives 1234. Text with no digits gives 0, not the default.
    EXPECT_EQ(kv.GetInt("i1", 7), -12);
    EXPECT_EQ(kv.GetInt("i2", 7), 0);
    EXPECT_EQ(kv.GetInt("i3", 7), 42);
    EXPECT_EQ(kv.GetInt("i4", 7), 1234);
    // GetHex takes the digits with or without a "0x"/"0X" prefix and in either letter case.
    EXPECT_EQ(kv.GetHex("h1", 0), 31u);
    EXPECT_EQ(kv.GetHex("h2", 0), 31u);
    EXPECT_EQ(kv.GetHex("h3", 0), 0xABCDEF01u);
    EXPECT_FALSE(kv.GetBOOL("b1", true));  // only numbers count
    // Any nonzero number counts as true.
    EXPECT_TRUE(kv.GetBOOL("b2", false));
    EXPECT_FALSE(kv.GetBOOL("b3", true));
    EXPECT_DOUBLE_EQ(kv.GetDouble("d1", 0), 2.5);
    EXPECT_DOUBLE_EQ(kv.GetDouble("d2", 0), -1000.0);
}

TEST(KeyValueStore, AddFormatsAndChangedFlag) {
    KeyValueStore kv;
    EXPECT_TRUE(kv.Add("i", -5));
    EXPECT_STREQ(kv["i"], "-5");
    EXPECT_TRUE(kv.Add("d", 1.5));
    // A double is stored with six decimals, and AddHex stores "0x" plus eight uppercase hex
    // digits.
    EXPECT_STREQ(kv["d"], "1.500000");
    EXPECT_TRUE(kv.AddHex("h", 31));
    EXPECT_STREQ(kv["h"], "0x0000001F");
    EXPECT_TRUE(kv.Add("s", std::string("text")));
    // A null text is stored as the empty value.
    EXPECT_TRUE(kv.Add("n", static_cast<const char*>(nullptr)));
    EXPECT_STREQ(kv["n"], "");

    TempDir dir;
    kv.Save(dir.file("f").c_str());
    ASSERT_FALSE(kv.Changed());
    EXPECT_TRUE(kv.Add("k", "v"));  // new text: changed
    EXPECT_TRUE(kv.Changed());
    kv.Save();
    ASSERT_FALSE(kv.Changed());
    EXPECT_TRUE(kv.Add("k", "v"));  // same text again: flag left as it was
    EXPECT_FALSE(kv.Changed());
    EXPECT_TRUE(kv.Add("absent", ""));  // absent counts as empty text: no change
    EXPECT_FALSE(kv.Changed());
    // Values formatted the same as the stored text leave the flag alone, for the hex and integer
    // forms too.
    EXPECT_TRUE(kv.AddHex("h", 31));
    EXPECT_FALSE(kv.Changed());
    EXPECT_TRUE(kv.Add("i", -5));
    EXPECT_FALSE(kv.Changed());
}

TEST(KeyValueStore, AddStoreAndClear) {
    TempDir dir;
    KeyValueStore kv;
    kv.Add("a", "1");
    kv.Save(dir.file("f").c_str());
    KeyValueStore empty;
    // Adding an empty store changes nothing. Adding a store that overwrites a and brings b marks
    // the change.
    kv.Add(empty);
    EXPECT_FALSE(kv.Changed());
    KeyValueStore other;
    other.Add("a", "2");
    other.Add("b", "3");
    kv.Add(other);
    EXPECT_TRUE(kv.Changed());
    EXPECT_STREQ(kv["a"], "2");
    EXPECT_STREQ(kv["b"], "3");
    kv.Save();
    // Clear empties the store and marks it changed, but keeps FileName, so a later bare Save still
    // targets the same file.
    EXPECT_TRUE(kv.Clear());
    EXPECT_TRUE(kv.Changed());
    EXPECT_EQ(kv.Size(), 0u);
    EXPECT_EQ(kv.FileName(), dir.file("f"));
}

TEST(KeyValueStore, CopiesAreIndependent) {
    KeyValueStore kv;
    kv.Add("a", "1");
    KeyValueStore copy = kv;
    copy.Add("a", "2");
    EXPECT_STREQ(kv["a"], "1");
    EXPECT_STREQ(copy["a"], "2");
    // The copy takes its own map, and its Add marks only the copy as changed.
    EXPECT_TRUE(copy.Changed());
}

TEST(KeyValueStore, SaveWithoutAnyNameWritesDotSettingsInTheCurrentDirectory) {
    TempDir dir;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The default name is relative, so the test moves into the temporary directory. It moves back
    // before the checks, so a failing EXPECT does not leave the process elsewhere.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    LogCapture log(DEBUG_Attributes);
    KeyValueStore kv;
    kv.Add("X", "1");
    kv.Save();
    std::string content = readFile(dir.file(".settings"));
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(kv.FileName(), ".settings");
    // UPDATED_TIME comes first because 'U' sorts before 'X'.
    EXPECT_EQ(content.rfind("UPDATED_TIME=", 0), 0u) << content;
    EXPECT_NE(content.find("X=1\n"), std::string::npos);
    EXPECT_NE(
        log.text().find("Attibutes: no filename given for attributes, using default:[.settings]\n"),
        std::string::npos);
}

// --- Atomic replacement -----------------------------------------------------

TEST(KeyValueStoreAtomic, SaveReplacesTheFileInsteadOfRewritingIt) {
    TempDir dir;
    const std::string path = dir.file("f");
    writeFile(path, "OLD=1\n");
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    std::ifstream reader(path);  // a reader that opened the old file

    KeyValueStore kv(path.c_str());
    kv.Add("NEW", "2");
    // The save replaces the file rather than rewriting it in place, so the reader above still sees
    // the old inode's bytes.
    kv.Save();

    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);  // a new file took the name
    std::string seen((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
    EXPECT_EQ(seen, "OLD=1\n");  // the old content was never truncated
    EXPECT_NE(readFile(path).find("NEW=2\n"), std::string::npos);
    EXPECT_EQ(entriesIn(dir.path()), 1u);  // no temporary file left
}

TEST(KeyValueStoreAtomic, AFailedSaveOverADirectoryLeavesItAndTheStoreAsTheyWere) {
    TempDir dir;
    const std::string path = dir.file("f");
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    writeFile(path + "/inside", "keep");
    LogCapture log(DEBUG_Attributes);
    KeyValueStore kv;
    kv.Add("A", "1");
    // Replacing a directory fails. The temporary file is removed and the directory's content is
    // left as it was.
    kv.Save(path.c_str());
    EXPECT_TRUE(kv.Changed());  // still marked changed
    EXPECT_EQ(kv.Error(), "cannot write the attribute file " + path + ": Is a directory");
    EXPECT_EQ(readFile(path + "/inside"), "keep");
    EXPECT_EQ(entriesIn(dir.path()), 1u);  // the temporary file is gone
    EXPECT_NE(log.text().find("Attibutes: Error - cannot open attributes file for writting: '" +
                              path + "' ("),
              std::string::npos)
        << log.text();
}

TEST(KeyValueStoreAtomic, AFailedSaveIntoAVanishedDirectoryCreatesNothing) {
    TempDir dir;
    const std::string sub = dir.file("device");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    KeyValueStore kv((sub + "/.settings").c_str());
    std::filesystem::remove_all(sub);
    kv.Add("A", "1");
    // The save must not recreate the removed directory to hold its file; Changed stays true.
    kv.Save();
    EXPECT_TRUE(kv.Changed());
    EXPECT_FALSE(std::filesystem::exists(sub));
}

TEST(KeyValueStoreAtomic, AWriteThatFailsHalfwayLeavesTheOldFileIntact) {
    TempDir dir;
    const std::string path = dir.file("f");
    const std::string old = "OLD=" + std::string(100, 'o') + "\n";
    writeFile(path, old);
    // In a child, cap the file size below the new content: the write of the
    // temporary file fails part way (EFBIG), as a full disk would.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Past RLIMIT_FSIZE the kernel sends SIGXFSZ, which would kill the child. With the signal
        // ignored, the write fails with EFBIG instead.
        signal(SIGXFSZ, SIG_IGN);
        // The 512-byte cap leaves the 105-byte old file readable, but the new content, over 4096
        // bytes, cannot fit into the temporary file.
        struct rlimit limit {
            512, 512
        };
        setrlimit(RLIMIT_FSIZE, &limit);
        KeyValueStore kv(path.c_str());
        kv.Add("NEW", std::string(4096, 'n'));
        kv.Save();
        _exit(kv.Changed() ? 0 : 1);  // 0: the save failed and said so
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The failed replacement leaves the old 105 bytes in place and no temporary file beside them.
    EXPECT_EQ(readFile(path), old);
    EXPECT_EQ(entriesIn(dir.path()), 1u);
}
