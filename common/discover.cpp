/*
 * Finds link endpoints and hands each to a caller's callback, with the method chosen by link type:
 * the USB and legacy Ethernet walks run elsewhere, the legacy one inside a host-wide turn, while
 * network discovery either probes local servers by multicast on the loopback or listens for
 * beacons on one chosen interface. Both network paths feed a Walk, which skips endpoints already
 * offered, stops when the callback returns false and counts the candidates the callback marks
 * found. The find functions run a walk whose callback copies the first matching candidate into a
 * new record and ends the walk at once.
 */
#include "discover.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "aDebug.h"
#include "aFileLock.h"
#include "aMulticast.h"
#include "zBeaconInterface.h"
#include "zSysInterruptHandler.h"

namespace {

// The count is a uint8_t, so it stops here instead of wrapping to 0 after 255 found.
constexpr uint8_t kMaxCount = 255;
// The actor answers CONFIGURE at once; this only bounds a broken actor.
constexpr int kBeaconConfigureWaitMs = 2000;

bool sIsLocal(uint32_t networkInterface) {
    return networkInterface == 0 || networkInterface == htonl(INADDR_LOOPBACK);
}

// One walk: the caller's callback, the count of found candidates, and the
// endpoints already reported.
struct Walk {
    aDiscoveryModuleFoundProc callback;
    void* ref;
    uint8_t count = 0;
    bool going = true;
    // Every endpoint offered so far, whether found or not; it is searched linearly, so each new
    // candidate costs one comparison per earlier one.
    std::vector<linkSpec> seen;

