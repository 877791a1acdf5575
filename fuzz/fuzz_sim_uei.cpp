// UEI requests as the simulator reads them, the byte arrays it assembles
// from bytes packets, and the two sides checked against each other: arrays
// the library cuts into packets assemble back unchanged in the simulator,
// and stream samples the simulator writes read back in the library.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Link.h"
#include "aBytes.h"
#include "aPacket.h"
#include "aUEI.h"
#include "frame.h"
#include "fuzz_check.h"
#include "uei_bytes_assembler.h"
#include "uei_messages.h"

using Veltrina::Zentrovia::Link;

namespace {

// Byte cap handed to the assembler for arrays built from arbitrary frames; any array it reports
// complete must be no longer than this.
constexpr size_t kLimit = 64;

// Copies the packet's address, its length and its first length data bytes into a simulator frame,
// so the simulator's parser sees exactly what the library built.
zvsim::Frame toFrame(const aPacket& packet) {
    zvsim::Frame frame;
    frame.address = packet.address;
    frame.length = packet.length;
    std::copy(packet.data, packet.data + packet.length, frame.data.begin());
    return frame;
}

// Splits the whole input into raw frames. Each frame that parses as a UEI request is checked
// against the value accessors, the bytes-chunk parser, the assembler and the answer builders.
void checkRequests(const uint8_t* data, size_t size) {
    zvsim::RawFrameParser parser;
    std::vector<zvsim::Frame> frames;
    parser.feed(data, size, frames);
    // One assembler serves every frame of the input, so chunks from successive frames can join
    // into one array.
    zvsim::UeiBytesAssembler assembler;
    for (const zvsim::Frame& frame : frames) {
        zvsim::UeiRequest request;
        if (!zvsim::parseUeiRequest(frame, request)) continue;
        FUZZ_CHECK(request.get != request.set);
        // The value is whatever follows the three header bytes: a four-byte value comes from a
        // frame of length 7.
        FUZZ_CHECK(request.value.size() + 3 == frame.length);
        FUZZ_CHECK(request.option <= zvsim::kOptionMask && request.index <= zvsim::kIndexMask);
        uint8_t u8 = 0;
        uint32_t u32 = 0;
        // The typed accessors succeed only for a value of exactly their width.
        if (zvsim::valueU8(request, u8)) FUZZ_CHECK(request.value.size() == 1);
        if (zvsim::valueU32(request, u32)) FUZZ_CHECK(request.value.size() == 4);
        zvsim::UeiBytesChunk chunk;
        if (zvsim::parseUeiBytesChunk(request, chunk))
            FUZZ_CHECK(chunk.payload.size() <= zvsim::kBytesChunk);
        std::vector<uint8_t> bytes;
        aErr error = aErrNone;
        if (assembler.add(request, kLimit, bytes, error) ==
            zvsim::UeiBytesAssembler::Step::Complete) {
            FUZZ_CHECK(bytes.size() <= kLimit);
        }
        for (const zvsim::Frame& answer :
             zvsim::ueiBytesAnswer(frame.address, request, request.value)) {
            FUZZ_CHECK(answer.length <= zvsim::kMaxFrameData);
        }
        FUZZ_CHECK(zvsim::ueiError(frame.address, request, aErrPacket).length <=
                   zvsim::kMaxFrameData);
    }
}

// Cuts the input after a three-byte header (command, option, index) into SET packets with the
// library. Each packet goes to a fresh simulator assembler, and the assembled array must equal the
// input bytes.
void checkBytesRoundTrip(const uint8_t* data, size_t size) {
    if (size < 3) return;
    // Masking keeps option and index within their fields, so the SET and REQUEST bits are added
    // only by the build call.
    const uint8_t command = data[0], option = data[1] & ueiOPTION_MASK,
                  index = data[2] & ueiSPECIFIER_INDEX_MASK;
    data += 3;
    size -= 3;
    // Sequence numbers wrap at 128 packets and 0 restarts an array, so the
    // format carries at most 128 packets unambiguously.
    if (size > size_t{ueiBYTES_CHUNK} * 128) size = size_t{ueiBYTES_CHUNK} * 128;
    zvsim::UeiBytesAssembler assembler;
    std::vector<uint8_t> assembled;
    bool complete = false;
    const aErr built = aUEI_BuildBytesPackets(
        4, command, static_cast<uint8_t>(option | ueiOPTION_SET),
        static_cast<uint8_t>(index | ueiSPECIFIER_REQUEST), data, size, [&](aPacket* packet) {
            // No packet may follow the one that completed the array.
            FUZZ_CHECK(packet->length <= aPACKET_MAX_DATA && !complete);
            zvsim::UeiRequest request;
            FUZZ_CHECK(zvsim::parseUeiRequest(toFrame(*packet), request) && request.set);
            aErr error = aErrNone;
            // The limit equals the array length, so an array that exactly fits must not be
            // refused.
            const auto step = assembler.add(request, size, assembled, error);
            FUZZ_CHECK(step != zvsim::UeiBytesAssembler::Step::Failed);
            complete = step == zvsim::UeiBytesAssembler::Step::Complete;
            return aErrNone;
        });
    // Even an empty array must be built and completed.
    FUZZ_CHECK(built == aErrNone && complete);
    FUZZ_CHECK(assembled == std::vector<uint8_t>(data, data + size));
}

void checkStreamSample(const uint8_t* data, size_t size) {
    zv::ByteReader r(data, size);
    // Five one-byte fields and three big-endian words make 17 bytes; type is reduced to 0..7 and
    // index to its mask.
    const uint8_t command = r.u8(), option = r.u8(), index = r.u8() & zvsim::kIndexMask,
                  type = r.u8() % 8, subindex = r.u8();
    const uint64_t high = r.u32be();
    // Because high is 64-bit, the shift keeps its bits: the words 0x00000001 and 0x00000002 give
    // 0x0000000100000002.
    const uint64_t timestamp = high << 32 | r.u32be();
    const uint32_t value = r.u32be();
    if (!r.ok()) return;
    const zvsim::Frame frame =
        zvsim::streamSample(6, command, option, index, type, timestamp, value, subindex);
    aPacket packet{};
    FUZZ_CHECK(aPacket_Fill(&packet, frame.address, frame.length, frame.data.data()) == aErrNone);
    // Samples of the types that carry one value, for options and commands
    // a host can stream.
    if (type == 0 || type == 4 || (option & ~ueiOPTION_MASK) != 0 || !aUEI_isUEIPayload(&packet))
        return;
    uint64_t readTimestamp = 0;
    uint32_t readValue = 0;
    uint8_t readSubindex = 0;
    FUZZ_CHECK(Link::getStreamSample(&packet, &readTimestamp, &readValue, &readSubindex) ==
               aErrNone);
    // Types 1, 2 and 3 give widths of 1, 2 and 4 bytes, and types 5, 6 and 7 give the same again.
    // For example, type 6 gives (6-1)%4 = 1, width 2 and mask 0xFFFF.
    const unsigned width = 1u << ((type - 1) % 4);
    const uint32_t mask = width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    FUZZ_CHECK(readTimestamp == timestamp && readValue == (value & mask));
    // Only types 5 to 7 carry a subindex; the others must read back 0.
    FUZZ_CHECK(readSubindex == (type >= 5 ? subindex : 0));
}

}  // namespace

// Every input goes through all three checks, each reading the bytes in its own way.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    checkRequests(data, size);
    checkBytesRoundTrip(data, size);
    checkStreamSample(data, size);
    return 0;
}
