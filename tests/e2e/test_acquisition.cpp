// -B, -L, -G and -J through the real Updater binary against the reference
// update server on loopback, with good and misbehaving servers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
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

namespace {

// Every mirror folder, package path, device argument and expected message in this file uses this
// one serial, so the texts checked below quote it literally.
const std::string kSerial = "40F5849A";
// BUILD_DIR is a compile-time macro, so the test needs birdtool built in the same build tree; a
// missing tool shows up as a failed ASSERT_EQ in addBuild.
const std::string kBirdtool = std::string(BUILD_DIR) + "/tools/birdtool/birdtool";

// Reports only whether stat succeeds, so a path that exists but cannot be stat'ed also counts as
// missing; the tests use it to show that no package was left behind.
bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// A firmware folder holding builds of one device, made with birdtool.
struct Mirror {
    // root is what UpdateServer serves, one folder per serial holding <build>.bird files; work
    // holds only the raw inputs that birdtool packs.
    TempDir root;
    TempDir work;

    // The fatal ASSERT_EQ at the end returns from addBuild only, so a failed pack still lets the
    // calling test go on with a build missing from the mirror.
    void addBuild(unsigned build, const std::string& version) {
        std::string dir = root.file(kSerial);
        // Called on every addBuild; from the second build on the folder already exists and the
        // failed mkdir is ignored.
        mkdir(dir.c_str(), 0755);
        std::string image = work.file("fw" + std::to_string(build) + ".bin");
        std::string content;
        // Each byte mixes in the build number, so packages of different builds differ: for build
        // 1234 (0x4D2) byte 0 is 0xD2 and byte 1 is (31 + 1234) & 0xFF = 0xF1.
        for (unsigned i = 0; i < 3000; ++i)
            content.push_back(static_cast<char>((i * 31 + build) & 0xFF));
        writeFile(image, content);
        writeFile(work.file("loader.bin"), "LOADER-CODE");
        // The loader file is rewritten with the same bytes for every build; each region is given
        // to birdtool as address:file, and the output name <build>.bird is what the Updater is
        // expected to store under the same name.
        RunResult r =
            testsupport::run({kBirdtool, "pack", "-o", dir + "/" + std::to_string(build) + ".bird",
                              "--loader", "0x20000000:" + work.file("loader.bin"), "--firmware",
                              "0x8000:" + image, "--build", std::to_string(build), "--version",
                              version, "--serial", kSerial, "--model", "ZV-Hub8"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // The mirror's copy of a package, compared byte for byte with what the Updater stored to show
    // that the download was not altered.
    std::string package(unsigned build) {
        return root.file(kSerial + "/" + std::to_string(build) + ".bird");
    }
};

// Each instance owns a separate store, so runs through different UpdaterRun objects never see each
// other's downloads or .settings.
struct UpdaterRun {
    TempDir store;
    std::vector<std::string> wrapper;  // a command the program runs under, when set
    // argv is the wrapper, when set, followed by the Updater with -i <store> -u <url>, then the
    // caller's args; the wrapper therefore ends up exec'ing the Updater with everything after it.
    RunResult operator()(const std::string& url, std::vector<std::string> args,
                         double timeout = 30) {
        std::vector<std::string> argv = wrapper;
        for (const std::string& arg :
             {std::string(UPDATER_BIN), std::string("-i"), store.path(), std::string("-u"), url})
            argv.push_back(arg);
        argv.insert(argv.end(), args.begin(), args.end());
        testsupport::RunOptions options;
        options.timeoutSeconds = timeout;
        return testsupport::run(argv, options);
    }
    // <store>/updater/<serial>, plus /name when a name is given; device("") is the device folder
    // itself, which the mount test creates in advance.
    std::string device(const std::string& name = "") const {
        return store.path() + "/updater/" + kSerial + (name.empty() ? "" : "/" + name);
    }
};

}  // namespace

// Builds are added as 1234, 1190, 1300, but the list is expected sorted from the highest build
// down, with each column padded to 15 characters before the tab.
TEST(Acquisition, BuildListsAndTokenFromTheServer) {
    Mirror mirror;
    mirror.addBuild(1234, "2.12.5");
    mirror.addBuild(1190, "2.9.0");
    mirror.addBuild(1300, "2.12.10");
    UpdateServer server(mirror.root.path());
    ASSERT_TRUE(server.ok());
    UpdaterRun run;

    RunResult r = run(server.url(), {"-B", "-d", kSerial});
    EXPECT_EQ(r.status, 0) << r.err;
    // The list is searched for because the output starts with other lines (the version line) ahead
    // of the list.
    size_t body = r.out.find("Build List for device [40F5849A]:\n\n");
    ASSERT_NE(body, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(body),
              "Build List for device [40F5849A]:\n\n"
              "Build          \tVersion        \n"
              "1300           \t2.12.10        \n"
              "1234           \t2.12.5         \n"
              "1190           \t2.9.0          \n");

    // An unknown serial is not an error: the exit status stays 0 and the output says the list is
    // empty.
    r = run(server.url(), {"-B", "-d", "0BADBAD0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("No builds found for device [0BADBAD0]"), std::string::npos);

    r = run(server.url(), {"-J", "-d", kSerial});
    EXPECT_EQ(r.status, 0);
    // Starting rfind at size()-2 skips the final newline, so token is the last line with its
    // newline, e.g. "...\nA.B.C\n" gives "A.B.C\n"; a JWT has exactly two dots.
    std::string token = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
    EXPECT_EQ(std::count(token.begin(), token.end(), '.'), 2) << token;

    // A token.jwt file in the serial folder is served as the token, and its 9 bytes must end the
    // output unchanged.
    writeFile(mirror.root.file(kSerial + "/token.jwt"), "hh.pp.ss\n");
    r = run(server.url(), {"-J", "-d", kSerial});
    EXPECT_EQ(r.out.substr(r.out.size() - 9), "hh.pp.ss\n");
}

TEST(Acquisition, GetStoresThePackageAndListsItLocally) {
    Mirror mirror;
    mirror.addBuild(1234, "2.12.5");
    mirror.addBuild(1300, "2.13.0");
    UpdateServer server(mirror.root.path());
    ASSERT_TRUE(server.ok());
    UpdaterRun run;

    // Latest build.
    RunResult r = run(server.url(), {"-G", "-d", kSerial});
    EXPECT_EQ(r.status, 0) << r.err;
    // Without -b the run announces that it falls back to the latest build, 1300, then validates it
    // with the server.
    for (const char* line : {"Retrieving firmware for device with serial number 40F5849A",
                             "No build specified", "Using Latest build", "Retrieving build 1300",
                             "Validating build 1300 with server", "Build 1300 is valid"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    EXPECT_EQ(readFile(run.device("1300.bird")), readFile(mirror.package(1300)));
    // The attribute file records the latest download by file name and date.
    std::string settings = readFile(run.device(".settings"));
    EXPECT_NE(settings.find("LATEST_DOWNLOAD"), std::string::npos) << settings;
    EXPECT_NE(settings.find("1300.bird"), std::string::npos) << settings;
    EXPECT_NE(settings.find("LAST_DOWNLOAD_DATE"), std::string::npos);

    // A named build.
    r = run(server.url(), {"-G", "-d", kSerial, "-b", "1234"});
    // With -b the run names the build and overwrites LATEST_DOWNLOAD in .settings with the new
    // file.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Retrieving firmware build 1234"), std::string::npos);
    EXPECT_EQ(readFile(run.device("1234.bird")), readFile(mirror.package(1234)));
    EXPECT_NE(readFile(run.device(".settings")).find("1234.bird"), std::string::npos);

    // -L lists both with the versions read from the packages.
    r = run(server.url(), {"-L", "-d", kSerial});
    EXPECT_EQ(r.status, 0);
    // Versions come from the stored packages, not from the server, and the list runs from the
    // higher build down.
    EXPECT_NE(r.out.find("1300           \t2.13.0         \n1234           \t2.12.5         \n"),
              std::string::npos)
        << r.out;

    // A build the server does not list.
    r = run(server.url(), {"-G", "-d", kSerial, "-b", "999"});
    // A build missing from the server's list fails before anything is written to the store.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("No valid build 999"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(run.device("999.bird")));
}

TEST(Acquisition, GetThenUpdateUsesTheDownloadedBuild) {
    Mirror mirror;
    mirror.addBuild(1234, "2.12.5");
    UpdateServer server(mirror.root.path());
    ASSERT_TRUE(server.ok());
    UpdaterRun run;
    RunResult r = run(server.url(), {"-G", "-U", "-d", kSerial});
    // The download happens first; the update then runs with that build.
    EXPECT_TRUE(exists(run.device("1234.bird")));
    size_t download = r.out.find("Retrieving build 1234");
    ASSERT_NE(download, std::string::npos) << r.out;
    // Status 1 comes from the update step; the package is already stored by then, which is why it
    // exists above.
    EXPECT_EQ(r.status, 1);  // no module is attached in this test
}

TEST(Acquisition, MisbehavingServersAreReportedAndNothingIsRecorded) {
    Mirror mirror;
    mirror.addBuild(1234, "2.12.5");
    // Twice the 1 MiB bound the Updater puts on a server reply, so the huge replies must be cut
    // off at that bound.
    const std::string twoMiB = std::to_string(2 * 1024 * 1024);
    // One server fault, the stderr texts it must produce, and the exit status the server process
    // is expected to return from stop().
    struct Case {
        std::vector<std::string> fault;
        std::vector<std::string> messages;
        int serverExit = 0;  // on SIGTERM, unless it ended by itself
    } cases[] = {
        {{"--fault", "hi=http500"}, {"Server request failed for "}},
        {{"--fault", "hi=refuse"}, {"Server request failed for "}},
        {{"--fault", "qu=refuse"}, {"No build information for device"}},
        {{"--fault", "builds=http500"}, {"No valid build 1234"}},
        {{"--fault", "bird=empty-package"}, {"Failed to retrieve a valid BIRD file"}},
        {{"--fault", "bird=bad-base64"}, {"Failed to decode the downloaded BIRD file"}},
        {{"--fault", "bird=damaged-package"}, {"The downloaded BIRD file is not usable"}},
        {{"--fault", "bird=http500"}, {"Download failed"}},
        // -U would refuse it, so -G does not keep it.
        {{"--fault", "bird=no-build-info"},
         {"The downloaded BIRD file is not usable: there is no usable build information block"}},
        // Replies larger than any real one end at their bound, not in memory.
        {{"--fault", "hi=huge", "--huge-bytes", twoMiB},
         {"Server request failed for ", "  (the server's reply exceeded 1 MiB)"}},
        {{"--fault", "qu=huge", "--huge-bytes", twoMiB},
         {"No build information for device", "  (the server's reply exceeded 1 MiB)"}},
        {{"--fault", "bird=huge"}, {"Download failed", "  (the package exceeds 256 MiB)"}},
        // The package breaks off part way: the connection closes short of
        // the stated length, or the whole server dies.
        {{"--fault", "bird=cut"}, {"Download failed\n  (Transferred a partial file)"}},
        {{"--fault", "bird=die", "--fault-offset", "1000"},
         {"Download failed\n  (Transferred a partial file)"},
         3},
    };
    // Each case gets a fresh server carrying only its own fault and a fresh store, so no download
    // from an earlier case can satisfy the checks.
    for (const auto& c : cases) {
        UpdateServer server(mirror.root.path(), c.fault);
        ASSERT_TRUE(server.ok());
        UpdaterRun run;
        RunResult r = run(server.url(), {"-G", "-d", kSerial});
        // c.fault[1] is the fault spec, used as the label of every failed expectation.
        EXPECT_EQ(r.status, 1) << c.fault[1];
        for (const std::string& message : c.messages)
            EXPECT_NE(r.err.find(message), std::string::npos) << c.fault[1] << "\n" << r.err;
        EXPECT_FALSE(exists(run.device("1234.bird"))) << c.fault[1];
        // Besides the missing package, nothing in .settings may claim a download happened.
        EXPECT_EQ(readFile(run.device(".settings")).find("LATEST_DOWNLOAD"), std::string::npos)
            << c.fault[1];
        EXPECT_EQ(server.process().stop(), c.serverExit) << c.fault[1];
    }

    // The build list says why it is empty.
    {
        // -B sends its own message for an oversized list, naming the serial and the 1 MiB bound.
        UpdateServer server(mirror.root.path(), {"--fault", "builds=huge", "--huge-bytes", twoMiB});
        ASSERT_TRUE(server.ok());
        RunResult r = UpdaterRun()(server.url(), {"-B", "-d", kSerial});
        EXPECT_NE(
            r.err.find(
                "Failed to retrieve builds for 40F5849A\n  (the server's reply exceeded 1 MiB)"),
            std::string::npos)
            << r.err;
    }

    // Nobody listening.
    testsupport::ClosedPort closed;
    // ClosedPort supplies a URL with nothing listening, so every command fails at the connection.
    UpdaterRun run;
    RunResult r = run(closed.url(), {"-G", "-d", kSerial});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Server request failed for " + closed.url()), std::string::npos) << r.err;
    // A list that could not be fetched is a failure, not an empty list.
    r = run(closed.url(), {"-B", "-d", kSerial});
    // -B must fail with status 1 rather than print the empty-list text, which would look like a
    // valid answer.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("No builds found"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Server request failed for"), std::string::npos);
    // -J likewise fails with status 1 when the token cannot be fetched.
    r = run(closed.url(), {"-J", "-d", kSerial});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Server request failed for"), std::string::npos);
}

TEST(Acquisition, OnlyHttpServersAreAsked) {
    // A local file that reads like a build list is not read.
    TempDir dir;
    // Content shaped like a build list, so any output of 9.8.7 would mean the file URL was read.
    writeFile(dir.file("reply"), "ok\n1234;9.8.7\n");
    UpdaterRun run;
    RunResult r = run("file://" + dir.file("reply"), {"-B", "-d", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("9.8.7"), std::string::npos) << r.out;
}

TEST(Acquisition, DownloadThatCannotBeRecordedFails) {
    Mirror mirror;
    mirror.addBuild(1234, "2.12.5");
    UpdateServer server(mirror.root.path());
    ASSERT_TRUE(server.ok());
    UpdaterRun run;
    // The attribute file reads well, but it is a mount point in the run's
    // own mount namespace, so nothing can be renamed over it, not even by
    // root.
    const std::string settings = run.device(".settings");
    // The device folder must exist before .settings can be written and used as a mount target.
    ASSERT_EQ(testsupport::run({"mkdir", "-p", run.device("")}).status, 0);
    writeFile(settings, "CREATED_TIME=then\n");
    TempDir spare;
    writeFile(spare.file("other"), "CREATED_TIME=then\n");
    // In sh -c, $0 is the spare file and $1 is .settings; after the bind mount, shift drops $1 so
    // "$@" is exactly the Updater command line appended by UpdaterRun.
    run.wrapper = {"unshare",
                   "-m",
                   "--propagation",
                   "private",
                   "sh",
                   "-c",
                   "mount --bind \"$0\" \"$1\" && shift && exec \"$@\"",
                   spare.file("other"),
                   settings};
    // Runs true under the same wrapper first; where unshare or mount is not allowed, the test is
    // skipped instead of failing on the setup.
    std::vector<std::string> probe = run.wrapper;
    probe.push_back("true");
    RunResult can = testsupport::run(probe);
    if (can.status != 0) GTEST_SKIP() << "no private mount namespace here: " << can.err;

    RunResult r = run(server.url(), {"-G", "-d", kSerial});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.err.find("Could not record the download: cannot write the attribute file " + settings),
        std::string::npos)
        << r.err;
    // Read from outside the private namespace, the real .settings keeps its old content: the
    // failed write left no partial record.
    EXPECT_EQ(readFile(settings), "CREATED_TIME=then\n");
    // The package itself is sound and stays; only its record is missing.
    EXPECT_EQ(readFile(run.device("1234.bird")), readFile(mirror.package(1234)));
}

TEST(Acquisition, HttpsNeedsATrustedCertificate) {
    TempDir certs;
    // The script fills the folder with the server's certificate and key, the authority that signed
    // them (ca.pem) and an unrelated authority (otherca.pem).
    ASSERT_EQ(
        testsupport::run({std::string(SOURCE_DIR) + "/tests/support/make-test-certs", certs.path()})
            .status,
        0);
    Mirror mirror;
    mirror.addBuild(1234, "2.12.5");
    UpdateServer server(mirror.root.path(), {"--cert", certs.file("localhost.pem"), "--key",
                                             certs.file("localhost.key")});
    ASSERT_TRUE(server.ok());
    UpdaterRun run;
    // Without --cacert the server's certificate is not trusted, so the request fails and no build
    // line is printed.
    RunResult r = run(server.url(), {"-B", "-d", kSerial});
    EXPECT_NE(r.err.find("Server request failed for " + server.url()), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("1234 "), std::string::npos);

    // Naming the signing authority with --cacert is enough for a full download over HTTPS.
    r = run(server.url(), {"--cacert", certs.file("ca.pem"), "-G", "-d", kSerial});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(run.device("1234.bird")), readFile(mirror.package(1234)));
}

TEST(Acquisition, CacertReplacesTheSystemAuthorities) {
    TempDir certs;
    ASSERT_EQ(
        testsupport::run({std::string(SOURCE_DIR) + "/tests/support/make-test-certs", certs.path()})
            .status,
        0);
    // The test's authority stands in for the system's: a private mount
    // namespace puts a certificate directory holding only it over
    // /etc/ssl/certs, for the programs run in it and nothing else.
    TempDir system;
    // The same authority is written under two names, one as a bundle file and one as a single
    // certificate, and openssl rehash adds the hash-named links used for lookup in a directory.
    writeFile(system.file("test-ca.pem"), readFile(certs.file("ca.pem")));
    writeFile(system.file("ca-certificates.crt"), readFile(certs.file("ca.pem")));
    ASSERT_EQ(testsupport::run({"openssl", "rehash", system.path()}).status, 0);
    // $0 is the prepared folder, bind-mounted over /etc/ssl/certs; exec "$@" then runs the
    // appended Updater command inside that namespace only.
    const std::vector<std::string> inNamespace = {
        "unshare",
        "-m",
        "--propagation",
        "private",
        "sh",
        "-c",
        "mount --bind \"$0\" /etc/ssl/certs && exec \"$@\"",
        system.path()};
    std::vector<std::string> probe = inNamespace;
    probe.push_back("true");
    RunResult can = testsupport::run(probe);
    if (can.status != 0) GTEST_SKIP() << "no private mount namespace here: " << can.err;

    Mirror mirror;
    mirror.addBuild(1234, "2.12.5");
    UpdateServer server(mirror.root.path(), {"--cert", certs.file("localhost.pem"), "--key",
                                             certs.file("localhost.key")});
    ASSERT_TRUE(server.ok());
    // The stand-in system store vouches for the server...
    UpdaterRun trusted;
    trusted.wrapper = inNamespace;
    // With no --cacert, the authority that the mounted system folder vouches for is enough to
    // download.
    RunResult r = trusted(server.url(), {"-G", "-d", kSerial});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(trusted.device("1234.bird")));
    // ... but not once --cacert names other authorities in its place.
    UpdaterRun replaced;
    replaced.wrapper = inNamespace;
    // otherca.pem did not sign the server's certificate; the run failing shows that --cacert
    // replaces the system folder rather than adding to it.
    r = replaced(server.url(), {"--cacert", certs.file("otherca.pem"), "-G", "-d", kSerial});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Server request failed for " + server.url()), std::string::npos) << r.err;
    EXPECT_FALSE(exists(replaced.device("1234.bird")));
}

TEST(Acquisition, BuildTextThatIsNotANumber) {
    UpdaterRun run;
    testsupport::ClosedPort closed;
    // On the command line -b abc becomes build 0, the latest; nothing listens,
    // so the run stops at the server.
    RunResult r = run(closed.url(), {"-G", "-d", kSerial, "-b", "abc"});
    // The text "abc" is read as build 0, which the run prints, before it fails at the closed port.
    EXPECT_NE(r.out.find("Retrieving firmware build 0"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Server request failed"), std::string::npos);
}
