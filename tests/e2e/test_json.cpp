// --json: every list the program prints as text also comes as one JSON
// document on standard output, with the same facts. Each case runs the real
// program twice on the simulators (text, then --json); python3 parses the
// document and renders it back in the text listing's format, which must
// equal the text run's output line for line.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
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
const std::string kLpcRom = BUILD_DIR "/sim/lpcrom/zvlpcrom";
const std::string kBirdtool = BUILD_DIR "/tools/birdtool/birdtool";
const std::string kStandIn = BUILD_DIR "/tests/fakes/libzv_libusb_fake.so";

// Parses the document (json.load fails on anything that is not exactly one
// JSON value) and renders it as the text listing would show the same facts.
const char kRender[] = R"PY(
import json, sys
mode, d = sys.argv[1], json.load(open(sys.argv[2]))
out = []
if mode == 'D':
    out.append('Discovered Devices: (%s)' % d['transport'])
    if not d['devices']:
        out.append('    No devices found.')
    elif d['transport'] == 'USB':
        out.append('    Device    Module   Router  Model          Firmware Version (Build)    Device Name')
    else:
        out.append('    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device Name')
    for x in d['devices']:
        v = [int(p) for p in x['version'].split('.')]
        f = (x['serial'], x['module'], x['router'], x['model_name'], v[0], v[1], v[2], x['build'])
        if x['link'] == 'TCPIP':
            out.append('    %s  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s'
                       % (f + ('[' + x['ip_address'] + ']', x['name'])))
        elif x['error']:
            out.append('    %s  [Error (%d): Device in use. Close all other Veltrina associated applications.]'
                       % (x['serial'], x['error']))
        else:
            out.append('    %s  %02X       %02X      %-12s %3d.%d.%d (%10u)         %s' % (f + (x['name'],)))
elif mode == 'B':
    if not d['builds']:
        out.append('No builds found for device [%s]' % d['serial'])
    else:
        out += ['Build List for device [%s]:' % d['serial'], '', '%-15.15s\t%-15.15s' % ('Build', 'Version')]
        out += ['%-15.15s\t%-15.15s' % (b['build'], b['version']) for b in d['builds']]
elif mode == 'N':
    out.append('[ %s ]' % ' '.join(d['fingerprint']))
elif mode == 'J':
    out.append(d['token'])
elif mode == 'Id':
    out.append('Device %s (%s)' % (d['serial'], d['path']))
    a = d['attributes']
    out += ['Attributes:'] + ['  %s = %s' % (k, a[k]) for k in sorted(a)] if a else ['Attributes: none']
    if not d['builds']:
        out.append('Local builds: none')
    else:
        out.append('Local builds:')
    for b in d['builds']:
        s = b['state']
        if s == 'not_bird':
            out.append('  %s (not a BIRD file)' % b['file'])
        elif s == 'unloadable':
            out.append('  %s (cannot be loaded)' % b['file'])
        else:
            out.append('  %s build %u, version %s, model %s%s'
                       % (b['file'], b['build'], b['version'], b['model'], '' if s == 'sound' else ' (damaged)'))
elif mode == 'I':
    def described(a, key, date):
        if not a.get(key):
            return 'none'
        return a[key] + (' (%s)' % a[date] if a.get(date) else '')
    if d['stored_devices']:
        out.append('Devices in the store at %s:' % d['store'])
    for x in d['stored_devices']:
        a = x['attributes']
        out.append('  %s  latest download: %s  latest transfer: %s'
                   % (x['serial'], described(a, 'LATEST_DOWNLOAD', 'LAST_DOWNLOAD_DATE'),
                      described(a, 'LATEST_TRANSFER', 'LAST_TRANSFER_DATE')))
print('\n'.join(out))
)PY";

// The text run's listing: its standard output without the version line and
// the progress lines that come before the list.
std::string listing(const std::string& out) {
    std::istringstream in(out);
    std::string kept;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Updater (Version", 0) == 0 || line.rfind("Searching for", 0) == 0) continue;
        kept += line + "\n";
    }
    return kept;
}

struct Case {
    const char* mode;  // the renderer's mode
    std::vector<std::string> args;
    std::function<void()> between = nullptr;  // runs between the text and the JSON run
};

class JsonRuns {
  public:
    explicit JsonRuns(RunOptions options = {}) : options_(std::move(options)) {}

    // Runs the case as text and as --json and compares the two.
    void check(const Case& c) {
        SCOPED_TRACE(c.mode);
        std::vector<std::string> text = {UPDATER_BIN, "-i", store.path()};
        text.insert(text.end(), c.args.begin(), c.args.end());
        std::vector<std::string> json = text;
        json.push_back("--json");
        const RunResult t = testsupport::run(text, options_);
        if (c.between) c.between();
        const RunResult j = testsupport::run(json, options_);
        ASSERT_EQ(t.status, 0) << t.err;
        EXPECT_EQ(j.status, t.status) << j.err;
        // The version line and every message move to standard error.
        EXPECT_NE(j.err.find("Updater (Version"), std::string::npos) << j.err;
        const std::string document = scratch.file(std::string(c.mode) + ".json");
        writeFile(document, j.out);
        const RunResult rendered = testsupport::run({"python3", "-c", kRender, c.mode, document});
        ASSERT_EQ(rendered.status, 0) << rendered.err << "\ndocument: " << j.out;
        EXPECT_EQ(rendered.out, listing(t.out)) << "document: " << j.out;
    }

    TempDir store, scratch;

  private:
    RunOptions options_;
};

