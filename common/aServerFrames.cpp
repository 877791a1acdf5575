/*
 * Converts between wire frames and packet or command records, and sorts packets for the server's
 * routing. A packet frame is an address byte, a length byte, then exactly that many data bytes,
 * and packetToFrame writes the same layout that frameToPacket accepts. A command frame is exactly
 * three bytes: a code, then a big-endian count. The predicates read only the address, the length
 * and the first data bytes, and responseAwaited is built from responseRequired and continues.
 */
#include "aServerFrames.h"

#include "aBytes.h"
#include "aDefs.h"
#include "aUEI.h"

namespace zv::server {

namespace {

constexpr uint8_t kStreamEnable = 0x81;
constexpr uint8_t kStreamDisable = 0x82;
constexpr uint8_t kStreamControlLength = 7;

}  // namespace

bool frameToPacket(const void* frame, size_t size, aPacket* out) {
    if (!out || size < aPACKET_HEADER || size > aPACKET_MAX_FRAME) return false;
    ByteReader in(frame, size);
    const uint8_t address = in.u8();
    const uint8_t length = in.u8();
    // The length byte must equal the bytes left exactly, so a frame with trailing bytes is
    // rejected just like a short one.
    if (length > aPACKET_MAX_DATA || length != in.remaining()) return false;
    const uint8_t* data = in.view(length);
    if (!in.ok()) return false;
    // A zero-length packet still passes a non-null data pointer, the address byte, though no byte
    // is copied from it.
    return aPacket_Fill(out, address, length, length ? data : &address) == aErrNone;
}

size_t packetToFrame(const aPacket& packet, uint8_t* out, size_t capacity) {
    if (packet.length > aPACKET_MAX_DATA) return 0;
    ByteWriter w(out, capacity);
    w.u8(packet.address);
    w.u8(packet.length);
    w.bytes(packet.data, packet.length);
    // If the frame overruns capacity, the writer's failed state turns the result into 0 instead of
    // a partial size.
    return w.ok() ? w.position() : 0;
}

bool frameToCommand(const void* frame, size_t size, Command* out) {
    if (size != kCommandSize || !out) return false;
    ByteReader in(frame, size);
    out->code = in.u8();
    out->count = in.u16be();
    return in.ok();
}

void commandToFrame(uint8_t code, uint16_t count, uint8_t out[kCommandSize]) {
    ByteWriter w(out, kCommandSize);
    w.u8(code);
    w.u16be(count);
}

bool responseRequired(const aPacket& packet) {
    return packet.address != kLinkAddress;
}

bool continues(const aPacket& packet) {
    // All three tests must pass: the packet is a UEI payload, it is a full set-bytes chunk, and
    // its continue field is nonzero.
    return aUEI_isUEIPayload(&packet) && aUEI_getBytesFullPacket(&packet) &&
           aUEI_getBytesContinue(&packet) != 0;
}

bool responseAwaited(const aPacket& packet) {
    return responseRequired(packet) && !continues(packet);
}

bool blocked(const aPacket& packet) {
    // Only a one-byte packet to the link address counts; longer packets to it are not blocked.
    return packet.address == kLinkAddress && packet.length == 1;
}

bool streamEnable(const aPacket& packet) {
    return packet.length == kStreamControlLength && packet.data[0] == cmdSTREAM &&
           packet.data[1] == kStreamEnable;
}

bool streamDisable(const aPacket& packet) {
    return packet.length == kStreamControlLength && packet.data[0] == cmdSTREAM &&
           packet.data[1] == kStreamDisable;
}

bool heartbeat(const aPacket& packet) {
    // Any two-byte packet whose first data byte is zero counts, whatever its address.
    return packet.length == 2 && packet.data[0] == 0;
}

}  // namespace zv::server
