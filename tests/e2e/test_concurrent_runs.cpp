// Several Updater runs at once on one host: runs that write one device's
// store entry together, and eight updates of eight simulated modules at
// once, over TCP/IP (legacy discovery, whose replies all go to one port) and
// over USB (the libusb stand-in).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "discovery_lock.h"
#include "process.h"
#include "tempdir.h"
#include "update_server.h"

namespace {

using testsupport::Background;
using testsupport::readFile;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::writeFile;

const std::string kZvsim = BUILD_DIR "/sim/zvsim";
const std::string kBirdtool = BUILD_DIR "/tools/birdtool/birdtool";
const std::string kStandIn = BUILD_DIR "/tests/fakes/libzv_libusb_fake.so";
const std::string kNoServer = "http://127.0.0.1:1/cgi/u";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A package for any ZV-Hub8 with a serial-number block, build 1234.
bool pack(const TempDir& dir, const std::string& path) {
    writeFile(dir.file("loader"), std::string(300, 'L'));
    std::string firmware;
    for (int i = 0; i < 3000; ++i) firmware.push_back(static_cast<char>(i * 131 + 7));
    writeFile(dir.file("firmware"), firmware);
    return testsupport::run({kBirdtool, "pack", "-o", path, "--loader",
                             "0x20000000:" + dir.file("loader"), "--build", "1234", "--version",
                             "2.13.0", "--serial", "00000000", "--model", "ZV-Hub8", "--firmware",
                             "32768:" + dir.file("firmware"), "--serial-block", "32784:0"})
               .status == 0;
}

struct Sim {
    explicit Sim(const std::vector<std::string>& modules) {
        std::vector<std::string> argv = {
            kZvsim,      "--tcp-bind", "127.0.0.1", "--report", files.file("report.json"),
            "--usb-dir", usb.path()};
        for (const std::string& m : modules) {
            argv.push_back("--module");
            argv.push_back(m);
        }
        process = std::make_unique<Background>(argv);
        started = !process->waitForLine("started").empty();
    }
    // Stops the simulator once the modules, rebooted by their updates, are
    // back, so that the report counts their restarts.
    std::string report(const std::vector<std::string>& rebooted = {}) {
        for (const std::string& serial : rebooted)
            process->waitForLine("up " + serial + " firmware", 5);
        if (process->running()) process->stop();
        return readFile(files.file("report.json"));
    }
    TempDir usb, files;
    std::unique_ptr<Background> process;
    bool started = false;
};

RunResult runUpdater(const Sim& sim, const std::string& home, const std::string& url,
                     std::vector<std::string> args) {
    args.insert(args.begin(), {UPDATER_BIN, "-i", home, "-u", url});
    RunOptions options;
    options.env = testsupport::PreloadEnvironment(kStandIn);
    options.env.emplace_back("ZV_FAKE_USB_DIR", sim.usb.path());
    options.timeoutSeconds = 90;
    return testsupport::run(args, options);
}

// Runs every job on its own thread and waits for all.
void together(const std::vector<std::function<void()>>& jobs) {
    std::vector<std::thread> threads;
    for (const auto& job : jobs) threads.emplace_back(job);
    for (auto& t : threads) t.join();
}

// Every line of an attribute file is "KEY=VALUE": nothing torn or mixed.
void expectWhole(const std::string& settings) {
    EXPECT_FALSE(settings.empty());
    EXPECT_EQ(settings.back(), '\n') << settings;
    size_t start = 0;
    while (start < settings.size()) {
        const size_t end = settings.find('\n', start);
        const std::string line = settings.substr(start, end - start);
        EXPECT_NE(line.find('='), std::string::npos) << "[" << line << "] in\n" << settings;
        start = end + 1;
    }
    for (const char* key : {"CREATED_TIME=", "UPDATED_TIME="})
        EXPECT_TRUE(contains(settings, key)) << key << "\n" << settings;
}

}  // namespace

// Two downloads at once, then a download while an update records its
// transfer: the update read the entry before the download recorded its
// package, so without the lock and the fresh read under it, its save would
// drop the download's record.
TEST(StoreLock, RunsWritingOneEntryAtOnceKeepEveryRecord) {
    TempDir mirror, work, home;
    ASSERT_EQ(mkdir(mirror.file("40F5849A").c_str(), 0755), 0);
    ASSERT_TRUE(pack(work, mirror.file("40F5849A/1234.bird")));
    testsupport::UpdateServer server(mirror.path(), {"--quiet"});
    ASSERT_TRUE(server.ok());
    Sim sim({"serial=40F5849A,usb,restart-ms=300"});
    ASSERT_TRUE(sim.started);
    const std::string entry = home.path() + "/updater/40F5849A";

    RunResult first, second;
    together({[&] {
                  first = runUpdater(sim, home.path(), server.url(), {"-G", "-d", "40F5849A"});
              },
              [&] {
                  second = runUpdater(sim, home.path(), server.url(), {"-G", "-d", "40F5849A"});
              }});
    EXPECT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    std::string settings = readFile(entry + "/.settings");
    expectWhole(settings);
    EXPECT_TRUE(contains(settings, "LATEST_DOWNLOAD=1234.bird\n")) << settings;

    // The update runs from a package path, so it needs no download; the
    // entry holds an earlier record that both runs keep.
    ASSERT_EQ(remove((entry + "/1234.bird").c_str()), 0);
    writeFile(entry + "/.settings", "CREATED_TIME=Sun Dec 13 10:00:00 2026\nNOTE=kept\n");
    RunResult update, download;
    together({[&] {
                  update = runUpdater(
                      sim, home.path(), kNoServer,
                      {"-U", "-d", "40F5849A", "-m", "0", "-f", mirror.file("40F5849A/1234.bird")});
              },
              [&] {
                  // Starts once the update has read the entry.
                  std::this_thread::sleep_for(std::chrono::milliseconds(150));
                  download = runUpdater(sim, home.path(), server.url(), {"-G", "-d", "40F5849A"});
              }});
    EXPECT_EQ(update.status, 0) << update.out << update.err;
    EXPECT_EQ(download.status, 0) << download.out << download.err;
    settings = readFile(entry + "/.settings");
    expectWhole(settings);
    for (const char* line : {"NOTE=kept\n", "LATEST_DOWNLOAD=1234.bird\n",
                             "LAST_DOWNLOAD_DATE=", "LATEST_TRANSFER=", "LAST_TRANSFER_DATE="})
        EXPECT_TRUE(contains(settings, line)) << line << "\n" << settings;
    // The lock file is the entry's own, and never listed as a build.
    struct stat st {};
    EXPECT_EQ(stat((entry + "/.lock").c_str(), &st), 0);
    RunResult list = runUpdater(sim, home.path(), kNoServer, {"-L", "-d", "40F5849A"});
    EXPECT_FALSE(contains(list.out, ".lock")) << list.out;
}