RunOptions withStandIn(const std::string& usbDir) {
    RunOptions options;
    options.env = testsupport::PreloadEnvironment(kStandIn);
    options.env.emplace_back("ZV_FAKE_USB_DIR", usbDir);
    return options;
}

void pack(const TempDir& dir, const std::string& path, unsigned build, const std::string& version,
          const std::string& serial) {
    writeFile(dir.file("ld.bin"), std::string(300, 'L'));
    writeFile(dir.file("fw.bin"), std::string(3000, 'F'));
    const RunResult r = testsupport::run(
        {kBirdtool, "pack", "-o", path, "--loader", "0x20000000:" + dir.file("ld.bin"),
         "--firmware", "0x8000:" + dir.file("fw.bin"), "--build", std::to_string(build),
         "--version", version, "--serial", serial, "--model", "ZV-Hub8"});
    ASSERT_EQ(r.status, 0) << r.err;
}

}  // namespace

// Discovery over USB and, with the simulator's default loopback binding,
// over Ethernet: the address discovery reports is one the program connects
// to (error 0, the module's build read over the link).
TEST(Json, DiscoveryListsTheSameModules) {
    // The simulated Ethernet module answers discovery from its start: other
    // tests' discovery runs must not hear it.
    testsupport::StandardPortsLock lock;
    TempDir usb;
    Background sim({kZvsim, "--usb-dir", usb.path(), "--module",
                    "serial=40F5849A,usb,version=2.12.5,build=4711,name=Bench \"A\" 1,hb-ms=0",
                    "--module", "serial=0BADC0DE,usb,model=11,version=2.10.3,build=9,hb-ms=0",
                    "--module",
                    "serial=7C900001,tcp,address=6,model=5,version=2.11.0,build=321,name=Eth,"
                    "hb-ms=0"});
    ASSERT_NE(sim.waitForLine("started"), "");
    JsonRuns runs(withStandIn(usb.path()));
    runs.check({"D", {"-D"}});
    runs.check({"D", {"-D", "-t", "TCPIP"}});

    const RunResult j = testsupport::run({UPDATER_BIN, "-D", "-t", "TCPIP", "--json"});
    EXPECT_NE(j.out.find(R"("serial":"7C900001","link":"TCPIP")"), std::string::npos) << j.out;
    EXPECT_NE(j.out.find(R"("build":321,"name":"Eth","ip_address":"127.0.0.1")"), std::string::npos)
        << j.out;
    EXPECT_NE(j.out.find(R"("error":0)"), std::string::npos) << j.out;
}

// Local builds and the store's records.
TEST(Json, StoreListsCarryTheSameFacts) {
    JsonRuns runs;
    const std::string device = runs.store.path() + "/updater/40F5849A";
    const std::string other = runs.store.path() + "/updater/5EED0001";
    ASSERT_EQ(testsupport::run({"mkdir", "-p", device, other}).status, 0);
    pack(runs.scratch, device + "/1300.bird", 1300, "2.13.0", "40F5849A");
    pack(runs.scratch, device + "/1299.bird", 1299, "2.12.9", "40F5849A");
    writeFile(device + "/notes.txt", "not a package\n");
    writeFile(device + "/.settings",
              "LAST_DOWNLOAD_DATE=Wed Dec  9 12:58:13 2026\nLATEST_DOWNLOAD=1300.bird\n"
              "NOTE=say \"hi\"\n");
    writeFile(other + "/.settings", "LATEST_TRANSFER=7.bird\n");

    runs.check({"B", {"-L", "-d", "40F5849A"}});
    runs.check({"B", {"-L", "-d", "0BADC0DE"}});  // none
    runs.check({"Id", {"-I", "-d", "40F5849A"}});
    runs.check({"I", {"-I"}});
}

// The server's build list and token.
TEST(Json, ServerListsCarryTheSameFacts) {
    TempDir mirror;
    ASSERT_EQ(testsupport::run({"mkdir", "-p", mirror.file("40F5849A")}).status, 0);
    pack(mirror, mirror.file("40F5849A/1300.bird"), 1300, "2.13.0", "40F5849A");
    pack(mirror, mirror.file("40F5849A/1301.bird"), 1301, "2.13.1", "40F5849A");
    writeFile(mirror.file("40F5849A/token.jwt"), "hh.pp.ss\n");
    testsupport::UpdateServer server(mirror.path());
    ASSERT_TRUE(server.ok());
    JsonRuns runs;
    runs.check({"B", {"-u", server.url(), "-B", "-d", "40F5849A"}});
    runs.check({"J", {"-u", server.url(), "-J", "-d", "40F5849A"}});
}

TEST(Json, FingerprintOfABootRom) {
    TempDir dir;
    Background rom({kLpcRom, "--uid", "11111111,22222222,33333333,0000ABCD"});
    const std::string ready = rom.waitForLine("ready lpc ");
    ASSERT_NE(ready, "");
    const std::string port = ready.substr(ready.rfind(' ') + 1);
    JsonRuns runs;
    // Its ROM synchronises once a reset: reset it for the second run.
    runs.check({"N", {"-N", "-s", port}, [&] { kill(rom.pid(), SIGHUP); }});
}

// A list whose command fails prints no document; the failure stays on
// standard error with status 1.
TEST(Json, FailedListPrintsNoDocument) {
    testsupport::ClosedPort closed;
    TempDir store;
    const RunResult r = testsupport::run(
        {UPDATER_BIN, "-i", store.path(), "-u", closed.url(), "-B", "-d", "40F5849A", "--json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
}
