// What a release ships: the install tree and the Debian package hold every
// program with its manual page, the completion and the udev rule; the pages
// render without warnings; the completion offers options and the store's
// serial numbers; the rule names the ids the programs open; zvsim names the
// stand-in to preload.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "SDPLoader.h"
#include "aDefs.h"
#include "process.h"
#include "tempdir.h"

namespace {

using testsupport::readFile;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::writeFile;

// Splits text at newlines into a sorted set and drops empty lines, so duplicates collapse and
// callers can test membership but not order or counts; for example "a\n\nb\na\n" gives {"a", "b"}.
std::set<std::string> lines(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.insert(line);
    return out;
}

// Substring test; an empty part always matches, because find("") returns 0.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Formats a value as lowercase hex, zero-padded to at least four digits, which is how the rule
// file writes USB ids; for example 0x1a gives "001a".
std::string hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

// The programs every build has; zvshare and zvwatch are installed when built.
const std::vector<std::string> kPrograms = {"Updater", "zvsim",    "zvlpcrom",     "zvimxrom",
                                            "zvlist",  "birdtool", "update-server"};

// Checks one tree (the install prefix, or the package's usr/).
void expectShipped(const std::set<std::string>& files, const std::string& prefix) {
    // Each program every build has must ship both a binary under bin/ and a section 1 page;
    // streaming the name makes a failure say which program is missing.
    for (const std::string& program : kPrograms) {
        EXPECT_TRUE(files.count(prefix + "bin/" + program)) << program;
        EXPECT_TRUE(files.count(prefix + "share/man/man1/" + program + ".1")) << program;
    }
    // Every program that is shipped has its page.
    for (const std::string& file : files) {
        // rfind(x, 0) != 0 is a starts-with test, so this skips anything outside bin/ and any
        // entry ending in '/'. The loop catches programs outside kPrograms that a build happened
        // to install.
        if (file.rfind(prefix + "bin/", 0) != 0 || file.back() == '/') continue;
        // Strips the prefix and "bin/" to get the program name; for example "./bin/zvshare" with
        // prefix "./" gives "zvshare" and expects "./share/man/man1/zvshare.1".
        const std::string page = prefix + "share/man/man1/" + file.substr(prefix.size() + 4) + ".1";
        EXPECT_TRUE(files.count(page)) << file;
    }
    // Files beyond the programs, all relative to the same prefix: the completion, the udev rule,
    // the two preload libraries and the README.
    for (const char* file :
         {"share/bash-completion/completions/Updater", "lib/udev/rules.d/70-zentrovia.rules",
          "lib/updater/libzv_libusb_fake.so", "lib/updater/libzv_hidapi_fake.so",
          "share/doc/zentrovia-updater/README.md"})
        EXPECT_TRUE(files.count(prefix + file)) << file;
}

}  // namespace

// Installs the build tree into a fresh temporary prefix with cmake --install and checks what
// landed there.
TEST(Release, InstallTreeHoldsEveryFile) {
    TempDir prefix;
    const RunResult install =
        testsupport::run({"cmake", "--install", BUILD_DIR, "--prefix", prefix.path()});
    ASSERT_EQ(install.status, 0) << install.err;
    // Lists regular files and symlinks, not directories, from inside the prefix, so every path
    // starts with "./" and matches the prefix passed to expectShipped.
    const RunResult found =
        testsupport::run({"find", ".", "(", "-type", "f", "-o", "-type", "l", ")"},
                         RunOptions{.cwd = prefix.path()});
    expectShipped(lines(found.out), "./");

    // The installed simulator names the installed stand-in.
    const RunResult help = testsupport::run({prefix.file("bin/zvsim"), "--help"});
    // The help text must name the library under the install prefix, not in the build tree, so the
    // path has to be set at install time.
    EXPECT_TRUE(
        contains(help.out, "LD_PRELOAD=" + prefix.path() + "/lib/updater/libzv_libusb_fake.so"))
        << help.out;
}

