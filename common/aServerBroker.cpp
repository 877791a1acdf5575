// The broker thread: routes client requests to the sync thread in arrival
// order and each response back to the client whose request it answers;
// hands stream batches to every client that enabled streaming; answers
// discovery beacons.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "aDebug.h"
#include "aServerInternal.h"
#include "aServerPool.h"
#include "aTime.h"
#include "discover.h"
#include "zSysInterruptHandler.h"

namespace {

using zv::server::SetBytesPools;

// The poll times out each second, so counts are published and the beacon silenced even when
// nothing arrives.
constexpr int kPollMs = 1000;
// Must equal the value aServer_FlushFIFO signals.
constexpr int kFlushSignal = 5;
// A beacon answer is published for this long after a matching query, then silenced.
constexpr uint64_t kBeaconPublishMs = 2000;

// An empty identity marks the route of a client that has gone: its
// responses are dropped.
const std::string kGone;

// Runs on one thread and owns all of its state. It writes only the server's count fields, which
// aServer_GetCounts reads.
class Broker {
  public:
    Broker(aServer* server, zsock_t* pipe) : server_(server), pipe_(pipe) {}

    void run();

  private:
    void onStreaming();
    void onSync();
    void onFrontend();
    void onBeacon();
    bool onPipe();  // false ends the loop
    void publishCounts();
    void sendToClient(const std::string& identity, const void* data, size_t size);
    void clientGone(const std::string& identity);
    void forward(const uint8_t* frame, size_t size, const char* failure);

