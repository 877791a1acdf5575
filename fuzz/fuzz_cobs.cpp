// COBS as serial links carry it: the block coder and the framing stream.
// Encoding keeps its documented bound and decodes back; the framing stream
// hands out only whole frames from a noisy line, and frames written through
// it come back unchanged through a reader.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "aPacket.h"
#include "aStream.h"
#include "aStream_CobsEncoding.h"
#include "cobs.h"
#include "fuzz_check.h"

namespace {

// The transport under the framing stream: reads from a buffer, records writes.
struct Line {
    const uint8_t* in = nullptr;
    size_t size = 0;
    size_t position = 0;
    std::vector<uint8_t> out;
    std::vector<size_t> writes;  // length of each lower write
};

aErr lineGet(uint8_t* byte, void* ref) {
    Line* line = static_cast<Line*>(ref);
    if (line->position >= line->size) return aErrNotReady;
    *byte = line->in[line->position++];
    return aErrNone;
}

aErr linePut(const uint8_t* byte, void* ref) {
    static_cast<Line*>(ref)->out.push_back(*byte);
    return aErrNone;
}

aErr lineWrite(const uint8_t* data, size_t length, void* ref) {
    Line* line = static_cast<Line*>(ref);
    line->out.insert(line->out.end(), data, data + length);
    line->writes.push_back(length);
    return aErrNone;
}

aErr lineDelete(void*) {
    return aErrNone;
}

aStreamRef framing(Line* line) {
    aStreamRef stream = nullptr;
    FUZZ_CHECK(aStream_CreateCobsEncoding(lineGet, linePut, lineWrite, lineDelete, line, &stream) ==
               aErrNone);
    return stream;
}

// Every frame byte the framing stream hands out for this line.
std::vector<uint8_t> readAll(const uint8_t* data, size_t size) {
    Line line{data, size};
    aStreamRef stream = framing(&line);
    std::vector<uint8_t> frames;
    for (size_t calls = 0; calls < 2 * size + 64; ++calls) {
        uint8_t byte = 0;
        const aErr err = aStream_Read(stream, &byte, 1);
        if (err == aErrNone) {
            frames.push_back(byte);
        } else if (err == aErrNotReady && line.position >= line.size) {
            break;
        } else {
            FUZZ_CHECK(err == aErrNotReady || err == aErrPacket);
        }
    }
    FUZZ_CHECK(line.position >= line.size);
    aStream_Destroy(&stream);
    return frames;
}

void checkWholeFrames(const std::vector<uint8_t>& frames) {
    size_t at = 0;
    while (at < frames.size()) {
        FUZZ_CHECK(frames.size() - at >= aPACKET_HEADER);
        const size_t length = frames[at + 1];
        FUZZ_CHECK(length <= aPACKET_MAX_DATA && frames.size() - at - aPACKET_HEADER >= length);
        at += aPACKET_HEADER + length;
    }
}

void checkBlockCoder(const uint8_t* data, size_t size) {
    const size_t bound = cobs_max_encoded_size(size);
    std::vector<uint8_t> encoded(bound);
    const size_t length = cobs_encode(data, size, encoded.data(), encoded.size());
    FUZZ_CHECK(length > 0 && length <= bound);
    FUZZ_CHECK(std::memchr(encoded.data(), 0, length) == nullptr);
    std::vector<uint8_t> small(length - 1);
    FUZZ_CHECK(cobs_encode(data, size, small.data(), small.size()) == 0);

    std::vector<uint8_t> inplace(data, data + size);
    inplace.resize(bound);
    FUZZ_CHECK(cobs_encode_inplace(inplace.data(), size, inplace.size()) == length);
    FUZZ_CHECK(std::memcmp(inplace.data(), encoded.data(), length) == 0);

    std::vector<uint8_t> decoded(size + 1);
    FUZZ_CHECK(cobs_decode(encoded.data(), length, decoded.data(), decoded.size()) == size);
    FUZZ_CHECK(size == 0 || std::memcmp(decoded.data(), data, size) == 0);
    FUZZ_CHECK(cobs_decode_inplace(inplace.data(), length) == size);
    FUZZ_CHECK(size == 0 || std::memcmp(inplace.data(), data, size) == 0);

    // The input itself as a received block.
    std::vector<uint8_t> out(size);
    const size_t got = cobs_decode(data, size, out.data(), out.size());
    FUZZ_CHECK(got <= size);
    std::vector<uint8_t> same(data, data + size);
    FUZZ_CHECK(cobs_decode_inplace(same.data(), same.size()) == got);
    FUZZ_CHECK(got == 0 || std::memcmp(same.data(), out.data(), got) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    checkBlockCoder(data, size);

    // A noisy line: only whole frames come out.
    checkWholeFrames(readAll(data, size));

    // The input written as frame bytes: each frame the writer can rebuild
    // goes out as one block and reads back as it was.
    std::vector<uint8_t> expected;
    aPacket* packet = aPacket_Create();
    for (size_t i = 0; i < size; ++i) {
        if (aPacket_AddByte(packet, data[i]) != aErrNone) {
            aPacket_Reset(packet);
        } else if (aPacket_IsComplete(packet)) {
            uint8_t frame[aPACKET_MAX_FRAME];
            size_t count = 0;
            FUZZ_CHECK(aPacket_GetBytes(packet, frame, sizeof frame, &count) == aErrNone);
            expected.insert(expected.end(), frame, frame + count);
            aPacket_Reset(packet);
        }
    }
    aPacket_Destroy(&packet);
    Line line;
    aStreamRef writer = framing(&line);
    if (size > 0) FUZZ_CHECK(aStream_Write(writer, data, size) == aErrNone);
    aStream_Destroy(&writer);
    for (size_t block : line.writes) FUZZ_CHECK(block <= aCOBS_MAX_BLOCK + 1);
    FUZZ_CHECK(readAll(line.out.data(), line.out.size()) == expected);
    return 0;
}
