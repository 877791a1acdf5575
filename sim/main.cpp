// zvsim: simulated instrument modules for the updater and its device library.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "config.h"
#include "event_loop.h"
#include "log.h"
#include "simulator.h"

using namespace zvsim;

namespace {

// The libusb stand-in that carries the usb attachments to a program: the
// installed one beside this program's prefix, else the build tree's.
std::string standInPath() {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "libzv_libusb_fake.so";
    std::string dir(self, static_cast<size_t>(n));
    // Cuts the program name, then one more level, to get the prefix: /opt/zv/bin/zvsim gives
    // /opt/zv. If readlink fails, the bare name is returned for the loader to search.
    dir.resize(dir.rfind('/'));
    const std::string parent = dir.substr(0, dir.rfind('/'));
    std::vector<std::string> candidates;
#ifdef ZV_INSTALLED_STANDIN
    candidates.push_back(parent + "/" ZV_INSTALLED_STANDIN);
#endif
    candidates.push_back(parent + "/tests/fakes/libzv_libusb_fake.so");
    // The first readable candidate wins, and the installed location is tried before the build
    // tree. If neither is readable, the bare name is returned.
    for (const std::string& path : candidates)
        if (access(path.c_str(), R_OK) == 0) return path;
    return "libzv_libusb_fake.so";
}

void printHelp() {
    std::fputs(usageText(), stdout);
    std::printf(R"(
USB: the usb attachments are devices of the libusb stand-in, not of the
kernel. Run the program that should see them with the stand-in preloaded
and pointed at the --usb-dir directory:
  LD_PRELOAD=%s \
  ZV_FAKE_USB_DIR=DIR Updater -D
Ethernet: discovery is answered from the address the TCP listeners are
bound to (--tcp-bind), so the address it reports is one that connects.
)",
                standInPath().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    SimConfig config;
    std::string error;
    if (!parseCommandLine(argc, argv, config, error)) {
        std::fprintf(stderr, "zvsim: %s\n", error.c_str());
        return 2;
    }
    // Help is checked after parsing but before validation, so --help works with otherwise
    // incomplete settings.
    if (config.help) {
        printHelp();
        return 0;
    }
    if (!validateConfig(config, error)) {
        std::fprintf(stderr, "zvsim: %s\n", error.c_str());
        return 2;
    }

    // Signals arrive as readable events on the loop, not as interruptions.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGUSR2);
    // SIGHUP is not in this set, so here it keeps its default action; the four listed signals stay
    // pending for the signalfd.
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const int signalFd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signalFd < 0) {
        std::fprintf(stderr, "zvsim: cannot watch signals\n");
        return 1;
    }

    EventLoop loop;
    int status = 0;
    {
        Simulator sim(config, loop);
        loop.watch(signalFd, POLLIN, [&](short) {
            signalfd_siginfo info{};
            while (read(signalFd, &info, sizeof info) == sizeof info) {
                if (info.ssi_signo == SIGUSR1) {
                    std::string e;
                    if (!sim.writeReport(e)) logLine("%s", e.c_str());
                } else if (info.ssi_signo == SIGUSR2) {
                    sim.clearFaults();
                } else {
                    // Any other signal, INT or TERM, stops the loop; the run then shuts down and
                    // writes its final report below.
                    loop.stop();
                }
            }
        });
        if (!sim.start(error)) {
            std::fprintf(stderr, "zvsim: %s\n", error.c_str());
            status = 1;
        } else {
            loop.run();
            sim.shutdown();
            // A final report that cannot be written makes the exit status 1, even after a clean
            // run.
            if (!sim.writeReport(error)) {
                logLine("%s", error.c_str());
                status = 1;
            }
        }
    }
    close(signalFd);
    return status;
}