    aServer* server_;
    zsock_t* pipe_;
    // Identities in the order they enabled streaming, without duplicates.
    std::vector<std::string> streamClients_;
    // One entry per response still due from the sync side, so the front is the route of the next
    // response frame.
    std::deque<std::string> pending_;  // response routes, oldest first
    // Response frames still due from the last incoming-packets command; it is used only for the
    // diagnostic in onSync.
    uint32_t expected_ = 0;
    SetBytesPools pools_;
    bool publishing_ = false;
    uint64_t beaconTime_ = 0;
};

void Broker::sendToClient(const std::string& identity, const void* data, size_t size) {
    if (identity.empty()) return;
    zsock_t* frontend = server_->frontend;
    // The identity frame goes first with the more flag, so the ROUTER sends the data to that peer.
    if (aServer_SendNow(frontend, identity.data(), identity.size(), true) &&
        aServer_SendNow(frontend, data, size)) {
        return;
    }
    // Only EHOSTUNREACH marks the client as gone; other send failures drop just this message.
    if (zmq_errno() == EHOSTUNREACH) clientGone(identity);
}

// The client's connection is gone: nothing more is sent to it, and the
// routes of its requests still on their way are kept (they hold the order)
// but deliver nothing.
void Broker::clientGone(const std::string& identity) {
    aDebug_Printf(aDEBUG_SERVER, "Client gone, dropping its routes\n");
    ++server_->goneClients;
    const std::string gone = identity;  // the argument may be one of the entries
    // Routes are blanked, not removed, so later responses still pair with their routes by
    // position. For example, pending [A, B, A] becomes ["", B, ""] when A goes; the next response
    // is dropped, the one after goes to B.
    for (auto& route : pending_) {
        if (route == gone) route = kGone;
    }
    std::erase(streamClients_, gone);
    pools_.forget(gone);
}

void Broker::publishCounts() {
    size_t live = 0;
    // Blanked routes still hold order but are not counted.
    for (const auto& route : pending_) live += route.empty() ? 0 : 1;
    server_->pendingRoutes = static_cast<uint32_t>(live);
    server_->streamClients = static_cast<uint32_t>(streamClients_.size());
    server_->openPools = static_cast<uint32_t>(pools_.open());
}

void Broker::forward(const uint8_t* frame, size_t size, const char* failure) {
    if (!aServer_SendNow(server_->syncFrontend, frame, size)) {
        aDebug_Printf(aDEBUG_SERVER, "%s", failure);
    }
}

void Broker::onStreaming() {
    zframe_t* batch = zframe_recv(server_->streamingFrontend);
    if (!batch) return;
    // A copy, because sendToClient may reach clientGone, which erases from streamClients_ during
    // the loop.
    const std::vector<std::string> clients = streamClients_;
    for (const auto& client : clients) {
        sendToClient(client, zframe_data(batch), zframe_size(batch));
    }
    zframe_destroy(&batch);
}

void Broker::onSync() {
    zframe_t* frame = zframe_recv(server_->syncFrontend);
    if (!frame) return;
    if (pending_.empty()) {
        aDebug_Printf(aDEBUG_SERVER, "no id to pop\n");
        zframe_destroy(&frame);
        return;
    }
    // Each frame from the sync side uses up the oldest route.
    const std::string identity = pending_.front();
    pending_.pop_front();
    zv::server::Command command;
    if (zv::server::frameToCommand(zframe_data(frame), zframe_size(frame), &command)) {
        if (command.code == zv::server::kCmdIncomingPackets) {
            // An incoming-packets command puts its route back count times at the front, so the
            // next count responses go to the same client. For example, with pending [A, B] and
            // count 3, the result is [A, A, A, B]. A dropped-packet command just uses up the
            // route.
            pending_.insert(pending_.begin(), command.count, identity);
            expected_ = command.count;
        } else if (command.code != zv::server::kCmdDroppedPacket) {
            aDebug_Printf(aDEBUG_SERVER, "Unknown Server cmd: %d\n", command.code);
        }
    } else {
        // Any frame that is not a command is a response, sent to the popped route; it is dropped
        // if that route is blank.
        sendToClient(identity, zframe_data(frame), zframe_size(frame));
        if (expected_ == 0) {
            aDebug_Printf(aDEBUG_SERVER, "Error, sending more packets then expected\n");
        } else {
            --expected_;
        }
    }
    zframe_destroy(&frame);
}

void Broker::onFrontend() {
    zmsg_t* message = zmsg_recv(server_->frontend);
    if (!message) return;
    // The ROUTER puts the sender's identity first, then the packet.
    zframe_t* identityFrame = zmsg_pop(message);
    zframe_t* packetFrame = zmsg_pop(message);
    aPacket packet{};
    if (identityFrame && packetFrame &&
        zv::server::frameToPacket(zframe_data(packetFrame), zframe_size(packetFrame), &packet)) {
        const std::string identity(reinterpret_cast<const char*>(zframe_data(identityFrame)),
                                   zframe_size(identityFrame));
        if (zv::server::streamEnable(packet)) {
            // A client that enables streaming twice is listed once.
            if (std::find(streamClients_.begin(), streamClients_.end(), identity) ==
                streamClients_.end()) {
                streamClients_.push_back(identity);
            }
        } else if (zv::server::streamDisable(packet)) {
            aDebug_Printf(aDEBUG_SERVER, "unknown stream enable: %d\n", packet.data[1]);
        }
        std::vector<aPacket> run;
        // Set-bytes packets are held per client until their run is complete.
        switch (pools_.offer(identity, packet, &run)) {
            case SetBytesPools::Outcome::Consumed:
                break;
            case SetBytesPools::Outcome::Complete: {
                // A complete run gets a single route, since it is answered as one request; each
                // pooled packet is re-encoded and forwarded in order.
                pending_.push_back(identity);
                for (const aPacket& pooled : run) {
                    uint8_t frame[aPACKET_MAX_FRAME];
                    const size_t size = zv::server::packetToFrame(pooled, frame, sizeof frame);
                    forward(frame, size, "Failed to send setUEIBytes!\n");
                }
                break;
            }
            case SetBytesPools::Outcome::NotConsumed:
                // Blocked packets are neither forwarded nor given a route.
                if (zv::server::blocked(packet)) {
                    aDebug_Printf(aDEBUG_SERVER, "Blocking cmdFORCEROUTE from remote client\n");
                    break;
                }
                // A route is queued only when a response will come, keeping pending_ aligned with
                // the sync side's responses. Other packets are forwarded as they came.
                if (zv::server::responseRequired(packet)) pending_.push_back(identity);
                forward(zframe_data(packetFrame), zframe_size(packetFrame),
                        "Failed to send packet out!\n");
                break;
        }
    } else if (packetFrame) {
        aDebug_Printf(aDEBUG_SERVER, "Bad content packet: dSize: %d\n",
                      static_cast<int>(zframe_size(packetFrame)));
    }
    zframe_destroy(&identityFrame);
    zframe_destroy(&packetFrame);
    zmsg_destroy(&message);
}

void Broker::onBeacon() {
    zactor_t* beacon = server_->discovery;
    // The spec is built before receiving, and its model decides whether any answer is given.
    const linkSpec spec = aServer_NetworkSpec(*server_);
    zmsg_t* message = zmsg_recv(beacon);
    if (!message) return;
    if (spec.model == 0) {
        aDebug_Printf(aDEBUG_SERVER, "Discovery not allowed (beacon), model not set.\n");
        zmsg_destroy(&message);
        return;
    }
    char* sender = zmsg_popstr(message);
    zframe_t* content = zmsg_pop(message);
    // Only content that starts with the discovery filter starts publishing, and only while not
    // already publishing; the sender string is read and freed unused.
    if (content && zframe_size(content) >= aDISCOVERY_BEACON_FILTER_SIZE &&
        memcmp(zframe_data(content), DISCOVERY_BEACON_FILTER, aDISCOVERY_BEACON_FILTER_SIZE) == 0 &&
        !publishing_) {
        uint8_t wire[kLinkSpecSize];
        if (aLinkSpec_Encode(&spec, wire, sizeof wire) == aErrNone) {
            zsock_send(beacon, "sbi", "PUBLISH", wire, sizeof wire, aDISCOVERY_BEACON_INTERVAL_MS);
            beaconTime_ = aTime_GetMonotonicMSTicks();
            publishing_ = true;
        }
    }
    zstr_free(&sender);
    zframe_destroy(&content);
    zmsg_destroy(&message);
}

bool Broker::onPipe() {
    zmsg_t* message = zmsg_recv(pipe_);
    if (!message) return false;
    const int status = zmsg_signal(message);
    zmsg_destroy(&message);
    // Any message that is not signal 5, including the actor's terminate message, ends the loop.
    if (status != kFlushSignal) return false;
    aDebug_Printf(aDEBUG_SERVER, "Flushing FIFO\n");
    pending_.clear();
    expected_ = 0;
    return true;
}

void Broker::run() {
    zpoller_t* poller = zpoller_new(pipe_, server_->syncFrontend, server_->frontend,
                                    server_->streamingFrontend, nullptr);
    if (!poller) return;
    // Beacon replies are polled only in beacon mode, where the discovery actor is the beacon.
    if (server_->discoveryIsBeacon && server_->discovery) zpoller_add(poller, server_->discovery);
    // An interrupt is the application's business (forwarded below); only
    // the pipe ends this thread.
    zpoller_set_nonstop(poller, true);
    // Tells zactor_new the actor is ready; this comes after the poller exists, so no message goes
    // unwatched.
    zsock_signal(pipe_, 0);
    for (;;) {
        void* which = zpoller_wait(poller, kPollMs);
        zSysInterruptHandler_process();
        if (which == pipe_) {
            if (!onPipe()) break;
        } else if (which == server_->streamingFrontend) {
            onStreaming();
        } else if (which == server_->syncFrontend) {
            onSync();
        } else if (which == server_->frontend) {
            onFrontend();
        } else if (which && which == server_->discovery) {
            onBeacon();
        }
        // Runs after every wake-up, including timeouts, so GetCounts lags by at most one poll
        // interval.
        publishCounts();
        if (publishing_ && aTime_GetMonotonicMSTicks() - beaconTime_ > kBeaconPublishMs) {
            zstr_send(server_->discovery, "SILENCE");
            publishing_ = false;
            aDebug_Printf(aDEBUG_SERVER, "Beacon silenced\n");
        }
    }
    zpoller_destroy(&poller);
}

}  // namespace

void aServer_BrokerActor(zsock_t* pipe, void* args) {
    auto* server = static_cast<aServer*>(args);
    // Stored before the loop starts, so aServer_Destroy can tell when it is called from this
    // thread.
    server->brokerThread = std::this_thread::get_id();
    Broker(server, pipe).run();
}
