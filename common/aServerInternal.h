// The link-sharing server record and its threads (aServer*.cpp only).
//
// Every ZeroMQ socket is used by one thread: the frontend, sync frontend and
// streaming frontend by the broker, the sync backend by the sync thread, the
// streaming backend by the served link's reader thread (in the streaming
// filter).
#pragma once

#include <czmq.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "aLinkSpec.h"
#include "aPacket.h"
#include "aServer.h"
#include "aServerFrames.h"

struct aServer {
    int32_t linkId = 0;  // the served link
    uint32_t serial = 0;
    uint32_t networkType = 0;  // linkType advertised to clients
    bool local = true;
    uint32_t networkInterface = 0;  // network order
    uint32_t beaconHost = 0;        // network order; advertised address
    std::atomic<uint8_t> model{0};
    std::atomic<uint8_t> moduleAddress{0};

    zactor_t* broker = nullptr;
    zactor_t* sync = nullptr;
    zactor_t* discovery = nullptr;
    bool discoveryIsBeacon = false;
    // Threads of the three actors, so a destroy reached from one of them
    // can hand itself to another thread instead of joining itself.
    std::atomic<std::thread::id> brokerThread{};
    std::atomic<std::thread::id> syncThread{};
    std::atomic<std::thread::id> discoveryThread{};

    uint16_t frontendPort = 0;
    zsock_t* frontend = nullptr;  // ROUTER facing the clients
    uint16_t syncPort = 0;        // in-process pair number (names the pair)
    zsock_t* syncBackend = nullptr;
    zsock_t* syncFrontend = nullptr;
    uint16_t streamingPort = 0;  // likewise
    zsock_t* streamingBackend = nullptr;
    zsock_t* streamingFrontend = nullptr;
    uint8_t streamBuffer[zv::server::kStreamBatchSize] = {};
    size_t streamBufferLength = 0;
    bool filterInstalled = false;
    bool inProcess = false;  // also bound in-process, listed for local clients
    // Published by the broker after every wake-up (aServer_GetCounts).
    std::atomic<uint32_t> pendingRoutes{0};
    std::atomic<uint32_t> streamClients{0};
    std::atomic<uint32_t> openPools{0};
    std::atomic<uint32_t> goneClients{0};
    bool started = false;
};

// Thread bodies (CZMQ actors); `args` is the server.
void aServer_BrokerActor(zsock_t* pipe, void* args);
void aServer_SyncActor(zsock_t* pipe, void* args);
void aServer_MulticastDiscoveryActor(zsock_t* pipe, void* args);

// The served link's reader calls this for every packet it receives.
bool aServer_StreamingFilter(const aPacket* packet, void* ref);

// The linkSpec a client needs to reach this server.
linkSpec aServer_NetworkSpec(const aServer& server);
// Creates and configures the beacon actor on the interface; false when it
// cannot be made (the caller falls back to multicast discovery).
bool aServer_CreateBeacon(aServer* server, const char* interfaceText);

// Sends without waiting; false when the socket would block or failed.
bool aServer_SendNow(zsock_t* socket, const void* data, size_t size, bool more = false);
