// The link's reader and writer threads each use their own end of a socket
// pair; one broker thread owns the socket to the server and moves frames
// between it and the pairs, since a ZeroMQ socket serves one thread.
#include "aStreamClient.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "aDebug.h"
#include "aTime.h"
#include "zSysInterruptHandler.h"

namespace {

constexpr uint32_t aDEBUG_CLIENT = 0x20;
constexpr int kBrokerPollMs = 1000;
// A read waits this long for a frame before it reports "nothing yet", so a
// stopping link's reader notices soon.
constexpr int kReadWaitMs = 100;
constexpr int kSendAttempts = 100;

struct Client {
    zsock_t* server = nullptr;             // DEALER to the server (broker thread)
    zsock_t* outgoingBound = nullptr;      // writer side
    zsock_t* outgoingConnected = nullptr;  // broker side
    zsock_t* incomingBound = nullptr;      // reader side
    zsock_t* incomingConnected = nullptr;  // broker side
    zactor_t* broker = nullptr;
    zframe_t* frame = nullptr;  // frame being read
    size_t position = 0;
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

// Moves frames between the server and the link's two pairs. A frame for the
// server that its socket cannot take yet (no connection, or its queue full)
// is held, and nothing more is read from the writer's pair until the socket
// can take it: the pair then fills and the writer's writes fail (aErrWrite),
// instead of frames vanishing while the link believes them sent.
void sBroker(zsock_t* pipe, void* args) {
    auto* client = static_cast<Client*>(args);
    void* pipeSocket = zsock_resolve(pipe);
    void* server = zsock_resolve(client->server);
    void* outgoing = zsock_resolve(client->outgoingConnected);
    zmq_msg_t held;
    zmq_msg_init(&held);
    bool holding = false;
    zsock_signal(pipe, 0);
    for (;;) {
        zmq_pollitem_t items[] = {
            {pipeSocket, 0, ZMQ_POLLIN, 0},
            {server, 0, static_cast<short>(ZMQ_POLLIN | (holding ? ZMQ_POLLOUT : 0)), 0},
            {outgoing, 0, static_cast<short>(holding ? 0 : ZMQ_POLLIN), 0},
        };
        const int ready = zmq_poll(items, 3, kBrokerPollMs);
        zSysInterruptHandler_process();
        if (ready < 0 && zmq_errno() != EINTR) break;
        if (ready <= 0) continue;
        if (items[0].revents & ZMQ_POLLIN) break;
        if (items[1].revents & ZMQ_POLLIN) {
            zframe_t* frame = zframe_recv_nowait(client->server);
            if (frame &&
                !sSendRetrying(client->incomingConnected, zframe_data(frame), zframe_size(frame))) {
                aDebug_Printf(aDEBUG_CLIENT, "Client send error Frontend->incomming: %d\n",
                              zmq_errno());
            }
            zframe_destroy(&frame);
        }
        if (!holding && (items[2].revents & ZMQ_POLLIN)) {
            holding = zmq_msg_recv(&held, outgoing, ZMQ_DONTWAIT) >= 0;
        }
        if (holding) {
            if (zmq_msg_send(&held, server, ZMQ_DONTWAIT) >= 0) {
                holding = false;
            } else if (zmq_errno() != EAGAIN) {
                aDebug_Printf(aDEBUG_CLIENT, "Client send error Frontend->client: %d\n",
                              zmq_errno());
                zmq_msg_close(&held);
                zmq_msg_init(&held);
                holding = false;
            }
        }
    }
    zmq_msg_close(&held);
    aDebug_Printf(aDEBUG_CLIENT, "Client task exit\n");
}

void sDelete(Client* client) {
    aDebug_Printf(aDEBUG_CLIENT, "Client delete: start\n");
    if (client->broker) zactor_destroy(&client->broker);
    zsock_destroy(&client->server);
    zsock_destroy(&client->incomingBound);
    zsock_destroy(&client->outgoingBound);
    zsock_destroy(&client->incomingConnected);
    zsock_destroy(&client->outgoingConnected);
    zframe_destroy(&client->frame);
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
        zmq_pollitem_t item{zsock_resolve(client->incomingBound), 0, ZMQ_POLLIN, 0};
        const int ready = zmq_poll(&item, 1, kReadWaitMs);
        if (ready == 0 || (ready < 0 && zmq_errno() == EINTR)) return aErrNotReady;
        if (ready < 0) return aErrIO;
        if (!(item.revents & ZMQ_POLLIN)) return aErrUnknown;
        client->frame = zframe_recv(client->incomingBound);
        client->position = 0;
        if (!client->frame) return aErrIO;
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
    if (!sMakePair(&client->outgoingBound, &client->outgoingConnected)) {
        aDebug_Printf(aDEBUG_CLIENT, "client: outgoing connecting fail\n");
        sDelete(client);
        return aErrConnection;
    }
    if (!sMakePair(&client->incomingBound, &client->incomingConnected)) {
        aDebug_Printf(aDEBUG_CLIENT, "client: incoming connecting fail\n");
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
    // toward one that may never come (see the broker).
    zsock_set_immediate(client->server, 1);
    if (!inet_ntop(AF_INET, &in, host, sizeof host) ||
        zsock_connect(client->server, "tcp://%s:%u", host, port) != 0) {
        sDelete(client);
        return aErrConnection;
    }
    client->broker = zactor_new(sBroker, client);
    if (!client->broker) {
        sDelete(client);
        return aErrResource;
    }
    *stream = aStream_Create(sGet, sPut, sWrite, sDeleteProc, client);
    if (!*stream) {
        sDelete(client);
        return aErrResource;
    }
    return aErrNone;
}
