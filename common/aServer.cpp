/*
 * Creates, starts and tears down a link-sharing server. Start binds a ROUTER frontend to a TCP
 * port and to an in-process name, pairs two DEALER sockets in-process for streaming and sync
 * traffic, then starts the broker, sync and (without a beacon) multicast discovery actors. Last,
 * it installs the link filter that feeds stream packets in. A process-wide set, guarded by its own
 * mutex, records which address and port pairs are served here, so that in-process clients can find
 * the frontend's in-process name. Destroy undoes this in reverse order: it deregisters, removes
 * the filter, stops the actors and only then destroys the sockets they use.
 */
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <utility>

#include "aDebug.h"
#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "aServerInternal.h"
#include "discover.h"
#include "zBeaconInterface.h"

namespace {

constexpr uint32_t kLoopback = 0x0100007F;  // 127.0.0.1, network order
constexpr int kHeartbeatIntervalMs = 1000;
constexpr int kHeartbeatTimeoutMs = 3000;

bool sIsLoopback(uint32_t address) {
    // 0 counts as loopback too, matching aServer_Create, which maps 0 to kLoopback.
    return address == 0 || address == kLoopback;
}

uint16_t sBindAnyPort(zsock_t* socket, const std::string& host) {
    // The "*" port makes ZeroMQ pick a free port, which zsock_bind returns; anything not positive
    // becomes 0, meaning failure.
    const int port = zsock_bind(socket, "tcp://%s:*", host.c_str());
    return port > 0 ? static_cast<uint16_t>(port) : 0;
}

// A DEALER pair within this process: the frontend bound, the backend
// connected to it. In-process pairs hand frames between the server's threads
// without a trip through the kernel and ZeroMQ's I/O thread. Its number
// (never 0), 0 on failure.
uint16_t sMakePair(zsock_t* frontend, zsock_t* backend) {
    static std::atomic<uint16_t> counter{0};
    // Skips 0 when the counter wraps from 65535, since 0 is the failure value.
    uint16_t number = 0;
    while (number == 0) number = ++counter;
    char name[96];
    std::snprintf(name, sizeof name, "inproc://zv-server-%d-%u", static_cast<int>(getpid()),
                  number);
    if (zsock_bind(frontend, "%s", name) != 0) return 0;
    return zsock_connect(backend, "%s", name) == 0 ? number : 0;
}

// Servers of this process by the address and port they serve on, for
// clients in the process (aServer_InProcessEndpoint).
std::mutex& sLocalLock() {
    // Allocated and never deleted, so they stay usable during static destruction.
    static std::mutex* lock = new std::mutex;
    return *lock;
}
std::set<std::pair<uint32_t, uint16_t>>& sLocalServers() {
    static auto* servers = new std::set<std::pair<uint32_t, uint16_t>>;
    return *servers;
}

void sLocalName(uint32_t address, uint16_t port, char* name, size_t size) {
    // Both registration and lookup build the name here, so a client finds exactly the name the
    // server bound.
    std::snprintf(name, size, "inproc://zv-frontend-%08x-%u", address, port);
}

// Serves on loopback, or on the given (or first) interface with a beacon.
std::string sConfigureInterface(aServer* server) {
    uint32_t interfaces[aDISCOVERY_MAX_INTERFACES] = {};
    const uint32_t count = aDiscovery_GetIPv4Interfaces(interfaces, aDISCOVERY_MAX_INTERFACES);
    // A loopback or 0 interface is replaced by the first one found, unless the server is local. If
    // the beacon can't be made, or no interface exists, the code falls through to loopback with
    // multicast discovery.
    if (!server->local && count > 0) {
        if (sIsLoopback(server->networkInterface)) server->networkInterface = interfaces[0];
        char text[INET_ADDRSTRLEN] = {};
        if (aDiscovery_ConvertIPv4Interface(server->networkInterface, text, sizeof text) > 0 &&
            aServer_CreateBeacon(server, text)) {
            return text;
        }
    }
    // With discoveryIsBeacon false, aServer_Start starts the multicast discovery actor instead.
    server->networkInterface = kLoopback;
    server->beaconHost = kLoopback;
    server->discoveryIsBeacon = false;
    return "127.0.0.1";
}

// Each actor ends at the terminate message on its pipe, which it polls.
void sStopActor(zactor_t** actor) {
    if (!*actor) return;
    zactor_destroy(actor);
}

void sDestroy(aServer* server) {
    // Deregistered first, so no new in-process client is pointed at a server being torn down; only
    // a pair this server inserted is removed.
    if (server->inProcess) {
        std::lock_guard<std::mutex> hold(sLocalLock());
        sLocalServers().erase({server->networkInterface, server->frontendPort});
    }
    // The filter goes before the actors and sockets, so the link stops calling into the server
    // before its state goes.
    if (server->filterInstalled) aLink_InstallUserPacketFilter(server->linkId, nullptr, nullptr);
    // Actors stop before the sockets they poll are destroyed.
    sStopActor(&server->sync);
    sStopActor(&server->broker);
    sStopActor(&server->discovery);
    zsock_destroy(&server->syncFrontend);
    zsock_destroy(&server->syncBackend);
    zsock_destroy(&server->streamingFrontend);
    zsock_destroy(&server->streamingBackend);
    zsock_destroy(&server->frontend);
    delete server;
}

zsock_t* sDealer() {
    zsock_t* socket = zsock_new(ZMQ_DEALER);
    // Linger 0 lets destruction discard unsent messages instead of waiting for them.
    if (socket) zsock_set_linger(socket, 0);
    return socket;
}

}  // namespace

