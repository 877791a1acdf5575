// Discovery answers of the link-sharing server: on loopback a multicast
// responder that answers probes on the first free request port, on a
// network interface a CZMQ beacon that the broker answers.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

#include "aBytes.h"
#include "aDebug.h"
#include "aMulticast.h"
#include "aServerInternal.h"
#include "discover.h"
#include "zBeaconInterface.h"
#include "zSysInterruptHandler.h"

namespace {

// Each round tries every offset in turn until both a request socket and a reply socket are open.
constexpr int kPortSearchRounds = 50;
constexpr int kPipeWaitMs = 1000;
constexpr int kBeaconConfigureWaitMs = 2000;

// Any size other than the exact probe size is rejected before anything is read, and that includes
// a negative count from a failed receive.
bool sIsProbe(const uint8_t* data, int size) {
    if (size != static_cast<int>(kDiscoveryProbeSize)) return false;
    zv::ByteReader in(data, static_cast<size_t>(size));
    return in.u32le() == kDiscoveryProbeMagic && in.ok();
}

}  // namespace

void aServer_MulticastDiscoveryActor(zsock_t* pipe, void* args) {
    auto* server = static_cast<aServer*>(args);
    server->discoveryThread = std::this_thread::get_id();
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    const uint32_t group = htonl(aDISCOVERY_PROBE_GROUP);
    aMulticastRef requests = nullptr;
    aMulticastRef replies = nullptr;
    for (int round = 0; round < kPortSearchRounds && !(requests && replies); ++round) {
        // The previous round's pair is dropped, so a request socket whose reply socket failed is
        // closed, and the next round starts again at offset 0.
        aMulticast_Destroy(&requests);
        aMulticast_Destroy(&replies);
        for (uint16_t k = 0; k < aDISCOVERY_PROBE_OFFSETS && !requests; ++k) {
            requests = aMulticast_Create(loopback, group, aDISCOVERY_PROBE_PORT + k, false);
            if (requests) {
                aDebug_Printf(aDEBUG_SERVER, "Discovery port offset: %d\n", k);
                // The reply port uses the same offset k as the request port that opened.
                replies = aMulticast_Create(loopback, group, aDISCOVERY_PROBE_REPLY_PORT + k, true);
            }
        }
    }
    // The start is signalled even when no pair opened; then only the pipe is polled, and the
    // thread just waits to be stopped.
    zsock_signal(pipe, 0);
    // One wait on the pipe and the request socket together: a probe is
    // answered at once, and a stop ends the thread at once.
    zmq_pollitem_t items[] = {
        {zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
        {nullptr, requests && replies ? requests->socket : -1, ZMQ_POLLIN, 0},
    };
    const int itemCount = requests && replies ? 2 : 1;
    for (;;) {
        const int ready = zmq_poll(items, itemCount, kPipeWaitMs);
        zSysInterruptHandler_process();
        // An interrupted poll is retried; any other poll error ends the thread.
        if (ready < 0 && zmq_errno() != EINTR) break;
        if (ready <= 0) continue;
        // A message on the pipe is a stop, and it is checked before any probe is read.
        if (items[0].revents & ZMQ_POLLIN) break;
        if (itemCount < 2 || !(items[1].revents & ZMQ_POLLIN)) continue;
        uint8_t probe[kDiscoveryProbeSize] = {};
        const int got = aMulticast_Receive(requests, probe, sizeof probe);
        if (!sIsProbe(probe, got)) continue;
        // The spec is built again for each probe, so the model currently set is the one answered;
        // while the model is 0 no reply is sent.
        const linkSpec spec = aServer_NetworkSpec(*server);
        uint8_t wire[kLinkSpecSize];
        if (spec.model == 0) {
            aDebug_Printf(aDEBUG_SERVER, "Discovery not allowed (Multicast), model not set.\n");
        } else if (aLinkSpec_Encode(&spec, wire, sizeof wire) == aErrNone) {
            const int sent = aMulticast_Send(replies, wire, sizeof wire);
            aDebug_Printf(aDEBUG_SERVER, "Sent: %d to the reply port\n", sent);
        }
    }
    aMulticast_Destroy(&requests);
    aMulticast_Destroy(&replies);
}

// Returns false without touching the server when the interface cannot be locked, the actor cannot
// be made, or the configure reply is not an IPv4 address. Only on success are the beacon, its host
// and the beacon flag stored.
bool aServer_CreateBeacon(aServer* server, const char* interfaceText) {
    if (!zBeaconInterface_setAndLock(interfaceText)) return false;
    // The beacon takes the interface when it is configured: the lock is
    // held until then.
    zactor_t* beacon = zactor_new(zbeacon, nullptr);
    char* hostname = nullptr;
    if (beacon) {
        zsock_set_rcvtimeo(beacon, kBeaconConfigureWaitMs);
        zsock_send(beacon, "si", "CONFIGURE", aDISCOVERY_BEACON_PORT);
        // This receive waits at most kBeaconConfigureWaitMs; on timeout hostname stays null.
        hostname = zstr_recv(beacon);
    }
    // The lock is released on both paths, before the beacon's result is checked.
    zBeaconInterface_unlock();
    if (!beacon) return false;
    in_addr host{};
    // A timeout, an empty reply or anything that is not dotted IPv4 destroys the beacon and fails.
    if (!hostname || !*hostname || inet_pton(AF_INET, hostname, &host) != 1) {
        zstr_free(&hostname);
        zactor_destroy(&beacon);
        return false;
    }
    zstr_free(&hostname);
    zsock_send(beacon, "sb", "SUBSCRIBE", DISCOVERY_BEACON_FILTER, aDISCOVERY_BEACON_FILTER_SIZE);
    // This replaces the configure wait with the beacon wait for later receives.
    zsock_set_rcvtimeo(beacon, aDISCOVERY_BEACON_WAIT_MS);
    // s_addr is already in network order, matching beaconHost.
    server->beaconHost = host.s_addr;
    server->discovery = beacon;
    server->discoveryIsBeacon = true;
    return true;
}