// Eight runs, each updating its own module, all at once.
TEST(ConcurrentRuns, EightUpdatesAtOnce) {
    TempDir work;
    const std::string package = work.file("pkg.bird");
    ASSERT_TRUE(pack(work, package));
    testsupport::StandardPortsLock lock;
    for (const std::string transport : {"tcp", "usb"}) {
        SCOPED_TRACE(transport);
        std::vector<std::string> serials, modules;
        for (int i = 0; i < 8; ++i) {
            char serial[9];
            std::snprintf(serial, sizeof serial, "5A5A00%02X", i + 1);
            serials.push_back(serial);
            // Loaders that keep their serial number: eight blank loaders at once
            // could not be told apart, and the updater refuses rather than guess.
            modules.push_back("serial=" + serials.back() + "," + transport +
                              ",restart-ms=100,loader-serial=self");
        }
        Sim sim(modules);
        ASSERT_TRUE(sim.started);
        std::vector<RunResult> results(serials.size());
        std::vector<std::unique_ptr<TempDir>> homes;
        std::vector<std::function<void()>> jobs;
        for (size_t i = 0; i < serials.size(); ++i) {
            homes.push_back(std::make_unique<TempDir>());
            jobs.push_back([&, i] {
                results[i] = runUpdater(sim, homes[i]->path(), kNoServer,
                                        {"-U", "-d", serials[i], "-m", "0", "-f", package});
            });
        }
        const auto start = std::chrono::steady_clock::now();
        together(jobs);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        std::printf("[ measure  ] 8 concurrent %s updates: %lld ms\n", transport.c_str(),
                    static_cast<long long>(took.count()));
        for (size_t i = 0; i < serials.size(); ++i) {
            const size_t at = results[i].out.find("Update time: ");
            if (at != std::string::npos)
                std::printf(
                    "[ measure  ]   %s %s", serials[i].c_str(),
                    results[i].out.substr(at, results[i].out.find('\n', at) - at + 1).c_str());
        }
        for (size_t i = 0; i < serials.size(); ++i)
            EXPECT_EQ(results[i].status, 0) << serials[i] << "\n"
                                            << results[i].out << results[i].err;
        const std::string report = sim.report(serials);
        for (const std::string& serial : serials) {
            const size_t at = report.find("\"serial\": \"" + serial + "\"");
            ASSERT_NE(at, std::string::npos) << serial;
            const std::string part = report.substr(at, report.find("\n    }", at) - at);
            EXPECT_TRUE(contains(part, "\"restarts\": {\"load\": 1, \"reboot\": 1}"))
                << serial << "\n"
                << part;
            EXPECT_TRUE(contains(part, "\"length\": 3000, \"sha256\"")) << serial << "\n" << part;
        }
    }
}

// Legacy discovery replies all reach one port: runs listing the Ethernet
// modules at once each see every module exactly once because they take
// turns (without that, some saw none and others saw them several times).
TEST(ConcurrentRuns, DiscoveryListingsAtOnceEachSeeEveryModule) {
    testsupport::StandardPortsLock lock;
    std::vector<std::string> modules;
    for (int i = 1; i <= 4; ++i) modules.push_back("serial=5A5A00C" + std::to_string(i) + ",tcp");
    Sim sim(modules);
    ASSERT_TRUE(sim.started);
    std::vector<RunResult> results(6);
    std::vector<std::unique_ptr<TempDir>> homes;
    std::vector<std::function<void()>> jobs;
    for (size_t i = 0; i < results.size(); ++i) {
        homes.push_back(std::make_unique<TempDir>());
        jobs.push_back([&, i] {
            results[i] = runUpdater(sim, homes[i]->path(), kNoServer, {"-D", "-t", "TCP"});
        });
    }
    together(jobs);
    for (const RunResult& r : results) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        for (int i = 1; i <= 4; ++i) {
            const std::string serial = "5A5A00C" + std::to_string(i);
            const size_t first = r.out.find(serial);
            EXPECT_NE(first, std::string::npos) << serial << "\n" << r.out;
            EXPECT_EQ(r.out.find(serial, first + 1), std::string::npos) << serial << "\n" << r.out;
        }
    }
}
