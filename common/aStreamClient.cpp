// The link's reader thread owns the socket to the server: it takes the
// server's frames straight off it, and moves the frames that writers (the
// link's writer thread, or a caller under the link's write lock) hand it
// through an in-process pair onto it while it waits for the next frame. A
// ZeroMQ socket serves one thread, and this way an answer reaches the reader
// without a hop through another thread.
#include "aStreamClient.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "aDebug.h"
#include "aServer.h"
#include "aTime.h"
#include "zSysInterruptHandler.h"

namespace {

constexpr uint32_t aDEBUG_CLIENT = 0x20;
// A read waits this long for a frame before it reports "nothing yet", so a
// stopping link's reader notices soon.
constexpr int kReadWaitMs = 100;
constexpr int kSendAttempts = 100;

struct Client {
    zsock_t* server = nullptr;             // DEALER to the server (reader)
    zsock_t* outgoingBound = nullptr;      // writers' side
    zsock_t* outgoingConnected = nullptr;  // reader's side
    zframe_t* frame = nullptr;             // frame being read
    size_t position = 0;
    // A writer's frame that the server socket could not take yet (no
    // connection, or its queue full) is held, and nothing more is taken from
    // the writers' pair until it goes: the pair then fills and writes fail
    // (aErrWrite) instead of frames vanishing while the link believes them
    // sent.
    zmq_msg_t held;
    bool holding = false;
};

bool sValid(const Client* client) {
    return client && client->server;
}

// Sends without waiting, retried a few times while the peer's queue is full.
bool sSendRetrying(zsock_t* socket, const void* data, size_t size) {
    for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
        if (zmq_send(zsock_resolve(socket), data, size, ZMQ_DONTWAIT) >= 0) return true;
        aTime_MSSleep(1);
    }
    return false;
}

// Reader: passes the held frame on to the server if the socket takes it.
void sPassHeld(Client* client) {
    if (!client->holding) return;
    if (zmq_msg_send(&client->held, zsock_resolve(client->server), ZMQ_DONTWAIT) >= 0) {
        client->holding = false;
        zmq_msg_init(&client->held);
    } else if (zmq_errno() != EAGAIN) {
        aDebug_Printf(aDEBUG_CLIENT, "Client send error Frontend->client: %d\n", zmq_errno());
        zmq_msg_close(&client->held);
        zmq_msg_init(&client->held);
        client->holding = false;
    }
}

// Reader: waits up to the read wait for a frame from the server, passing the
// writers' frames on meanwhile. aErrNone with client->frame set, or why not.
aErr sAwaitFrame(Client* client) {
    void* server = zsock_resolve(client->server);
    void* outgoing = zsock_resolve(client->outgoingConnected);
    const uint64_t deadline = aTime_GetMonotonicMSTicks() + kReadWaitMs;
    for (;;) {
        const uint64_t now = aTime_GetMonotonicMSTicks();
        if (now >= deadline) return aErrNotReady;
        zmq_pollitem_t items[] = {
            {server, 0, static_cast<short>(ZMQ_POLLIN | (client->holding ? ZMQ_POLLOUT : 0)), 0},
            {outgoing, 0, static_cast<short>(client->holding ? 0 : ZMQ_POLLIN), 0},
        };
        const int ready = zmq_poll(items, 2, static_cast<long>(deadline - now));
        zSysInterruptHandler_process();
        if (ready == 0 || (ready < 0 && zmq_errno() == EINTR)) continue;
        if (ready < 0) return aErrIO;
        // Writers' frames first: a request goes out before its answer is
        // awaited.
        if (items[1].revents & ZMQ_POLLIN) {
            while (!client->holding && zmq_msg_recv(&client->held, outgoing, ZMQ_DONTWAIT) >= 0) {
                client->holding = true;
                sPassHeld(client);
            }
        }
        if (client->holding && (items[0].revents & ZMQ_POLLOUT)) sPassHeld(client);
        if (items[0].revents & ZMQ_POLLIN) {
            client->frame = zframe_recv_nowait(client->server);
            client->position = 0;
            if (client->frame) return aErrNone;
        }
    }
}

