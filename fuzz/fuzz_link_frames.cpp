// Link frames as they arrive from a module or a sharing client: the byte
// assembler that rebuilds them from a raw stream, the sharing server's
// frame and command layouts, and the stream-sample reader run on each
// packet. A frame the assembler accepts writes back to the same bytes and
// assembles again to the same packet.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Link.h"
#include "aPacket.h"
#include "aServerFrames.h"
#include "aUEI.h"
#include "fuzz_check.h"

using Veltrina::Zentrovia::Link;

namespace {

bool samePacket(const aPacket& a, const aPacket& b) {
    return a.address == b.address && a.length == b.length &&
           std::memcmp(a.data, b.data, a.length) == 0;
}

void checkPacket(const aPacket& packet) {
    FUZZ_CHECK(aPacket_IsComplete(&packet));
    FUZZ_CHECK(packet.length <= aPACKET_MAX_DATA);
    uint8_t frame[aPACKET_MAX_FRAME];
    size_t count = 0;
    FUZZ_CHECK(aPacket_GetBytes(&packet, frame, sizeof frame, &count) == aErrNone);
    FUZZ_CHECK(count == packet.length + 2u);

    // The same frame through the assembler and through the server's layout.
    // Address 0 never starts a frame on a link; the sharing server's layout
    // carries it all the same.
    if (packet.address != 0) {
        aPacket* fresh = aPacket_Create();
        FUZZ_CHECK(fresh != nullptr);
        for (size_t i = 0; i < count; ++i) FUZZ_CHECK(aPacket_AddByte(fresh, frame[i]) == aErrNone);
        FUZZ_CHECK(aPacket_IsComplete(fresh) && samePacket(*fresh, packet));
        aPacket_Destroy(&fresh);
    }

    aPacket served{};
    FUZZ_CHECK(zv::server::frameToPacket(frame, count, &served) && samePacket(served, packet));
    uint8_t written[aPACKET_MAX_FRAME];
    FUZZ_CHECK(zv::server::packetToFrame(served, written, sizeof written) == count);
    FUZZ_CHECK(std::memcmp(written, frame, count) == 0);
    FUZZ_CHECK(zv::server::packetToFrame(served, written, count - 1) == 0);

    (void)zv::server::responseRequired(packet);
    (void)zv::server::responseAwaited(packet);
    (void)zv::server::continues(packet);
    (void)zv::server::blocked(packet);
    (void)zv::server::streamEnable(packet);
    (void)zv::server::streamDisable(packet);
    (void)zv::server::heartbeat(packet);
    (void)aUEI_getBytesSequence(&packet);
    (void)aUEI_getBytesContinue(&packet);
    (void)aUEI_getBytesFullPacket(&packet);
    FUZZ_CHECK(aUEI_isUEIPayload(&packet) != aUEI_isNotUEIPayload(&packet));
    (void)aUEI_isStreamPacket(&packet);

    uint64_t timestamp = 0;
    uint32_t value = 0;
    uint8_t subindex = 0;
    const aErr sample = Link::getStreamSample(&packet, &timestamp, &value, &subindex);
    const Link::STREAM_PACKET type = Link::getStreamPacketType(&packet);
    if (sample == aErrNone) {
        FUZZ_CHECK(Link::isStreamPacket(&packet) && Link::isStreamSample(&packet));
        FUZZ_CHECK(type >= Link::STREAM_PACKET_U8 && type <= Link::STREAM_PACKET_SUBINDEX_U32 &&
                   type != Link::STREAM_PACKET_BYTES);
        // Header, type, subindex, timestamp, value and the closing zero.
        const unsigned width =
            type == Link::STREAM_PACKET_U8 || type == Link::STREAM_PACKET_SUBINDEX_U8     ? 1
            : type == Link::STREAM_PACKET_U16 || type == Link::STREAM_PACKET_SUBINDEX_U16 ? 2
                                                                                          : 4;
        FUZZ_CHECK(packet.length == 4u + (Link::isSubindexType(type) ? 1 : 0) + 8u + width + 1u);
        FUZZ_CHECK(width == 4 || value < (1u << (8 * width)));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    aPacket* packet = aPacket_Create();
    FUZZ_CHECK(packet != nullptr);
    for (size_t i = 0; i < size; ++i) {
        if (aPacket_AddByte(packet, data[i]) != aErrNone) {
            aPacket_Reset(packet);
            continue;
        }
        FUZZ_CHECK(packet->fill <= aPACKET_MAX_FRAME);
        if (aPacket_IsComplete(packet)) {
            checkPacket(*packet);
            aPacket_Reset(packet);
        }
    }
    aPacket_Destroy(&packet);

    // The whole input as one sharing frame and as a command frame.
    aPacket framed{};
    if (zv::server::frameToPacket(data, size, &framed)) {
        FUZZ_CHECK(size == framed.length + 2u);
        checkPacket(framed);
    }
    zv::server::Command command;
    if (zv::server::frameToCommand(data, size, &command)) {
        uint8_t out[zv::server::kCommandSize];
        zv::server::commandToFrame(command.code, command.count, out);
        FUZZ_CHECK(size == zv::server::kCommandSize && std::memcmp(out, data, size) == 0);
    }
    return 0;
}
