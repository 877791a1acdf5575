// The sync thread: hands one client request at a time to the served link
// and collects the device's response, so responses come back in the order
// the requests were forwarded.
#include <vector>

#include "aDebug.h"
#include "aLink.h"
#include "aServerInternal.h"
#include "zSysInterruptHandler.h"

namespace {

constexpr int kPollMs = 1000;
constexpr uint32_t kResponseWaitMs = 2000;
// A response run longer than this is cut off (a device streaming "more to
// come" packets without end must not hold the thread).
constexpr size_t kMaxResponseRun = 1024;

void sSendCommand(zsock_t* socket, uint8_t code, uint16_t count) {
    uint8_t frame[zv::server::kCommandSize];
    zv::server::commandToFrame(code, count, frame);
    aServer_SendNow(socket, frame, sizeof frame);
}

void sHandleRequest(aServer* server, zframe_t* frame) {
    zsock_t* backend = server->syncBackend;
    aPacket request{};
    if (!zv::server::frameToPacket(zframe_data(frame), zframe_size(frame), &request)) {
        aDebug_Printf(aDEBUG_SERVER, "bad-packet\n");
        return;
    }
    const aErr err = aLink_PutPacket(server->linkId, &request);
    if (err != aErrNone) {
        aDebug_Printf(aDEBUG_SERVER, "Failed to PUT packet: err: %d\n", err);
        sSendCommand(backend, zv::server::kCmdDroppedPacket, 0);
        return;
    }
    if (!zv::server::responseAwaited(request)) {
        aDebug_Printf(aDEBUG_SERVER, "don't wait on this packet\n");
        return;
    }
    std::vector<aPacket> responses;
    while (responses.size() < kMaxResponseRun) {
        // Any packet: the device answers requests in order.
        aPacket* response = aLink_AwaitFirst(
            server->linkId, [](const aPacket*, void*) { return true; }, nullptr, kResponseWaitMs);
        if (!response) break;
        responses.push_back(*response);
        const bool more = zv::server::continues(*response);
        aPacket_Destroy(&response);
        if (!more) break;
    }
    if (responses.empty()) {
        aDebug_Printf(aDEBUG_SERVER, "Failed to AWAIT packet\n");
        sSendCommand(backend, zv::server::kCmdDroppedPacket, 0);
        return;
    }
    // The count announced is the count sent: one frame short would leave
    // this client's route at the head for another client's response.
    std::vector<std::vector<uint8_t>> frames;
    for (const aPacket& response : responses) {
        std::vector<uint8_t> out(aPACKET_MAX_FRAME);
        const size_t size = zv::server::packetToFrame(response, out.data(), out.size());
        if (size == 0) continue;
        out.resize(size);
        frames.push_back(std::move(out));
    }
    if (frames.empty()) {
        sSendCommand(backend, zv::server::kCmdDroppedPacket, 0);
        return;
    }
    sSendCommand(backend, zv::server::kCmdIncomingPackets, static_cast<uint16_t>(frames.size()));
    for (const auto& out : frames) aServer_SendNow(backend, out.data(), out.size());
}

}  // namespace

void aServer_SyncActor(zsock_t* pipe, void* args) {
    auto* server = static_cast<aServer*>(args);
    server->syncThread = std::this_thread::get_id();
    zpoller_t* poller = zpoller_new(pipe, server->syncBackend, nullptr);
    if (!poller) return;
    zpoller_set_nonstop(poller, true);
    zsock_signal(pipe, 0);
    for (;;) {
        void* which = zpoller_wait(poller, kPollMs);
        zSysInterruptHandler_process();
        if (which == pipe) break;
        if (which != server->syncBackend) continue;
        zframe_t* frame = zframe_recv(server->syncBackend);
        if (!frame) continue;
        sHandleRequest(server, frame);
        zframe_destroy(&frame);
    }
    zpoller_destroy(&poller);
}