void sDelete(Client* client) {
    aDebug_Printf(aDEBUG_CLIENT, "Client delete: start\n");
    zsock_destroy(&client->server);
    zsock_destroy(&client->outgoingBound);
    zsock_destroy(&client->outgoingConnected);
    zframe_destroy(&client->frame);
    zmq_msg_close(&client->held);
    delete client;
    aDebug_Printf(aDEBUG_CLIENT, "Client delete: end\n");
}

zsock_t* sSocket(int type) {
    zsock_t* socket = zsock_new(type);
    if (socket) zsock_set_linger(socket, 0);
    return socket;
}

// Frames the writer may have on their way before its writes fail.
constexpr int kOutgoingQueue = 64;

// A pair of sockets within this process; false when it cannot be made.
bool sMakePair(zsock_t** bound, zsock_t** connected) {
    static std::atomic<uint64_t> counter{0};
    *bound = sSocket(ZMQ_PAIR);
    *connected = sSocket(ZMQ_PAIR);
    if (!*bound || !*connected) return false;
    for (zsock_t* socket : {*bound, *connected}) {
        zsock_set_sndhwm(socket, kOutgoingQueue);
        zsock_set_rcvhwm(socket, kOutgoingQueue);
    }
    char name[96];
    std::snprintf(name, sizeof name, "inproc://zv-client-%d-%llu", static_cast<int>(getpid()),
                  static_cast<unsigned long long>(counter.fetch_add(1)));
    return zsock_bind(*bound, "%s", name) == 0 && zsock_connect(*connected, "%s", name) == 0;
}

aErr sGet(uint8_t* byte, void* ref) {
    auto* client = static_cast<Client*>(ref);
    if (!sValid(client) || !byte) return aErrParam;
    if (!client->frame) {
        const aErr err = sAwaitFrame(client);
        if (err != aErrNone) return err;
    }
    const size_t size = zframe_size(client->frame);
    if (client->position >= size) {
        zframe_destroy(&client->frame);
        return aErrIndexRange;
    }
    *byte = zframe_data(client->frame)[client->position++];
    if (client->position >= size) zframe_destroy(&client->frame);
    return aErrNone;
}

aErr sPut(const uint8_t*, void*) {
    return aErrUnimplemented;
}

aErr sWrite(const uint8_t* data, size_t length, void* ref) {
    auto* client = static_cast<Client*>(ref);
    if (!sValid(client) || (!data && length > 0)) return aErrParam;
    // A frame that cannot be handed on is lost: the link must hear of it.
    return sSendRetrying(client->outgoingBound, data, length) ? aErrNone : aErrWrite;
}

aErr sDeleteProc(void* ref) {
    auto* client = static_cast<Client*>(ref);
    if (!sValid(client)) return aErrIO;
    sDelete(client);
    return aErrNone;
}

}  // namespace

aErr aStream_CreateClient(uint32_t address, uint16_t port, aStreamRef* stream) {
    if (!stream) return aErrParam;
    *stream = nullptr;
    Client* client = new (std::nothrow) Client;
    if (!client) return aErrMemory;
    zmq_msg_init(&client->held);
    if (!sMakePair(&client->outgoingBound, &client->outgoingConnected)) {
        aDebug_Printf(aDEBUG_CLIENT, "client: outgoing connecting fail\n");
        sDelete(client);
        return aErrConnection;
    }
    char host[INET_ADDRSTRLEN] = {};
    in_addr in{};
    in.s_addr = address;
    client->server = sSocket(ZMQ_DEALER);
    if (!client->server) {
        sDelete(client);
        return aErrMemory;
    }
    // Frames wait for a live connection to the server rather than queue
    // toward one that may never come (see the held frame).
    zsock_set_immediate(client->server, 1);
    // A server of this process is reached in-process.
    char local[64];
    const bool inProcess = aServer_InProcessEndpoint(address, port, local, sizeof local);
    if (inProcess ? zsock_connect(client->server, "%s", local) != 0
                  : (!inet_ntop(AF_INET, &in, host, sizeof host) ||
                     zsock_connect(client->server, "tcp://%s:%u", host, port) != 0)) {
        sDelete(client);
        return aErrConnection;
    }
    *stream = aStream_Create(sGet, sPut, sWrite, sDeleteProc, client);
    if (!*stream) {
        sDelete(client);
        return aErrResource;
    }
    return aErrNone;
}