TEST(Release, DebianPackageHoldsEveryFileAndItsLibraries) {
    TempDir out;
    // Builds the package into a temporary directory; the long timeout allows for slow packaging.
    const RunResult packed = testsupport::run(
        {"cpack", "-G", "DEB", "--config", BUILD_DIR "/CPackConfig.cmake", "-B", out.path()},
        RunOptions{.cwd = out.path(), .timeoutSeconds = 240});
    ASSERT_EQ(packed.status, 0) << packed.out << packed.err;
    // A shell is needed to expand *.deb; only the first listed file is checked, and out.file joins
    // its name onto the temporary directory.
    const RunResult deb = testsupport::run({"sh", "-c", "ls *.deb"}, RunOptions{.cwd = out.path()});
    ASSERT_EQ(deb.status, 0) << deb.err;
    const std::string file = out.file(deb.out.substr(0, deb.out.find('\n')));

    // dpkg-deb -c: "mode owner size date time ./usr/bin/Updater".
    const RunResult listed =
        testsupport::run({"sh", "-c", "dpkg-deb -c \"$1\" | awk '{print $6}'", "sh", file});
    // The awk step keeps the sixth column, the path, and those paths start with "./usr/", which is
    // why that prefix is used below.
    ASSERT_EQ(listed.status, 0) << listed.err;
    expectShipped(lines(listed.out), "./usr/");

    // Every library a shipped program links comes from a package that the
    // package depends on: the owners of the sonames, asked of dpkg.
    const RunResult depends = testsupport::run({"dpkg-deb", "-f", file, "Depends"});
    // The Depends field is read as one line and each owner is matched against it below.
    ASSERT_EQ(depends.status, 0) << depends.err;
    // The pipeline extracts the package into tree/, collects the NEEDED sonames of every program
    // and library, and resolves each one to its real file through the ldconfig cache. It asks dpkg
    // which package owns that file, retrying with the leading /usr removed. A soname nobody owns
    // prints "unowned SO: x". The sed step keeps only the text before the first colon, so any
    // architecture suffix and the path are dropped.
    const RunResult owners = testsupport::run(
        {"sh", "-c",
         "dpkg-deb -x \"$1\" tree && for f in tree/usr/bin/* tree/usr/lib/updater/*; do"
         " objdump -p \"$f\" | awk '/NEEDED/{print $2}'; done | sort -u |"
         " while read so; do path=$(ldconfig -p | awk -v s=\"$so\" '$1==s{print $NF; exit}');"
         " real=$(readlink -f \"$path\");"
         " dpkg -S \"$real\" 2>/dev/null || dpkg -S \"${real#/usr}\" 2>/dev/null ||"
         " echo \"unowned $so: x\"; done | sed 's/:.*//' | sort -u",
         "sh", file},
        RunOptions{.cwd = out.path()});
    ASSERT_EQ(owners.status, 0) << owners.err;
    // These are the distinct owning packages, or "unowned SO" entries for sonames that no package
    // owns.
    const std::set<std::string> needed = lines(owners.out);
    // At least six distinct owners are expected, so a pipeline that silently finds nothing fails
    // here.
    EXPECT_GE(needed.size(), 6u) << owners.out;  // libc6, libstdc++6, libusb, zmq, curl, ...
    for (const std::string& owner : needed) {
        EXPECT_EQ(owner.find("unowned"), std::string::npos) << owner;
        // Prefixing ", " lets the first entry match the same way later ones do. An owner must be
        // followed by a space (a version constraint), a comma or the final newline, so "libc6"
        // matches in ", libc6 (>= 2.34), libcurl4\n" but not as part of a longer name.
        const std::string list = ", " + depends.out;
        EXPECT_TRUE(contains(list, ", " + owner + " ") || contains(list, ", " + owner + ",") ||
                    contains(list, ", " + owner + "\n"))
            << owner << " not in " << depends.out;
    }
}

// Renders every page in the source tree's man directory, including pages for optional programs.
TEST(Release, ManualPagesRenderWithoutWarnings) {
    const RunResult pages = testsupport::run({"sh", "-c", "ls " SOURCE_DIR "/man/*.1"});
    ASSERT_EQ(pages.status, 0);
    const std::set<std::string> files = lines(pages.out);
    // There must be at least one page for each program every build has.
    EXPECT_GE(files.size(), kPrograms.size());
    RunOptions options;
    // A fixed width keeps the rendering, and so any warnings about line lengths, independent of
    // the terminal.
    options.env = {{"MANWIDTH", "80"}};
    for (const std::string& page : files) {
        const RunResult r = testsupport::run(
            {"sh", "-c", "man --warnings -l \"$1\" 2>&1 >/dev/null", "sh", page}, options);
        EXPECT_EQ(r.status, 0) << page;
        EXPECT_EQ(r.out, "") << page;
    }
}

