// Frames and packet classes of the link-sharing server.
//
// A packet travels as one frame: address, data length N, N data bytes. A
// 3-byte frame from the sync thread to the broker is always a server
// command, never a packet.
#pragma once

#include <cstddef>
#include <cstdint>

#include "aPacket.h"

namespace zv::server {

inline constexpr uint8_t kLinkAddress = 0xAF;  // the link itself (force route)
inline constexpr size_t kCommandSize = 3;
inline constexpr uint8_t kCmdDroppedPacket = 0;
inline constexpr uint8_t kCmdIncomingPackets = 1;
inline constexpr size_t kStreamBatchSize = 4096;
// A batch is sent once it holds more than this: one more record (at most
// aPACKET_MAX_FRAME bytes) would still fit.
inline constexpr size_t kStreamBatchFlushAt = kStreamBatchSize - aPACKET_MAX_FRAME - 1;

// One frame holding exactly one packet into *out; false for any other size
// or a length byte that disagrees with the frame (nothing past the frame is
// read).
bool frameToPacket(const void* frame, size_t size, aPacket* out);
// Writes the packet's frame; its size, or 0 when it does not fit.
size_t packetToFrame(const aPacket& packet, uint8_t* out, size_t capacity);

// A server command frame; false when the frame is not one.
struct Command {
    uint8_t code = 0;
    uint16_t count = 0;
};
bool frameToCommand(const void* frame, size_t size, Command* out);
// Writes a 3-byte command (count big-endian).
void commandToFrame(uint8_t code, uint16_t count, uint8_t out[kCommandSize]);

// A client waits for an answer to every packet but those to the link itself.
bool responseRequired(const aPacket& packet);
// The device answers a packet unless it is a full set-bytes chunk with more
// to come.
bool responseAwaited(const aPacket& packet);
bool continues(const aPacket& packet);
// The force-route request, which only the server's own link may send.
bool blocked(const aPacket& packet);
bool streamEnable(const aPacket& packet);
bool streamDisable(const aPacket& packet);
bool heartbeat(const aPacket& packet);

}  // namespace zv::server
