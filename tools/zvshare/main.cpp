// zvshare: opens one module with sharing on and serves its link to other
// programs on this host (they find it by network discovery, as zvlist
// does) until SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <czmq.h>
#include <pthread.h>
#include <signal.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "Link.h"
#include "Module.h"
#include "aError.h"
#include "discover.h"

using Veltrina::Zentrovia::Module;

namespace {

// Printed to stdout for --help or -h, and to stderr just before the error for a bad option or a
// missing serial.
void usage(FILE* out) {
    std::fprintf(out,
                 "Usage: zvshare [--usb | --tcpip | --tcp ADDRESS:PORT] [--bind ADDRESS] SERIAL\n"
                 "Opens the module with that serial number (8 hexadecimal digits) and shares\n"
                 "its link with other programs on this host: they find it by network\n"
                 "discovery (zvlist lists it) and reach the module through it.\n"
                 "Prints \"serving SERIAL on tcp://ADDRESS:PORT\" once it serves, and serves\n"
                 "until SIGINT or SIGTERM, then closes the link and exits with 0.\n"
                 "\n"
                 "  --usb                 find the module on USB only\n"
                 "  --tcpip               find it by Ethernet discovery only\n"
                 "  --tcp ADDRESS:PORT    reach it over TCP at that address, no discovery\n"
                 "  --bind ADDRESS        serve on the local interface with that IPv4 address\n"
                 "                        instead of loopback: programs on other hosts reach\n"
                 "                        the module too, and find it by beacon discovery\n"
                 "  --help, -h            this text\n"
                 "Without a transport option USB is searched first, then Ethernet.\n"
                 "Exits with 1 when the module cannot be found or opened.\n");
}

// format must take exactly one %s. Returning 1 lets callers write "return fail(...)" as the exit
// status.
int fail(const char* format, const char* detail) {
    std::fprintf(stderr, "zvshare: ");
    std::fprintf(stderr, format, detail);
    std::fprintf(stderr, "\n");
    return 1;
}

// Exactly 8 hex digits, so the value always fits 32 bits and strtoul cannot overflow: "0000ABCD"
// gives 0xABCD. A "0x" prefix fails the length or digit test.
bool parseSerial(const char* text, uint32_t* serial) {
    if (std::strlen(text) != 8) return false;
    for (const char* c = text; *c; ++c)
        if (!std::isxdigit(static_cast<unsigned char>(*c))) return false;
    *serial = static_cast<uint32_t>(std::strtoul(text, nullptr, 16));
    return true;
}

bool parseEndpoint(const char* text, linkSpec* spec) {
    const char* colon = std::strrchr(text, ':');
    if (!colon || colon == text) return false;
    const std::string host(text, colon);
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long port = std::strtoul(colon + 1, &end, 10);
    // errno catches an out-of-range port, end == colon + 1 an empty one, and *end trailing text;
    // port 0 is refused too.
    if (errno != 0 || end == colon + 1 || *end != '\0' || port == 0 || port > 65535) return false;
    spec->type = TCPIP;
    spec->t.ip.ip_address = address.s_addr;
    spec->t.ip.ip_port = static_cast<uint32_t>(port);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // A later transport option replaces an earlier one, so "--usb --tcpip" searches Ethernet only.
    enum class Where { Any, Usb, TcpIp, Endpoint } where = Where::Any;
    const char* serialText = nullptr;
    linkSpec spec{};
    in_addr bind{};
    bool bound = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            usage(stdout);
            return 0;
        }
        if (std::strcmp(arg, "--usb") == 0) {
            where = Where::Usb;
        } else if (std::strcmp(arg, "--tcpip") == 0) {
            where = Where::TcpIp;
        } else if (std::strcmp(arg, "--tcp") == 0) {
            if (i + 1 >= argc) return fail("%s needs ADDRESS:PORT", arg);
            if (!parseEndpoint(argv[++i], &spec))
                return fail("bad address '%s' (want IPv4-ADDRESS:PORT)", argv[i]);
            where = Where::Endpoint;
        } else if (std::strcmp(arg, "--bind") == 0) {
            if (i + 1 >= argc) return fail("%s needs an IPv4 address", arg);
            if (inet_pton(AF_INET, argv[++i], &bind) != 1)
                return fail("bad address '%s' (want an IPv4 address)", argv[i]);
            bound = true;
        } else if (arg[0] == '-') {
            usage(stderr);
            return fail("unknown option '%s'", arg);
        } else if (serialText) {
            return fail("more than one serial number ('%s')", arg);
        } else {
            serialText = arg;
        }
    }
    uint32_t serial = 0;
    if (!serialText) {
        usage(stderr);
        // The detail is passed through "%s" so that fail keeps its one-argument format.
        return fail("%s", "no serial number given");
    }
    if (!parseSerial(serialText, &serial))
        return fail("bad serial number '%s' (want 8 hexadecimal digits)", serialText);

    // The signals are taken here, not by handlers: every thread started from
    // now on inherits the blocked mask, and CZMQ leaves them alone.
    zsys_handler_set(nullptr);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    // With --tcp there is no discovery; the endpoint from parseEndpoint is used, with the serial
    // number filled in.
    if (where == Where::Endpoint) {
        spec.serial_num = serial;
    } else {
        linkSpec* found = nullptr;
        // Where::Any tries USB, then Ethernet; --usb and --tcpip each try only their own
        // transport.
        if (where != Where::TcpIp) found = aDiscovery_FindModule(USB, serial, 0);
        if (!found && where != Where::Usb) found = aDiscovery_FindModule(TCPIP, serial, 0);
        if (!found) return fail("module %s not found", serialText);
        // The found spec is copied before aLinkSpec_Destroy frees the one discovery returned.
        spec = *found;
        aLinkSpec_Destroy(&found);
    }

    char serialUpper[9];
    std::snprintf(serialUpper, sizeof serialUpper, "%08X", serial);
    int status = 0;
    {
        // A module address of 0 in the spec is replaced by 2.
        Module module(static_cast<uint8_t>(spec.module ? spec.module : 2),
                      static_cast<uint8_t>(spec.model));
        aEtherConfig config{};
        // Read first so that every setting not changed below keeps its current value; only sharing
        // is switched on and fallback off.
        module.getConfig(&config);
        config.enabled = 1;  // serve the link
        config.fallback = 0;
        // Without --bind, localOnly and the interface stay as getConfig read them.
        if (bound) {
            config.localOnly = 0;
            config.networkInterface = bind.s_addr;
        }
        module.setConfig(config);
        const aErr err = module.connectFromSpec(spec);
        if (err != aErrNone) {
            std::fprintf(stderr, "zvshare: cannot open module %s: %s\n", serialUpper,
                         aError_GetErrorDescription(err));
            return 1;
        }
        module.getConfig(&config);
        char address[INET_ADDRSTRLEN] = "127.0.0.1";
        in_addr served{};
        served.s_addr = config.networkInterface;
        inet_ntop(AF_INET, &served, address, sizeof address);
        std::printf("serving %s on tcp://%s:%u\n", serialUpper, address, config.assignedPort);
        // Flushed so that a program reading this through a pipe sees the serving line at once.
        std::fflush(stdout);

        for (;;) {
            const timespec wait{1, 0};
            // Waits in 1-second slices; a timeout or an interrupted wait returns -1, and the loop
            // goes on.
            const int signal = sigtimedwait(&stop, nullptr, &wait);
            if (signal == SIGINT || signal == SIGTERM) break;
        }
        // A failed disconnect makes the exit status 1; the module is destroyed at the end of this
        // block, before main returns.
        if (module.disconnect() != aErrNone) status = 1;
    }
    return status;
}