TEST(Release, CompletionOffersOptionsTransportsAndStoredSerials) {
    TempDir home, other;
    // Store directories under HOME and under a second root, plus one whose name is not a serial,
    // to show that only serial-named directories are offered and only from the root in use.
    for (const std::string& dir :
         {home.file(".veltrina/updater/40F5849A"), home.file(".veltrina/updater/notaserial"),
          other.file("updater/5EED0001")})
        ASSERT_EQ(testsupport::run({"mkdir", "-p", dir}).status, 0);
    // An empty .bird file is enough for its stem, "1300", to be offered after -b for that serial.
    writeFile(home.file(".veltrina/updater/40F5849A/1300.bird"), "");
    // Each case: the words on the line, the last being completed.
    struct Case {
        std::string words;
        std::vector<std::string> offered;
        std::vector<std::string> notOffered;
    };
    // A trailing '' becomes an empty last word, which asks for every candidate at that position.
    const std::vector<Case> cases = {
        {"Updater --", {"--json", "--verify", "--https", "--cacert"}, {"-U"}},
        {"Updater -", {"-U", "-D", "-d", "-t", "-OVERRIDE"}, {}},
        {"Updater -t ''", {"USB", "TCPIP", "RECOVER"}, {"-U"}},
        {"Updater -U -d ''", {"40F5849A"}, {"notaserial", "5EED0001"}},
        {"Updater -i " + other.path() + " -U -d ''", {"5EED0001"}, {"40F5849A"}},
        {"Updater -d 40F5849A -b ''", {"1300"}, {}},
    };
    RunOptions options;
    // HOME points at the temporary home, so the completion reads the store created above and not
    // the user's.
    options.env = {{"HOME", home.path()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        // The script sources the completion, turns the words into a bash array and points
        // COMP_CWORD at its last index. For "Updater -t ''" that is three words and index 2. It
        // then calls _updater and prints each reply on its own line.
        const std::string script = "source " SOURCE_DIR "/completion/Updater; COMP_WORDS=(" +
                                   c.words +
                                   "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _updater;"
                                   " printf '%s\\n' \"${COMPREPLY[@]}\"";
        // --norc keeps the user's bash startup files out of the result.
        const RunResult r = testsupport::run({"bash", "--norc", "-c", script}, options);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::set<std::string> offered = lines(r.out);
        for (const std::string& o : c.offered) EXPECT_TRUE(offered.count(o)) << o << "\n" << r.out;
        for (const std::string& o : c.notOffered) EXPECT_FALSE(offered.count(o)) << o;
    }
}

TEST(Release, UdevRuleGrantsTheIdsTheProgramsOpen) {
    const std::string rule = readFile(SOURCE_DIR "/udev/70-zentrovia.rules");
    // The vendor id is formatted as four hex digits so it matches the quoted form in the rule.
    EXPECT_TRUE(contains(rule, "ATTR{idVendor}==\"" + hex4(aZENTROVIA_USB_VENDOR_ID) + "\""));
    EXPECT_TRUE(contains(rule, "ATTRS{idVendor}==\"" + hex4(IMX1050::VID) +
                                   "\", ATTRS{idProduct}==\"" + hex4(IMX1050::PID) + "\""));
    // lines() has already dropped blank lines, so line[0] exists; every line that is not a comment
    // must grant both the group and the uaccess tag.
    for (const std::string& line : lines(rule)) {
        if (line[0] == '#') continue;
        EXPECT_TRUE(contains(line, "GROUP=\"plugdev\"")) << line;
        EXPECT_TRUE(contains(line, "TAG+=\"uaccess\"")) << line;
    }
}

TEST(Release, ZvsimHelpNamesTheStandInToPreload) {
    // Unlike the install test, the zvsim in the build tree must name the library in the build
    // tree.
    const RunResult r = testsupport::run({BUILD_DIR "/sim/zvsim", "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "LD_PRELOAD=" BUILD_DIR "/tests/fakes/libzv_libusb_fake.so"))
        << r.out;
}