aServerRef aServer_Create(uint32_t linkId, uint32_t networkInterface, bool local) {
    aLinkEntryRef entry = aLinkManager_LookupByID(static_cast<int32_t>(linkId));
    if (!entry) {
        aDebug_Printf(aDEBUG_SERVER, "Could not find device Item\n");
        return nullptr;
    }
    uint32_t networkType = 0;
    switch (entry->type) {
        case USB:
            networkType = AETHER_USB;
            break;
        case TCPIP:
            networkType = AETHER_TCPIP;
            break;
        case SERIAL:
            networkType = AETHER_SERIAL;
            break;
        default:
            aDebug_Printf(aDEBUG_SERVER, "Unhandled linkType: %d\n", entry->type);
            return nullptr;
    }
    aServer* server = new (std::nothrow) aServer;
    if (!server) return nullptr;
    server->linkId = entry->id;
    // The served device's serial number is taken from the entry's ident0.
    server->serial = static_cast<uint32_t>(entry->ident0);
    server->networkType = networkType;
    server->local = local;
    server->networkInterface = networkInterface == 0 ? kLoopback : networkInterface;
    return server;
}

aErr aServer_Start(aServerRef server) {
    if (!server) return aErrParam;
    if (server->started) return aErrNone;
    // Set before anything can fail, so a repeated Start returns aErrNone even after a failed one.
    server->started = true;
    server->frontend = zsock_new(ZMQ_ROUTER);
    server->streamingBackend = sDealer();
    server->streamingFrontend = sDealer();
    server->syncBackend = sDealer();
    server->syncFrontend = sDealer();
    if (!server->frontend || !server->streamingBackend || !server->streamingFrontend ||
        !server->syncBackend || !server->syncFrontend) {
        return aErrResource;
    }
    zsock_set_linger(server->frontend, 0);
    // A response to a client that has gone fails at once (the broker then
    // drops everything it holds for that client) instead of vanishing; a
    // client whose host went away without closing its connection is
    // disconnected by the heartbeat within kHeartbeatTimeoutMs.
    zsock_set_router_mandatory(server->frontend, 1);
    zsock_set_heartbeat_ivl(server->frontend, kHeartbeatIntervalMs);
    zsock_set_heartbeat_timeout(server->frontend, kHeartbeatTimeoutMs);

    const std::string host = sConfigureInterface(server);
    // Binds to loopback when local, and otherwise to the host chosen above.
    server->frontendPort = sBindAnyPort(server->frontend, server->local ? "127.0.0.1" : host);
    if (server->frontendPort != 0) {
        char name[64];
        sLocalName(server->networkInterface, server->frontendPort, name, sizeof name);
        // The frontend also gets an in-process name. inProcess is true only when this pair was
        // newly inserted, so sDestroy removes only an entry this server added.
        if (zsock_bind(server->frontend, "%s", name) == 0) {
            std::lock_guard<std::mutex> hold(sLocalLock());
            server->inProcess =
                sLocalServers().insert({server->networkInterface, server->frontendPort}).second;
        }
    }
    server->streamingPort = sMakePair(server->streamingFrontend, server->streamingBackend);
    server->syncPort = sMakePair(server->syncFrontend, server->syncBackend);
    if (server->frontendPort == 0 || server->streamingPort == 0 || server->syncPort == 0) {
        aDebug_Printf(aDEBUG_SERVER, "Could not find open port\n");
        return aErrResource;
    }
    // zactor_new returns only once the actor has signalled its pipe, which the broker does after
    // its poller is ready.
    server->broker = zactor_new(aServer_BrokerActor, server);
    server->sync = zactor_new(aServer_SyncActor, server);
    if (!server->discoveryIsBeacon) {
        server->discovery = zactor_new(aServer_MulticastDiscoveryActor, server);
    }
    if (!server->broker || !server->sync || (!server->discoveryIsBeacon && !server->discovery)) {
        aDebug_Printf(aDEBUG_SERVER, "Could not start the server's threads\n");
        return aErrResource;
    }
    // Installed only after the actors run, so stream batches always have a broker to take them.
    if (aLink_InstallUserPacketFilter(server->linkId, aServer_StreamingFilter, server) !=
        aErrNone) {
        return aErrResource;
    }
    server->filterInstalled = true;
    // Every packet already queued on the link is passed to a callback that returns true for each
    // one.
    aLink_DrainPackets(
        server->linkId, [](const aPacket*, void*) { return true; }, nullptr);
    return aErrNone;
}

