// Stream packets bypass the request path: the served link's reader packs
// them into batches that the broker hands to every streaming client, one
// message per batch instead of one per packet.
#include "aServerInternal.h"
#include "aUEI.h"

bool aServer_StreamingFilter(const aPacket* packet, void* ref) {
    auto* server = static_cast<aServer*>(ref);
    if (!server || !packet) return false;
    const bool stream = aUEI_isStreamPacket(packet);
    if (stream) {
        const size_t size =
            zv::server::packetToFrame(*packet, server->streamBuffer + server->streamBufferLength,
                                      sizeof server->streamBuffer - server->streamBufferLength);
        server->streamBufferLength += size;
    }
    if ((zv::server::heartbeat(*packet) ||
         server->streamBufferLength > zv::server::kStreamBatchFlushAt) &&
        server->streamBufferLength > 0) {
        aServer_SendNow(server->streamingBackend, server->streamBuffer, server->streamBufferLength);
        server->streamBufferLength = 0;
    }
    return stream;
}