    bool isNew(const linkSpec& spec) const {
        for (const linkSpec& s : seen)
            if (aLinkSpec_SameEndpoint(&s, &spec)) return false;
        return true;
    }
    void offer(const linkSpec& spec) {
        // Recorded before the callback runs, so a candidate the callback declines is still not
        // offered again in this walk.
        seen.push_back(spec);
        bool found = false;
        going = callback(&spec, &found, ref);
        if (found && count < kMaxCount) ++count;
    }
};

// The CONFIGURE reply is the hostname the beacon will use. When none arrives within
// kBeaconConfigureWaitMs, or it is empty, the actor is destroyed without publishing or listening.
// Otherwise it publishes the discovery filter every 100 ms and makes up to 22 receive attempts of
// 100 ms each, so a quiet network ends the run after about 2.2 s.
void _findLinkSpecs_beacon(Walk& walk) {
    zactor_t* beacon = zactor_new(zbeacon, nullptr);
    if (!beacon) return;
    zsock_set_rcvtimeo(beacon, kBeaconConfigureWaitMs);
    zsock_send(beacon, "si", "CONFIGURE", aDISCOVERY_BEACON_PORT);
    char* hostname = zstr_recv(beacon);
    const bool broadcasting = hostname && *hostname;
    zstr_free(&hostname);
    if (broadcasting) {
        zsock_send(beacon, "sbi", "PUBLISH", DISCOVERY_BEACON_FILTER, aDISCOVERY_BEACON_FILTER_SIZE,
                   aDISCOVERY_BEACON_INTERVAL_MS);
        // An empty filter subscribes to every beacon on the port; content that does not decode as
        // an announcement is dropped below.
        zsock_send(beacon, "sb", "SUBSCRIBE", "", static_cast<size_t>(0));
        zsock_set_rcvtimeo(beacon, aDISCOVERY_BEACON_WAIT_MS);
        for (int attempt = 0; attempt < aDISCOVERY_BEACON_ATTEMPTS && walk.going; ++attempt) {
            zmsg_t* message = zmsg_recv(beacon);
            // Runs after every attempt, including one that timed out with no message.
            zSysInterruptHandler_process();
            if (!message) continue;
            // A beacon message carries the sender's address string first and the content frame
            // second; only the content is decoded.
            char* sender = zmsg_popstr(message);
            zframe_t* content = zmsg_pop(message);
            linkSpec spec{};
            if (content &&
                aLinkSpec_DecodeAnnouncement(zframe_data(content), zframe_size(content), &spec) ==
                    aErrNone &&
                walk.isNew(spec))
                walk.offer(spec);
            zframe_destroy(&content);
            zstr_free(&sender);
            zmsg_destroy(&message);
        }
        zstr_sendx(beacon, "SILENCE", nullptr);
        zstr_sendx(beacon, "UNSUBSCRIBE", nullptr);
    }
    zactor_destroy(&beacon);
}

// Asks whichever server holds the probe port at this offset: the request goes to that port on the
// loopback group, and one reply is read from the reply port at the same offset. For example,
// offset 3 sends to 9853 and listens on 9953. If either endpoint cannot be made, nothing is sent.
void sProbe(Walk& walk, uint16_t offset) {
    const uint32_t group = htonl(aDISCOVERY_PROBE_GROUP);
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    aMulticastRef replies =
        aMulticast_Create(loopback, group, aDISCOVERY_PROBE_REPLY_PORT + offset, false);
    aMulticastRef requests =
        aMulticast_Create(loopback, group, aDISCOVERY_PROBE_PORT + offset, true);
    if (replies && requests) {
        uint8_t probe[kDiscoveryProbeSize];
        aLinkSpec_EncodeProbeRequest(probe, sizeof probe);
        aMulticast_Send(requests, probe, sizeof probe);
        // One byte more than a record, so a longer datagram is not taken for one.
        uint8_t reply[kLinkSpecSize + 1];
        // A negative result is decoded as zero bytes, so decoding fails instead of reading the
        // buffer.
        const int received = aMulticast_Receive(replies, reply, sizeof reply);
        linkSpec spec{};
        if (aLinkSpec_DecodeAnnouncement(reply, received < 0 ? 0 : static_cast<size_t>(received),
                                         &spec) == aErrNone) {
            if (spec.t.ip.ip_address != loopback)
                aDebug_Printf(aDEBUG_SERVER, "We are in local mode, ignoring(2)\n");
            else if (walk.isNew(spec))
                walk.offer(spec);
        } else if (received != -1) {
            // A result of -1 is not logged; any other result that did not decode is logged.
            aDebug_Printf(aDEBUG_SERVER, "Unknown Error sending request message: %d\n", received);
        }
    }
    aMulticast_Destroy(&replies);
    aMulticast_Destroy(&requests);
}

void _findLinkSpecs_multicast(Walk& walk) {
    const uint32_t group = htonl(aDISCOVERY_PROBE_GROUP);
    // Each offset is tried until the callback ends the walk, and binding the probe port is the
    // cheap test for a server there. With servers on 9850 and 9851, offsets 0 and 1 are probed,
    // and the ports at the other 48 offsets are closed again at once.
    for (uint16_t offset = 0; offset < aDISCOVERY_PROBE_OFFSETS && walk.going; ++offset) {
        // A free port means no server there: servers hold theirs without reuse.
        aMulticastRef free =
            aMulticast_Create(htonl(INADDR_LOOPBACK), group, aDISCOVERY_PROBE_PORT + offset, false);
        if (free) {
            aMulticast_Destroy(&free);
            continue;
        }
        sProbe(walk, offset);
    }
}

// Legacy modules send every reply to one fixed port, so two runs on one host
// listening at once take each other's replies. Runs take turns through a
// host-wide lock file around the exchange; an exchange ends at the first
// match or 2 s after the last reply, so turns are short. A run that cannot
// get its turn in time goes on unlocked rather than not at all.
const char kLegacyDiscoveryLockPath[] = "/tmp/zentrovia-legacy-discovery.lock";

// The file lock stays in `turn` until the legacy walk returns. When the lock cannot be had within
// aDISCOVERY_LEGACY_LOCK_WAIT_MS, the errno reason is logged and the walk runs anyway.
uint8_t sEnumerateLegacyTakingTurns(aDiscoveryModuleFoundProc callback, void* ref,
                                    uint32_t networkInterface) {
    aFileLock turn;
    if (!turn.Acquire(kLegacyDiscoveryLockPath, aDISCOVERY_LEGACY_LOCK_WAIT_MS, 0666))
        aDebug_Printf(aDEBUG_LINK,
                      "Legacy discovery: no turn on %s within %u ms (%s); discovering anyway\n",
                      kLegacyDiscoveryLockPath, aDISCOVERY_LEGACY_LOCK_WAIT_MS, strerror(errno));
    return aDiscovery_EnumerateLegacyEthernet(callback, ref, networkInterface,
                                              aDISCOVERY_LEGACY_REQUEST_PORT,
                                              aDISCOVERY_LEGACY_REPLY_PORT);
}

struct FindRequest {
    linkSpec* spec;
    bool anySerial;
};

bool sFindCallback(const linkSpec* candidate, bool* found, void* ref) {
    auto* request = static_cast<FindRequest*>(ref);
    // With anySerial, any candidate whose serial number is not 0 matches; otherwise only the exact
    // number stored in the request's record matches.
    const bool wanted = request->anySerial ? candidate->serial_num != 0
                                           : candidate->serial_num == request->spec->serial_num;
    if (!wanted) return true;
    // The candidate is valid only during this call, so it is copied whole into the caller's
    // record. Returning false after marking it found ends the walk with a count of 1.
    std::memcpy(request->spec, candidate, sizeof(linkSpec));
    *found = true;
    return false;
}

linkSpec* sFind(linkType type, uint32_t serial, bool anySerial, uint32_t networkInterface) {
    linkSpec* spec = aLinkSpec_Create(type);
    if (!spec) return nullptr;
    spec->serial_num = serial;
    FindRequest request{spec, anySerial};
    // A count of 0 means no candidate matched; the record made here is then destroyed, so the
    // caller has nothing to free.
    if (aDiscovery_EnumerateModules(type, sFindCallback, &request, networkInterface) == 0)
        aLinkSpec_Destroy(&spec);
    return spec;
}

}  // namespace

uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback, void* ref,
                                    uint32_t networkInterface) {
    // A null callback finds nothing, and no walk starts.
    if (!callback) return 0;
    switch (type) {
        case USB:
            return aDiscovery_EnumerateUSB(callback, ref);
        case TCPIP:
            return sEnumerateLegacyTakingTurns(callback, ref, networkInterface);
        case AETHER:
        case AETHER_USB:
        case AETHER_TCPIP:
        case AETHER_SERIAL:
            return aDiscovery_Enumerate_aEtherModules(callback, ref, networkInterface);
        default:
            return 0;
    }
}

uint8_t aDiscovery_Enumerate_aEtherModules(aDiscoveryModuleFoundProc callback, void* ref,
                                           uint32_t networkInterface) {
    if (!callback) return 0;
    Walk walk{callback, ref};
    uint32_t interfaces[aDISCOVERY_MAX_INTERFACES];
    const uint32_t count = aDiscovery_GetIPv4Interfaces(interfaces, aDISCOVERY_MAX_INTERFACES);
    // The interface list is used only for its count. With no IPv4 interface at all, the local
    // probe is used, as it is for 0 or 127.0.0.1.
    if (sIsLocal(networkInterface) || count == 0) {
        _findLinkSpecs_multicast(walk);
        return walk.count;
    }
    char text[INET_ADDRSTRLEN];
    // The chosen interface is passed to the beacon code as dotted text. The beacon runs only while
    // that setting is held, and the earlier setting is restored afterwards. If either step fails,
    // 0 is returned without walking.
    if (aDiscovery_ConvertIPv4Interface(networkInterface, text, sizeof text) == 0) return 0;
    if (!zBeaconInterface_backupSetAndLock(text)) return 0;
    _findLinkSpecs_beacon(walk);
    zBeaconInterface_restoreAndUnlock();
    return walk.count;
}

linkSpec* aDiscovery_FindModule(linkType type, uint32_t serial, uint32_t networkInterface) {
    return sFind(type, serial, false, networkInterface);
}

linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface) {
    return sFind(type, 0, true, networkInterface);
}

uint32_t aDiscovery_GetIPv4Interfaces(uint32_t* addresses, uint32_t capacity) {
    if (!addresses || capacity == 0) return 0;
    ziflist_t* list = ziflist_new();
    if (!list) return 0;
    uint32_t count = 0;
    // Stops at capacity even when more interfaces exist, and also at the first interface without
    // an address.
    for (const char* name = ziflist_first(list); name && count < capacity;
         name = ziflist_next(list)) {
        const char* address = ziflist_address(list);
        if (!address) break;
        in_addr parsed{};
        // inet_pton leaves the address in network order; an address that does not parse as IPv4 is
        // skipped.
        if (inet_pton(AF_INET, address, &parsed) == 1) addresses[count++] = parsed.s_addr;
    }
    ziflist_destroy(&list);
    return count;
}

size_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t size) {
    // A buffer shorter than INET_ADDRSTRLEN (16 bytes) is refused up front, so the longest dotted
    // address, 15 characters plus its terminator, always fits.
    if (!buffer || size < INET_ADDRSTRLEN) return 0;
    in_addr a{};
    a.s_addr = address;
    if (!inet_ntop(AF_INET, &a, buffer, static_cast<socklen_t>(size))) return 0;
    return std::strlen(buffer);
}