aErr aServer_Destroy(aServerRef* server) {
    if (!server || !*server) return aErrParam;
    aServer* doomed = *server;
    *server = nullptr;
    const std::thread::id self = std::this_thread::get_id();
    // Compares the calling thread with the ids the actors stored when they started; zactor_destroy
    // waits for the actor to end.
    if (self == doomed->brokerThread.load() || self == doomed->syncThread.load() ||
        self == doomed->discoveryThread.load()) {
        // Reached from one of its own threads (the last use of the served
        // link dropped there): that thread cannot wait for itself to end.
        std::thread([doomed] { sDestroy(doomed); }).detach();
        return aErrNone;
    }
    sDestroy(doomed);
    return aErrNone;
}

aErr aServer_GetPort(aServerRef server, uint16_t* port) {
    if (!server || !port) return aErrParam;
    *port = server->frontendPort;
    return aErrNone;
}

aErr aServer_GetInterface(aServerRef server, uint32_t* networkInterface) {
    if (!server || !networkInterface) return aErrParam;
    *networkInterface = server->networkInterface;
    return aErrNone;
}

aErr aServer_SetModuleAddress(aServerRef server, uint8_t address) {
    if (!server) return aErrParam;
    server->moduleAddress = address;
    return aErrNone;
}

aErr aServer_SetModel(aServerRef server, uint8_t model) {
    if (!server) return aErrParam;
    server->model = model;
    return aErrNone;
}

aErr aServer_GetCounts(aServerRef server, aServerCounts* counts) {
    if (!server || !counts) return aErrParam;
    // These are the values the broker last published, after its latest wake-up, not a live count.
    counts->pendingRoutes = server->pendingRoutes;
    counts->streamClients = server->streamClients;
    counts->openPools = server->openPools;
    counts->goneClients = server->goneClients;
    return aErrNone;
}

aServerRef aServer_OfLink(int32_t servedLinkId) {
    aLinkEntryRef entry = aLinkManager_LookupByID(servedLinkId);
    return entry ? entry->server.load() : nullptr;
}

bool aServer_InProcessEndpoint(uint32_t address, uint16_t port, char* name, size_t size) {
    {
        std::lock_guard<std::mutex> hold(sLocalLock());
        // The lock is held only for the lookup; the name is built from the arguments afterwards.
        if (!sLocalServers().count({address, port})) return false;
    }
    sLocalName(address, port, name, size);
    return true;
}

aErr aServer_FlushFIFO(aServerRef server) {
    if (!server || !server->broker) return aErrParam;
    // Signal 5 is the broker's kFlushSignal: it clears the pending routes and the expected count.
    // Any other pipe message ends the broker.
    return zsock_signal(server->broker, 5) == 0 ? aErrNone : aErrIO;
}

bool aServer_SendNow(zsock_t* socket, const void* data, size_t size, bool more) {
    // ZMQ_DONTWAIT keeps the broker thread from blocking; with router-mandatory set, an unknown
    // identity fails at once with EHOSTUNREACH.
    const int flags = ZMQ_DONTWAIT | (more ? ZMQ_SNDMORE : 0);
    return zmq_send(zsock_resolve(socket), data, size, flags) >= 0;
}

linkSpec aServer_NetworkSpec(const aServer& server) {
    linkSpec spec{};
    spec.type = server.networkType;
    spec.serial_num = server.serial;
    spec.module = server.moduleAddress;
    spec.model = server.model;
    // Clients connect to beaconHost at frontendPort, so these two fields must match where the
    // frontend is bound.
    spec.t.ip.ip_address = server.beaconHost;
    spec.t.ip.ip_port = server.frontendPort;
    aDebug_Printf(0x200, "Creating Network Spec: Address: %d, Port: %d\n",
                  static_cast<int32_t>(spec.t.ip.ip_address), spec.t.ip.ip_port);
    return spec;
}

#if defined(__SANITIZE_THREAD__)
// libzmq and CZMQ are not built with ThreadSanitizer: the atomics behind
// their lock-free queues are invisible to it, so it reports races between
// their own threads that do not exist. Reports inside them are left out.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libzmq.so\nrace:libczmq.so\n";
}
#endif
