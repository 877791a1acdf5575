/*
 * Turns frames into UEI requests and builds each answer form a module sends: acknowledgements, 8-
 * and 32-bit values, errors, byte arrays split into sequenced packets, and stream samples. Answers
 * echo the request's command, its answer option byte and its bare index.
 */
#include "uei_messages.h"

namespace zvsim {

// The top two option bits give the mode; 0x00 and 0xC0 are rejected, so 0x9E parses as a set of
// option 0x1E. Only the low five specifier bits are kept, dropping the host flag 0x20, and every
// byte after the specifier becomes the value.
bool parseUeiRequest(const Frame& frame, UeiRequest& request) {
    zv::ByteReader r = frame.reader();
    request.command = r.u8();
    const uint8_t optionByte = r.u8();
    const uint8_t specifier = r.u8();
    if (!r.ok()) return false;
    const uint8_t mode = optionByte & kOptionSetAnswer;
    if (mode != kOptionGet && mode != kOptionSet) return false;
    request.option = optionByte & kOptionMask;
    request.index = specifier & kIndexMask;
    request.get = mode == kOptionGet;
    request.set = mode == kOptionSet;
    request.value.resize(r.remaining());
    r.bytes(request.value.data(), request.value.size());
    return true;
}

bool valueU8(const UeiRequest& request, uint8_t& v) {
    zv::ByteReader r(request.value.data(), request.value.size());
    v = r.u8();
    return r.ok() && r.atEnd();
}

bool valueU32(const UeiRequest& request, uint32_t& v) {
    zv::ByteReader r(request.value.data(), request.value.size());
    // Big-endian, so bytes 00 01 00 00 read as 0x10000.
    v = r.u32be();
    return r.ok() && r.atEnd();
}

Frame ueiAnswer(uint8_t address, const UeiRequest& request) {
    FrameWriter w(address);
    w.u8(request.command).u8(request.answerOption()).u8(request.index);
    return w.finish();
}

Frame ueiAnswerU8(uint8_t address, const UeiRequest& request, uint8_t value) {
    FrameWriter w(address);
    w.u8(request.command).u8(request.answerOption()).u8(request.index).u8(value);
    return w.finish();
}

Frame ueiAnswerU32(uint8_t address, const UeiRequest& request, uint32_t value) {
    FrameWriter w(address);
    w.u8(request.command).u8(request.answerOption()).u8(request.index).u32(value);
    return w.finish();
}

Frame ueiError(uint8_t address, const UeiRequest& request, aErr error) {
    FrameWriter w(address);
    // The error flag joins the index in the specifier, and the error code follows as one byte.
    w.u8(request.command)
        .u8(request.answerOption())
        .u8(request.index | kSpecifierError)
        .u8(static_cast<uint8_t>(error));
    return w.finish();
}

std::vector<Frame> ueiBytesAnswer(uint8_t address, const UeiRequest& request,
                                  const std::vector<uint8_t>& bytes) {
    std::vector<Frame> frames;
    zv::ByteReader in(bytes.data(), bytes.size());
    uint8_t sequence = 0;
    // A do-while so an empty array still yields one frame, with no payload and sequence 0. 50
    // bytes make three frames: 24 bytes with 0x80, 24 with 0x81, then 2 with 0x02; the sequence
    // wraps from 0x7F to 0.
    do {
        const size_t n = in.remaining() < kBytesChunk ? in.remaining() : kBytesChunk;
        const bool more = in.remaining() > n;
        FrameWriter w(address);
        w.u8(request.command).u8(request.answerOption()).u8(request.index);
        w.bytes(in.view(n), n);
        w.u8(static_cast<uint8_t>((more ? kSequenceMore : 0) | (sequence & kSequenceMask)));
        frames.push_back(w.finish());
        sequence = static_cast<uint8_t>((sequence + 1) & kSequenceMask);
    } while (!in.atEnd());
    return frames;
}

// The last value byte is the sequence byte and everything before it the payload; an empty value or
// a payload over 24 bytes is refused.
bool parseUeiBytesChunk(const UeiRequest& request, UeiBytesChunk& chunk) {
    if (request.value.empty()) return false;
    zv::ByteReader r(request.value.data(), request.value.size());
    chunk.payload.resize(request.value.size() - 1);
    r.bytes(chunk.payload.data(), chunk.payload.size());
    const uint8_t sequence = r.u8();
    chunk.sequence = sequence & kSequenceMask;
    chunk.more = (sequence & kSequenceMore) != 0;
    return r.ok() && chunk.payload.size() <= kBytesChunk;
}

Frame streamSample(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uint8_t type,
                   uint64_t timestampUs, uint32_t value, uint8_t subindex) {
    const bool subindexed = type >= kStreamTypeSubindexU8 && type <= kStreamTypeSubindexU32;
    // Types 1-3 and 5-7 carry 1, 2 and 4 value bytes.
    const int widthCode = type - (subindexed ? kStreamTypeSubindexU8 : kStreamTypeU8);
    // For type 6 the code is 1, giving 2 bytes; a type outside both ranges, such as 4, falls to 4
    // bytes.
    const unsigned valueBytes = widthCode >= 0 && widthCode < 3 ? 1u << widthCode : 4u;
    FrameWriter w(address);
    w.u8(command).u8(option).u8(index | kSpecifierStream).u8(type);
    if (subindexed) w.u8(subindex);
    w.u32(static_cast<uint32_t>(timestampUs >> 32)).u32(static_cast<uint32_t>(timestampUs));
    if (valueBytes == 1)
        w.u8(static_cast<uint8_t>(value));
    else if (valueBytes == 2)
        w.u16(static_cast<uint16_t>(value));
    else
        w.u32(value);
    // The closing sequence byte, always 0 here.
    w.u8(0);
    return w.finish();
}

}  // namespace zvsim
