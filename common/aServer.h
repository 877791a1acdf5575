// Link-sharing server: serves one device link's packet traffic over ZeroMQ
// to any number of client links (aStream_CreateClient), in this process or
// another, and answers discovery with a linkSpec that says how to connect.
//
// Created and owned by the link engine (aLink_CreateServer); destroyed with
// the served link.
#pragma once

#include <cstddef>
#include <cstdint>

#include "aError.h"

struct aServer;
typedef aServer* aServerRef;

// New server record for the registered link `linkId` (USB, TCPIP or serial);
// null otherwise. `networkInterface` (network order, 0 = 127.0.0.1) is where
// it serves unless `local`, which keeps it on loopback.
aServerRef aServer_Create(uint32_t linkId, uint32_t networkInterface, bool local);
// Binds the ports, starts the broker, sync and discovery threads and takes
// the served link's stream packets. aErrParam without a server; aErrResource
// when anything fails to start (the server can only be destroyed then).
aErr aServer_Start(aServerRef server);
// Stops and frees the server and clears the reference; aErrParam when it
// holds none. Safe on a server that never started.
aErr aServer_Destroy(aServerRef* server);
// The port clients connect to.
aErr aServer_GetPort(aServerRef server, uint16_t* port);
// The interface actually served on (network order).
aErr aServer_GetInterface(aServerRef server, uint32_t* networkInterface);
aErr aServer_SetModuleAddress(aServerRef server, uint8_t address);
// A nonzero model enables discovery answers.
aErr aServer_SetModel(aServerRef server, uint8_t model);
// What the broker holds, as of its last wake-up: response routes waiting,
// clients that enabled streaming, open set-bytes pools, and how many clients
// it has found gone (their routes, pool and stream place dropped).
struct aServerCounts {
    uint32_t pendingRoutes = 0;
    uint32_t streamClients = 0;
    uint32_t openPools = 0;
    uint32_t goneClients = 0;
};
aErr aServer_GetCounts(aServerRef server, aServerCounts* counts);
// The server of a served link (for diagnostics), or null.
aServerRef aServer_OfLink(int32_t servedLinkId);
// The in-process endpoint ("inproc://...") of a server of this process that
// serves on `address` (network order) and `port`: a client in the same
// process connects there, which spares every message a trip through
// ZeroMQ's I/O threads and the kernel. False when no such server runs here.
bool aServer_InProcessEndpoint(uint32_t address, uint16_t port, char* name, size_t size);
// Forgets every pending response route (after a failed query, so that late
// answers reach no client).
aErr aServer_FlushFIFO(aServerRef server);
