// The simulator's own readers of what a host sends: raw link frames (TCP,
// kernel node, USB) and COBS blocks (serial). Frames come out within their
// 28 data bytes, and a frame the simulator writes reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cobs_framing.h"
#include "frame.h"
#include "fuzz_check.h"

namespace {

bool sameFrame(const zvsim::Frame& a, const zvsim::Frame& b) {
    return a.address == b.address && a.length == b.length &&
           std::equal(a.data.begin(), a.data.begin() + a.length, b.data.begin());
}

void checkFrame(const zvsim::Frame& frame) {
    FUZZ_CHECK(frame.length <= zvsim::kMaxFrameData);
    const std::vector<uint8_t> raw = zvsim::encodeFrame(frame);
    FUZZ_CHECK(raw.size() == frame.length + 2u);
    if (frame.address != 0) {
        zvsim::RawFrameParser parser;
        std::vector<zvsim::Frame> back;
        parser.feed(raw.data(), raw.size(), back);
        FUZZ_CHECK(back.size() == 1 && sameFrame(back[0], frame));
    }
    const std::vector<uint8_t> block = zvsim::encodeCobsBlock(frame);
    FUZZ_CHECK(block.size() <= 34 && block.back() == 0);
    zvsim::CobsFrameDecoder decoder;
    std::vector<zvsim::Frame> back;
    decoder.feed(block.data(), block.size(), back);
    FUZZ_CHECK(back.size() == 1 && sameFrame(back[0], frame) && decoder.badBlocks() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte sets how the bytes arrive: in pieces of 1 to 16.
    const size_t piece = data[0] % 16 + 1;
    ++data;
    --size;

    zvsim::RawFrameParser raw;
    zvsim::CobsFrameDecoder cobs;
    std::vector<zvsim::Frame> rawFrames, cobsFrames;
    for (size_t at = 0; at < size; at += piece) {
        const size_t n = std::min(piece, size - at);
        raw.feed(data + at, n, rawFrames);
        cobs.feed(data + at, n, cobsFrames);
    }
    // Pieces do not change what a raw stream holds.
    zvsim::RawFrameParser whole;
    std::vector<zvsim::Frame> wholeFrames;
    whole.feed(data, size, wholeFrames);
    FUZZ_CHECK(wholeFrames.size() == rawFrames.size() &&
               whole.discardedBytes() == raw.discardedBytes());
    size_t consumed = raw.discardedBytes();
    for (size_t i = 0; i < rawFrames.size(); ++i) {
        FUZZ_CHECK(sameFrame(wholeFrames[i], rawFrames[i]) && rawFrames[i].address != 0);
        consumed += rawFrames[i].length + 2u;
        checkFrame(rawFrames[i]);
    }
    FUZZ_CHECK(consumed <= size);
    for (const zvsim::Frame& frame : cobsFrames) checkFrame(frame);
    return 0;
}
