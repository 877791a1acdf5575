/*
 * Exercises the CRC-8 helpers, the COBS encoder and decoder, and the COBS framing stream that sits
 * on a simulated line. The free tests check known CRC values, encoded forms and refusals directly.
 * The fixture tests create a stream over a Line, whose static callbacks collect everything written
 * in sent and feed queued bytes back one per get. blockFor builds the expected line bytes for a
 * frame (frame, CRC, COBS encoding, zero delimiter), so a test can compare what the stream wrote
 * or queue what it should read. Each fixture test ends by destroying the stream and checking that
 * the line's delete callback ran.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <numeric>
#include <string>
#include <vector>

#include "aStream.h"
#include "aStream_CobsEncoding.h"
#include "cobs.h"
#include "crc8.h"

using Bytes = std::vector<uint8_t>;

namespace {

// Inclusive at both ends, each value cut to a byte: range(1, 254) gives 254 bytes and range(0,
// 254) gives 255 bytes, the first of them a zero.
Bytes range(int first, int last) {
    Bytes out;
    for (int v = first; v <= last; ++v) out.push_back(static_cast<uint8_t>(v));
    return out;
}

// The first operand is taken by value, so it can be extended and returned without touching the
// caller's copy.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The line under the framing stream: what is written collects in `sent`,
// what the test queues in `incoming` is read back one byte per get; once it
// is empty the line is idle, or sends `filler` for ever when that is set.
struct Line {
    Bytes sent;
    std::deque<uint8_t> incoming;
    uint8_t filler = 0;
    aErr failure = aErrNone;  // returned by get instead of a byte when set
    // Counts every call to get, including failed and idle ones, so a test can check how many line
    // reads one stream get made.
    size_t gets = 0;
    // Set by del; TearDown expects destroying the stream to reach it.
    bool deleted = false;

    static aErr get(uint8_t* byte, void* ref) {
        Line* line = static_cast<Line*>(ref);
        ++line->gets;
        // A set failure wins over queued bytes, so those bytes stay in incoming.
        if (line->failure != aErrNone) return line->failure;
        if (line->incoming.empty()) {
            *byte = line->filler;
            // With filler zero an empty queue means an idle line; with a non-zero filler the line
            // never goes idle and never sends a delimiter.
            return line->filler ? aErrNone : aErrNotReady;
        }
        *byte = line->incoming.front();
        line->incoming.pop_front();
        return aErrNone;
    }
    static aErr put(const uint8_t* byte, void* ref) {
        static_cast<Line*>(ref)->sent.push_back(*byte);
        return aErrNone;
    }
    // Bulk writes land in the same sent buffer as single puts, so tests see one byte sequence
    // whichever path the stream takes.
    static aErr write(const uint8_t* data, size_t length, void* ref) {
        Line* line = static_cast<Line*>(ref);
        line->sent.insert(line->sent.end(), data, data + length);
        return aErrNone;
    }
    static aErr del(void* ref) {
        static_cast<Line*>(ref)->deleted = true;
        return aErrNone;
    }
};

class CobsStream : public ::testing::Test {
  protected:
    // The fixture's Line address is the ref handed back to every callback, which is how the static
    // functions reach this test's line.
    void SetUp() override {
        ASSERT_EQ(aStream_CreateCobsEncoding(Line::get, Line::put, Line::write, Line::del, &line,
                                             &stream),
                  aErrNone);
    }
    void TearDown() override {
        if (stream) {
            EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
        }
        EXPECT_TRUE(line.deleted);
    }

    void queue(const Bytes& bytes) {
        line.incoming.insert(line.incoming.end(), bytes.begin(), bytes.end());
    }
    aErr get() {
        uint8_t byte = 0;
        return stream->get(&byte, stream->ref);
    }
    // Takes up to `size` frame bytes, one per get, while get hands them out.
    Bytes frame(size_t size) {
        Bytes out;
        for (size_t i = 0; i < size; ++i) {
            uint8_t byte = 0;
            // Any status other than aErrNone ends the collection, so asking for one byte more than
            // a frame checks that nothing follows it.
            if (stream->get(&byte, stream->ref) != aErrNone) break;
            out.push_back(byte);
        }
        return out;
    }
    void expectIdle() {
        uint8_t byte = 0;
        EXPECT_EQ(stream->get(&byte, stream->ref), aErrNotReady);
    }

    Line line;
    aStreamRef stream = nullptr;
};

// For {0x04, 0x00} the CRC is 0x3B, {0x04, 0x00, 0x3B} encodes to {0x02, 0x04, 0x02, 0x3B}, and
// the delimiter completes the five bytes AddressOnlyFrameGoesOutAsKnownBlock expects.
Bytes blockFor(const Bytes& frame) {
    Bytes withCrc = frame;
    withCrc.push_back(crc8_create(frame.data(), frame.size()));
    // One byte beyond the encoder's maximum; the buffer is cut back to the length cobs_encode
    // returns before the delimiter goes on.
    Bytes block(cobs_max_encoded_size(withCrc.size()) + 1);
    const size_t n = cobs_encode(withCrc.data(), withCrc.size(), block.data(), block.size());
    block.resize(n);
    block.push_back(0);
    return block;
}

}  // namespace

TEST(Crc8, KnownValues) {
    const struct {
        std::string text;
        uint8_t crc;
    } cases[] = {{"123456789", 0xA1}, {"abc", 0x42}, {std::string("\x04\x00", 2), 0x3B}, {"", 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(crc8_create(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()),
                  c.crc)
            << c.text;
    }
    uint8_t stepwise = 0;
    // Folding crc8_update over the bytes from 0 must give the same 0xA1 that crc8_create gives
    // over the whole string.
    for (char ch : std::string("123456789")) stepwise = crc8_update(stepwise, ch);
    EXPECT_EQ(stepwise, 0xA1);
}

// The 254-byte cases reach the longest run one code byte can hold, 0xFF: 254 non-zero bytes need
// no further block, a 255th byte opens a new block with code 0x02, and a zero right after a full
// run gets its own 0x01 code.
TEST(Cobs, EncodesPublishedExamples) {
    const struct {
        const char* what;
        Bytes plain;
        Bytes encoded;
    } cases[] = {
        {"empty", {}, {0x01}},
        {"one zero", {0x00}, {0x01, 0x01}},
        {"two zeros", {0x00, 0x00}, {0x01, 0x01, 0x01}},
        {"zero inside", {0x11, 0x22, 0x00, 0x33}, {0x03, 0x11, 0x22, 0x02, 0x33}},
        {"no zero", {0x11, 0x22, 0x33, 0x44}, {0x05, 0x11, 0x22, 0x33, 0x44}},
        {"trailing zeros", {0x11, 0x00, 0x00, 0x00}, {0x02, 0x11, 0x01, 0x01, 0x01}},
        {"254 non-zero", range(1, 254), concat({0xFF}, range(1, 254))},
        {"zero then 254", range(0, 254), concat({0x01, 0xFF}, range(1, 254))},
        {"255 non-zero", range(1, 255), concat(concat({0xFF}, range(1, 254)), {0x02, 0xFF})},
        {"run cut before zero", concat(range(2, 255), {0x00}),
         concat(concat({0xFF}, range(2, 255)), {0x01, 0x01})},
        {"run cut after zero", concat(range(3, 255), {0x00, 0x01}),
         concat(concat({0xFE}, range(3, 255)), {0x02, 0x01})},
    };
    // Each case is checked four ways: copying and in-place encoding, then copying and in-place
    // decoding of the expected form.
    for (const auto& c : cases) {
        // Sized exactly to the maximum encoded size; the returned length trims it, and the encoder
        // adds no delimiter.
        Bytes out(cobs_max_encoded_size(c.plain.size()));
        out.resize(cobs_encode(c.plain.data(), c.plain.size(), out.data(), out.size()));
        EXPECT_EQ(out, c.encoded) << c.what;

        Bytes inPlace = c.plain;
        // The plain bytes sit at the front of a buffer grown to the maximum encoded size; the
        // encoder is told the plain length and the capacity separately.
        inPlace.resize(cobs_max_encoded_size(c.plain.size()));
        inPlace.resize(cobs_encode_inplace(inPlace.data(), c.plain.size(), inPlace.size()));
        EXPECT_EQ(inPlace, c.encoded) << c.what << " in place";

        Bytes back(c.plain.size() + 1);
        back.resize(cobs_decode(c.encoded.data(), c.encoded.size(), back.data(), back.size()));
        EXPECT_EQ(back, c.plain) << c.what << " decoded";
        Bytes backInPlace = c.encoded;
        backInPlace.resize(cobs_decode_inplace(backInPlace.data(), backInPlace.size()));
        EXPECT_EQ(backInPlace, c.plain) << c.what << " decoded in place";
    }
}

TEST(Cobs, InPlaceMatchesCopyingEncoderAcrossRunLengths) {
    // Zeros at every 7th position and long runs exercise both kinds of block.
    for (size_t length = 0; length <= 700; length += 13) {
        Bytes plain(length);
        for (size_t i = 0; i < length; ++i)
            plain[i] = (i % 7 == 3 && length < 300) ? 0 : i % 251 + 1;
        Bytes copy(cobs_max_encoded_size(length));
        copy.resize(cobs_encode(plain.data(), length, copy.data(), copy.size()));
        Bytes inPlace = plain;
        inPlace.resize(copy.size());
        ASSERT_EQ(cobs_encode_inplace(inPlace.data(), length, inPlace.size()), copy.size());
        ASSERT_EQ(inPlace, copy) << length;
        // An encoding without zero bytes is what lets a single zero delimit blocks on the line.
        EXPECT_EQ(std::count(copy.begin(), copy.end(), 0), 0);
        Bytes back(length + 1);
        EXPECT_EQ(cobs_decode(copy.data(), copy.size(), back.data(), back.size()), length);
        back.resize(length);
        EXPECT_EQ(back, plain);
    }
}

TEST(Cobs, RefusesWhatDoesNotFitOrIsDamaged) {
    Bytes buffer = {0x11, 0x22, 0x33};
    // Three plain bytes need four of room, one for the leading code byte, so a capacity of 3 is
    // refused with 0.
    EXPECT_EQ(cobs_encode_inplace(buffer.data(), 3, 3), 0u) << "no room for the code byte";
    EXPECT_EQ(buffer, (Bytes{0x11, 0x22, 0x33})) << "a refused encoding leaves the buffer alone";
    uint8_t out[8];
    EXPECT_EQ(cobs_encode(buffer.data(), 3, out, 3), 0u);

    const struct {
        const char* what;
        Bytes encoded;
    } damaged[] = {
        {"code points past the end", {0x05, 0x11, 0x22}},
        {"zero byte inside", {0x03, 0x11, 0x00}},
        {"zero code byte", {0x00, 0x11}},
    };
    // 0x05 promises four data bytes with only two present, and a zero anywhere inside an encoded
    // block, code byte included, is refused too.
    for (const auto& c : damaged) {
        EXPECT_EQ(cobs_decode(c.encoded.data(), c.encoded.size(), out, sizeof out), 0u) << c.what;
    }
    const Bytes longRun = {0x05, 0x11, 0x22, 0x33, 0x44};
    // Well formed, but it decodes to four bytes and the output holds three.
    EXPECT_EQ(cobs_decode(longRun.data(), longRun.size(), out, 3), 0u) << "output too small";
}

TEST_F(CobsStream, AddressOnlyFrameGoesOutAsKnownBlock) {
    const uint8_t frame[] = {0x04, 0x00};
    ASSERT_EQ(aStream_Write(stream, frame, sizeof frame), aErrNone);
    EXPECT_EQ(line.sent, (Bytes{0x02, 0x04, 0x02, 0x3B, 0x00}));
}

TEST_F(CobsStream, EveryFrameLengthTravelsWhole) {
    // Frames are {0x06, length, data...}, with a zero at every third data index. At length 28 the
    // frame is 30 bytes, 31 with the CRC; no run is long enough to need an extra code byte, so it
    // encodes to 32, and the delimiter makes 33.
    for (uint8_t dataLength = 0; dataLength <= 28; ++dataLength) {
        Bytes original = {0x06, dataLength};
        for (uint8_t i = 0; i < dataLength; ++i) original.push_back(i % 3 ? 0x40 + i : 0x00);
        line.sent.clear();
        ASSERT_EQ(aStream_Write(stream, original.data(), original.size()), aErrNone);
        ASSERT_FALSE(line.sent.empty());
        EXPECT_EQ(line.sent.back(), 0);
        EXPECT_EQ(std::count(line.sent.begin(), line.sent.end(), 0), 1) << "one delimiter";
        if (dataLength == 28) {
            EXPECT_EQ(line.sent.size(), 33u) << "32 encoded bytes + delimiter";
        }

        // The written block is fed back in, so the same stream decodes what it encoded.
        queue(line.sent);
        EXPECT_EQ(frame(original.size() + 1), original) << "data length " << int(dataLength);
        EXPECT_TRUE(line.incoming.empty());
        expectIdle();
    }
}

TEST_F(CobsStream, PooledWriteSendsOneBlockPerFrame) {
    // Three frames in one write, split by their second byte, the data length: 0x01 gives a
    // three-byte frame, 0x00 a two-byte frame and 0x02 a four-byte frame.
    const Bytes frames = {0x02, 0x01, 0xAA, 0xAD, 0x00, 0x04, 0x02, 0x00, 0x01};
    ASSERT_EQ(aStream_Write(stream, frames.data(), frames.size()), aErrNone);
    EXPECT_EQ(line.sent, concat(concat(blockFor({0x02, 0x01, 0xAA}), blockFor({0xAD, 0x00})),
                                blockFor({0x04, 0x02, 0x00, 0x01})));
}

// The get that reads a block's delimiter hands out the frame's first byte;
// nothing of the next block is read before the frame is out.
TEST_F(CobsStream, BackToBackBlocksArriveInOrder) {
    const Bytes first = {0x02, 0x02, 0x17, 0x00}, second = {0x08, 0x00};
    queue(concat(blockFor(first), blockFor(second)));
    EXPECT_EQ(frame(first.size()), first);
    // After the first frame is out, the whole second block is still queued.
    EXPECT_EQ(line.incoming.size(), blockFor(second).size());
    EXPECT_EQ(frame(second.size()), second);
    expectIdle();
}

// aErrNotReady means the line went idle; a block cut by a pause carries on.
TEST_F(CobsStream, BlockInterruptedByAnIdleLineCarriesOn) {
    const Bytes frameBytes = {0x04, 0x03, 0x10, 0x00, 0x20};
    const Bytes block = blockFor(frameBytes);
    // Integer halving; with an odd block length the first part is the shorter one.
    const size_t half = block.size() / 2;
    queue(Bytes(block.begin(), block.begin() + half));
    // Reset so that the count covers only the next get.
    line.gets = 0;
    EXPECT_EQ(get(), aErrNotReady);
    EXPECT_EQ(line.gets, half + 1) << "every line byte there, then the idle read";
    queue(Bytes(block.begin() + half, block.end()));
    EXPECT_EQ(frame(frameBytes.size()), frameBytes);
    expectIdle();
}

// A line that never pauses and never ends a block still gives the reader its
// turn; the over-long block is reported once its delimiter comes.
TEST_F(CobsStream, EndlessLineBytesEndAGetAfterABoundedCount) {
    line.filler = 0x11;
    line.gets = 0;
    EXPECT_EQ(get(), aErrNotReady);
    // With filler 0x11 no delimiter ever comes, so the get gives up after exactly
    // aCOBS_MAX_LINE_BYTES_PER_GET line reads and reports idle instead of reading on.
    EXPECT_EQ(line.gets, aCOBS_MAX_LINE_BYTES_PER_GET);
    line.filler = 0;
    const Bytes good = {0x02, 0x01, 0x55};
    // The leading zero closes the block the filler bytes began, which is reported as aErrPacket
    // before the good block is read.
    queue(concat({0x00}, blockFor(good)));
    EXPECT_EQ(get(), aErrPacket);
    EXPECT_EQ(frame(good.size()), good);
    expectIdle();
}

TEST_F(CobsStream, DamagedBlocksAreReportedOnceAndDropped) {
    const Bytes good = {0x02, 0x01, 0x55};
    Bytes badCrc = blockFor(good);
    badCrc[badCrc.size() - 2] ^= 0x01;     // the CRC sits last before the delimiter
    Bytes badLength = {0x02, 0x02, 0x55};  // says two data bytes, carries one
    // Its CRC is correct, so only the length byte can get this block rejected.
    badLength.push_back(crc8_create(badLength.data(), badLength.size()));
    Bytes lengthBlock(8);
    // Eight bytes leave room for the four plain bytes plus their code byte.
    lengthBlock.resize(cobs_encode(badLength.data(), badLength.size(), lengthBlock.data(), 8));
    lengthBlock.push_back(0);
    // Forty encoded bytes, more than the 32 that the longest frame in EveryFrameLengthTravelsWhole
    // encodes to.
    Bytes overlong(40, 0x11);
    overlong.push_back(0);

    const struct {
        const char* what;
        Bytes block;
    } cases[] = {
        {"wrong CRC", badCrc}, {"wrong length byte", lengthBlock}, {"over-long", overlong}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        queue(concat(c.block, blockFor(good)));
        EXPECT_EQ(get(), aErrPacket);
        EXPECT_EQ(line.incoming.size(), blockFor(good).size()) << "the get ends at the bad block";
        EXPECT_EQ(frame(good.size()), good) << "the next good block still comes through";
        expectIdle();
    }
}

TEST_F(CobsStream, LowerFailuresPassUpAndIdleStaysQuiet) {
    queue({0x00, 0x00});  // bare delimiters carry nothing
    // Both delimiters are consumed in this one get, which still ends idle.
    expectIdle();
    EXPECT_TRUE(line.incoming.empty());
    queue({0x03, 0x11});
    // Set after a block has begun; Line::get returns the failure before reading, so the stream's
    // get passes aErrIO up.
    line.failure = aErrIO;
    EXPECT_EQ(get(), aErrIO);
}
